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

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight

        Label {
            id: label
            objectName: "buttonLabel"
            anchors.centerIn: parent
            visible: !button.busy
            text: button.text
            color: AppTheme.textOnPrimary
            font.pixelSize: AppTheme.bodyMedium
            font.weight: Font.Bold
        }
        BusyIndicator {
            objectName: "buttonSpinner"
            anchors.centerIn: parent
            visible: button.busy
            running: button.busy
            width: 22
            height: 22
            padding: 0
        }
    }

    background: Rectangle {
        radius: AppTheme.buttonRadius
        color: AppTheme.primary
        opacity: button.enabled ? (button.down ? 0.85 : 1.0) : 0.55

        FocusRing {
            control: button
            radius: AppTheme.buttonRadius + 3
        }
    }
}
