import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// The main page: the selected page above, then the compact transport bar and the navigation bar.
Item {
    id: shell

    // 0 playlist, 1 now playing, 2 settings; every start opens on the playlist.
    property int currentIndex: 0
    readonly property Item page: pageLoader.item as Item
    // The transport bar and navigation bar together, so notices can sit above them.
    readonly property real bottomAreaHeight: navigationBar.height + (miniPlayerBar.visible ? miniPlayerBar.height : 0)

    readonly property var destinations: [
        { label: "Playlist", icon: "queue", source: "PlaylistScreen.qml" },
        { label: "Now Playing", icon: "equalizer", source: "NowPlayingScreen.qml" },
        { label: "Settings", icon: "gear", source: "SettingsScreen.qml" }
    ]

    // Shows the playlist page and returns it, for the window's add shortcut and file drops.
    function showPlaylist() {
        currentIndex = 0;
        return pageLoader.item;
    }

    // A button of the navigation bar, for destinations[index].
    component Destination: AbstractButton {
        id: destination

        property int index
        property string iconName
        property bool selected

        objectName: "nav" + index
        Layout.fillWidth: true
        Layout.fillHeight: true
        focusPolicy: Qt.TabFocus
        Accessible.role: Accessible.PageTab
        Accessible.name: text
        Accessible.selected: selected
        hoverEnabled: true

        FocusRing {
            anchors.margins: 4
        }

        contentItem: Item {
            ColumnLayout {
                anchors.centerIn: parent
                spacing: 4

                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 64
                    implicitHeight: 32
                    radius: 16
                    color: destination.selected
                           ? Qt.rgba(0xE3 / 255, 0xB3 / 255, 0x41 / 255, 0.25)
                           : (destination.hovered ? Qt.rgba(1, 1, 1, 0.05) : "transparent")

                    Icon {
                        anchors.centerIn: parent
                        width: 24
                        height: 24
                        name: destination.iconName
                        filled: destination.selected
                        color: AppTheme.foreground
                    }
                }

                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: destination.text
                    color: AppTheme.foreground
                    font.pixelSize: 12
                    font.weight: destination.selected ? Font.DemiBold : Font.Medium
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // A page that is not selected is not kept: selecting it again builds it afresh.
        Loader {
            id: pageLoader
            objectName: "pageLoader"
            Layout.fillWidth: true
            Layout.fillHeight: true
            source: shell.destinations[shell.currentIndex].source
        }

        MiniPlayerBar {
            id: miniPlayerBar
            objectName: "miniPlayerBar"
            Layout.fillWidth: true
            visible: shell.currentIndex !== 1 && shown
        }

        Rectangle {
            id: navigationBar
            objectName: "navigationBar"
            Layout.fillWidth: true
            implicitHeight: 76
            color: AppTheme.surface

            RowLayout {
                anchors.fill: parent
                spacing: 0

                Destination {
                    index: 0
                    text: shell.destinations[0].label
                    iconName: shell.destinations[0].icon
                    selected: shell.currentIndex === 0
                    onClicked: shell.currentIndex = 0
                }
                Destination {
                    index: 1
                    text: shell.destinations[1].label
                    iconName: shell.destinations[1].icon
                    selected: shell.currentIndex === 1
                    onClicked: shell.currentIndex = 1
                }
                Destination {
                    index: 2
                    text: shell.destinations[2].label
                    iconName: shell.destinations[2].icon
                    selected: shell.currentIndex === 2
                    onClicked: shell.currentIndex = 2
                }
            }
        }
    }
}
