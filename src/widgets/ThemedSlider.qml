import QtQuick
import QtQuick.Controls
import Parvolane

// A slider in the theme's colours: gold active track, navy inactive track, light gold thumb.
Slider {
    id: slider

    implicitHeight: 40
    focusPolicy: Qt.TabFocus
    opacity: enabled ? 1.0 : 0.45

    background: Item {
        x: slider.leftPadding
        y: slider.topPadding + (slider.availableHeight - height) / 2
        width: slider.availableWidth
        height: 4

        Rectangle {
            anchors.fill: parent
            radius: 2
            color: AppTheme.lines
        }
        Rectangle {
            width: slider.visualPosition * parent.width
            height: parent.height
            radius: 2
            color: AppTheme.primary
        }
    }

    FocusRing {
        radius: 8
    }

    handle: Rectangle {
        x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
        y: slider.topPadding + (slider.availableHeight - height) / 2
        width: 20
        height: 20
        radius: 10
        color: AppTheme.secondary

        Rectangle {
            anchors.centerIn: parent
            width: 40
            height: 40
            radius: 20
            color: AppTheme.secondary
            opacity: slider.pressed ? 0.2 : (slider.hovered ? 0.1 : 0)
        }
    }
}
