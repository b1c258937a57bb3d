import QtQuick
import QtQuick.Controls
import Parvolane

// The theme's outlined button: light text, a 1-unit border in the line colour, corner radius 12.
Button {
    id: button

    implicitHeight: 48
    focusPolicy: Qt.StrongFocus
    Accessible.name: text

    contentItem: Label {
        text: button.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: AppTheme.foreground
        font.pixelSize: AppTheme.bodyMedium
        font.weight: Font.Medium
    }

    background: Rectangle {
        radius: AppTheme.buttonRadius
        color: button.down ? Qt.rgba(1, 1, 1, 0.08) : (button.hovered ? Qt.rgba(1, 1, 1, 0.04) : "transparent")
        border.width: 1
        border.color: AppTheme.lines

        FocusRing {
            control: button
            radius: AppTheme.buttonRadius + 3
        }
    }
}
