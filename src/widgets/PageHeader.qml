import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../theme"

// A page's header bar: flat, the window's background colour, title at the start, actions at the end.
ToolBar {
    id: header

    property string title
    default property alias actions: actionRow.data

    implicitHeight: 64
    Material.elevation: 0

    background: Rectangle {
        color: AppTheme.background
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 4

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
