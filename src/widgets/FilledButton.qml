import QtQuick
import QtQuick.Controls
import Parvolane

// The theme's filled button: gold, dark bold text, corner radius 12. While `busy` it shows a small
// spinner in place of its label and takes no clicks.
Button {
    id: button

    property bool busy: false

    enabled: !busy
    implicitHeight: 48
    leftPadding: 24
    rightPadding: 24
    focusPolicy: Qt.StrongFocus
    Accessible.name: text

    // Hidden while busy, it still gives the button its size.
    contentItem: Label {
        objectName: "buttonLabel"
        visible: !button.busy
        text: button.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: AppTheme.textOnPrimary
        font.pixelSize: AppTheme.bodyMedium
        font.weight: Font.Bold
    }

    background: Rectangle {
        radius: AppTheme.buttonRadius
        color: AppTheme.primary
        opacity: button.enabled ? (button.down ? 0.85 : 1.0) : 0.55

        BusyIndicator {
            objectName: "buttonSpinner"
            anchors.centerIn: parent
            visible: button.busy
            running: button.busy
            width: 22
            height: 22
            padding: 0
        }

        FocusRing {
            control: button
            radius: AppTheme.buttonRadius + 3
        }
    }
}
