import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// The master volume: a speaker and a slider. Every change the user makes is applied at once and saved.
RowLayout {
    id: control

    // Handed on to the slider, so a popup can give it the keyboard.
    property alias slider: slider

    spacing: 4

    Icon {
        Layout.preferredWidth: 22
        Layout.preferredHeight: 22
        name: PlayerController.volume <= 0 ? "volumeOff" : (PlayerController.volume < 0.5 ? "volumeDown" : "volumeUp")
        color: AppTheme.dimText
    }

    ThemedSlider {
        id: slider
        objectName: "volumeSlider"
        Layout.fillWidth: true
        Accessible.name: "Volume " + Math.round(value * 100) + " percent"
        from: 0
        to: 1
        stepSize: 0.05
        snapMode: Slider.SnapAlways
        value: PlayerController.volume
        onMoved: WindowRequests.report(PlayerController.trySetVolume(value))
    }
}
