import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// The compact transport bar above the navigation bar: nothing at all without a current track.
Rectangle {
    id: bar

    readonly property bool shown: PlayerController.hasCurrentTrack

    visible: shown
    implicitHeight: shown ? 64 : 0
    color: AppTheme.surface

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 4

        Icon {
            objectName: "miniStatusIcon"
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
            name: PlayerController.isTransitioning ? "sync" : "note"
            color: AppTheme.primary
        }

        Label {
            objectName: "miniTitle"
            Layout.fillWidth: true
            Layout.leftMargin: 8
            text: PlayerController.currentTitle
            elide: Text.ElideRight
            maximumLineCount: 1
            color: AppTheme.foreground
            font.weight: Font.DemiBold
            font.pixelSize: AppTheme.bodyMedium + 1
        }

        // The practice tempo, when it is not the track's own.
        Label {
            objectName: "miniTempo"
            visible: Practice.tempoPercent !== 100
            text: Practice.tempoPercent + "%"
            color: AppTheme.primary
            font.pixelSize: AppTheme.bodySmall
            font.weight: Font.DemiBold
            Accessible.name: "Practice tempo " + Practice.tempoPercent + " percent"
        }

        IconButton {
            objectName: "miniPrevious"
            iconName: "skipPrevious"
            toolTip: "Previous track"
            enabled: !PlayerController.isTransitioning
            onClicked: WindowRequests.report(PlayerController.tryPrevious())
        }
        IconButton {
            objectName: "miniPlayPause"
            iconName: PlayerController.isPlaying ? "pause" : "play"
            toolTip: PlayerController.isPlaying ? "Pause" : "Play"
            iconColor: AppTheme.primary
            iconSize: 34
            onClicked: WindowRequests.report(PlayerController.tryTogglePlayPause())
        }
        IconButton {
            objectName: "miniNext"
            iconName: "skipNext"
            toolTip: "Next track"
            enabled: !PlayerController.isTransitioning
            onClicked: WindowRequests.report(PlayerController.tryNext())
        }
        IconButton {
            id: volumeButton
            objectName: "miniVolume"
            iconName: PlayerController.volume <= 0 ? "volumeOff" : "volumeUp"
            toolTip: "Volume"
            iconColor: AppTheme.dimText
            ToolTip.visible: hovered && !volumePopup.opened
            onClicked: volumePopup.opened ? volumePopup.close() : volumePopup.open()

            // Above the bar, so the narrow bar keeps room for the title.
            Popup {
                id: volumePopup
                objectName: "miniVolumePopup"
                x: volumeButton.width - width
                y: -height - 8
                width: 240
                padding: 8
                focus: true
                onOpened: (contentItem as VolumeSlider).slider.forceActiveFocus()
                background: Rectangle {
                    radius: 8
                    color: AppTheme.surface
                    border.width: 1
                    border.color: AppTheme.lines
                }
                contentItem: VolumeSlider {}
            }
        }
    }
}
