import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Parvolane

// A page's header bar: flat, the window's background colour, title at the start, actions at the end.
// A page opened over the window shows the back arrow, which emits back().
ToolBar {
    id: header

    property string title
    property bool showBack: false
    default property alias actions: actionRow.data

    signal back()

    implicitHeight: 64
    Material.elevation: 0

    background: Rectangle {
        color: AppTheme.background
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: header.showBack ? 4 : 16
        anchors.rightMargin: 8
        spacing: 4

        IconButton {
            objectName: "backButton"
            visible: header.showBack
            iconName: "arrowBack"
            toolTip: "Back"
            onClicked: header.back()
        }

        Label {
            Layout.fillWidth: true
            text: header.title
            color: AppTheme.foreground
            font.pixelSize: AppTheme.titleLarge
            font.weight: Font.Medium
            elide: Text.ElideRight
        }

        RowLayout {
            id: actionRow
            spacing: 0
        }
    }
}
