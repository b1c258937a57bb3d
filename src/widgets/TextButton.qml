import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// A flat button of gold text, with an optional icon before it.
Button {
    id: button

    property string iconName: ""

    flat: true
    focusPolicy: Qt.StrongFocus
    Accessible.name: text

    contentItem: RowLayout {
        spacing: 6

        Icon {
            visible: button.iconName !== ""
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            name: button.iconName
            color: AppTheme.primary
        }
        Label {
            Layout.fillWidth: true
            text: button.text
            horizontalAlignment: Text.AlignHCenter
            color: AppTheme.primary
            font.pixelSize: AppTheme.bodyMedium
            font.weight: Font.Medium
        }
    }

    background: Rectangle {
        implicitHeight: 40
        radius: AppTheme.buttonRadius
        color: button.down ? Qt.rgba(1, 1, 1, 0.10) : (button.hovered ? Qt.rgba(1, 1, 1, 0.05) : "transparent")

        FocusRing {
            control: button
            radius: AppTheme.buttonRadius + 3
        }
    }
}
