import QtQuick
import QtQuick.Controls
import Parvolane

// A switch in the theme's colours: a gold track with a dark thumb when on, an outlined track when off.
Switch {
    id: control

    focusPolicy: Qt.TabFocus
    // The label (when there is one) and the track side by side; the base type leaves the track out of its size.
    implicitWidth: leftPadding + (text ? contentItem.implicitWidth : indicator.implicitWidth) + rightPadding
    implicitHeight: Math.max(contentItem.implicitHeight, indicator.implicitHeight) + topPadding + bottomPadding

    indicator: Rectangle {
        x: control.width - width - control.rightPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        implicitWidth: 52
        implicitHeight: 32
        radius: 16
        color: control.checked ? AppTheme.primary : "transparent"
        border.width: control.checked ? 0 : 2
        border.color: AppTheme.dimText
        opacity: control.enabled ? 1.0 : 0.45

        Rectangle {
            width: control.checked ? 24 : 16
            height: width
            radius: width / 2
            anchors.verticalCenter: parent.verticalCenter
            x: control.checked ? parent.width - width - 4 : 8
            color: control.checked ? AppTheme.background : AppTheme.dimText

            Behavior on x {
                NumberAnimation {
                    duration: 120
                }
            }
        }
    }

    FocusRing {
        control: parent
        radius: 18
    }

    contentItem: Text {
        text: control.text
        visible: control.text !== ""
        rightPadding: control.indicator.width + control.spacing
        color: AppTheme.foreground
        opacity: control.enabled ? 1.0 : 0.45
        font.pixelSize: AppTheme.bodyMedium
        verticalAlignment: Text.AlignVCenter
    }
}
