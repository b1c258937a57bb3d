import QtQuick
import Parvolane

// The waveform with its beats: a click, or Left and Right with the focus on it, goes to a beat.
FocusScope {
    id: bar

    property alias waveform: wave
    // Asked to go to a beat, in ms; the page seeks.
    signal beatChosen(real ms)

    activeFocusOnTab: true
    Accessible.role: Accessible.Slider
    Accessible.name: "Waveform with beats. Left and Right go to the previous and next beat."

    function step(beats) {
        const target = wave.beatFrom(wave.positionMs, beats);
        if (target >= 0)
            bar.beatChosen(target);
    }
    Keys.onLeftPressed: step(-1)
    Keys.onRightPressed: step(1)

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: AppTheme.surface
    }

    BeatWaveform {
        id: wave
        objectName: "beatWaveform"
        anchors.fill: parent
        anchors.margins: 4
        waveColor: Qt.rgba(0xF4 / 255, 0xEF / 255, 0xE4 / 255, 0.35)
        beatColor: AppTheme.dimText
        strongBeatColor: AppTheme.foreground
        accentColor: AppTheme.primary

        TapHandler {
            onTapped: function (point) {
                bar.forceActiveFocus();
                const target = wave.beatNear(wave.msAt(point.position.x));
                if (target >= 0)
                    bar.beatChosen(target);
            }
        }
    }

    FocusRing {}
}
