import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// The practice tools of the sounding track: its practice tempo, a loop on beats, the speed trainer, the
// count-in and the click. Each choice goes to the Practice controller, which keeps it for the track.
ColumnLayout {
    id: panel

    // A slider or number field of the panel has the keys: the page's own keys stand back.
    readonly property bool takesKeys: tempoSlider.activeFocus || clickVolume.activeFocus || fromBox.activeFocus
                                      || stepBox.activeFocus || everyBox.activeFocus || toBox.activeFocus

    // The position a loop's end is set at (the page's, which follows a seek at once).
    property real positionMs: PlayerController.positionMs

    // Minutes, seconds and tenths: a loop's ends lie between whole seconds.
    function fmtPrecise(ms) {
        const tenths = Math.floor(Math.max(0, ms) / 100);
        const seconds = Math.floor(tenths / 10) % 60;
        return Math.floor(tenths / 600) + ":" + (seconds < 10 ? "0" : "") + seconds + "." + tenths % 10;
    }

    spacing: 8

    component Caption: Label {
        color: AppTheme.dimText
        font.pixelSize: AppTheme.bodySmall
    }
    component NumberBox: SpinBox {
        editable: true
        focusPolicy: Qt.StrongFocus
        font.pixelSize: AppTheme.bodyMedium
        palette.text: AppTheme.foreground
        palette.base: AppTheme.surface
        palette.button: AppTheme.surface
        palette.buttonText: AppTheme.foreground
        palette.mid: AppTheme.lines
    }

    // Practice tempo, with the tempo heard.
    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        Label {
            objectName: "practiceTempoText"
            text: "Tempo " + Practice.tempoPercent + "%"
                  + (BeatCounter.shownBpm > 0 ? " \u00B7 " + Math.round(BeatCounter.shownBpm) + " BPM" : "")
            color: Practice.tempoPercent === 100 ? AppTheme.foreground : AppTheme.primary
            font.pixelSize: AppTheme.bodyMedium
            font.weight: Font.Medium
        }
        Item {
            Layout.fillWidth: true
        }
        TextButton {
            objectName: "practiceTempoReset"
            text: "100%"
            enabled: Practice.tempoPercent !== 100
            Accessible.name: "Practice tempo back to 100 percent"
            onClicked: WindowRequests.report(Practice.tryResetTempo())
        }
    }
    ThemedSlider {
        id: tempoSlider
        objectName: "practiceTempoSlider"
        Accessible.name: "Practice tempo, percent"
        Layout.fillWidth: true
        from: 50
        to: 120
        stepSize: 1
        snapMode: Slider.SnapAlways
        enabled: Practice.hasTrack
        value: Practice.tempoPercent
        onMoved: {
            if (Math.round(value) !== Practice.tempoPercent)
                WindowRequests.report(Practice.trySetTempoPercent(Math.round(value)));
        }
    }

    // The loop: its ends at the beat nearest the position, or a length in counts from its start.
    Caption {
        objectName: "loopText"
        text: Practice.hasLoop ? "Loop " + panel.fmtPrecise(Practice.loopStartMs) + " \u2013 "
                                 + panel.fmtPrecise(Practice.loopEndMs)
                                 + (Practice.loopCounts > 0 ? " \u00B7 " + Practice.loopCounts + " counts" : "")
                               : "No loop: set its start and end on the beats, or its length in counts"
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
    }
    Flow {
        Layout.fillWidth: true
        spacing: 8

        OutlinedButton {
            objectName: "loopStartButton"
            text: "Start here"
            Accessible.name: "Loop starts at this beat"
            enabled: Practice.hasTrack
            onClicked: WindowRequests.report(Practice.trySetLoopStartAt(Math.round(panel.positionMs)))
        }
        OutlinedButton {
            objectName: "loopEndButton"
            text: "End here"
            Accessible.name: "Loop ends at this beat"
            enabled: Practice.hasTrack
            onClicked: WindowRequests.report(Practice.trySetLoopEndAt(Math.round(panel.positionMs)))
        }
        Repeater {
            model: [4, 8, 16, 32]
            ChoiceChip {
                required property int modelData
                objectName: "loopCounts" + modelData
                text: modelData
                Accessible.name: "Loop of " + modelData + " counts"
                enabled: Practice.hasTrack
                selected: Practice.hasLoop && Practice.loopCounts === modelData
                onClicked: WindowRequests.report(Practice.trySetLoopCounts(modelData))
            }
        }
        TextButton {
            objectName: "loopClearButton"
            text: "Clear loop"
            enabled: Practice.hasLoop
            onClicked: WindowRequests.report(Practice.tryClearLoop())
        }
    }

    // The speed trainer: from a tempo up by a step every so many times through, to a target.
    Caption {
        objectName: "trainerText"
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: Practice.trainerActive ? Practice.trainerText
                                     : "Speed trainer: start slower and speed up each few times through"
        color: Practice.trainerActive ? AppTheme.primary : AppTheme.dimText
    }
    Flow {
        Layout.fillWidth: true
        spacing: 8
        visible: !Practice.trainerActive

        Caption { text: "From"; height: fromBox.height; verticalAlignment: Text.AlignVCenter }
        NumberBox {
            id: fromBox
            objectName: "trainerFrom"
            Accessible.name: "Trainer starts at, percent"
            from: 50
            to: 120
            value: 70
        }
        Caption { text: "+"; height: fromBox.height; verticalAlignment: Text.AlignVCenter }
        NumberBox {
            id: stepBox
            objectName: "trainerStep"
            Accessible.name: "Trainer step, percent"
            from: 1
            to: 20
            value: 5
        }
        Caption { text: "every"; height: fromBox.height; verticalAlignment: Text.AlignVCenter }
        NumberBox {
            id: everyBox
            objectName: "trainerEvery"
            Accessible.name: "Trainer steps up every so many times through"
            from: 1
            to: 16
            value: 2
        }
        Caption { text: "times, to"; height: fromBox.height; verticalAlignment: Text.AlignVCenter }
        NumberBox {
            id: toBox
            objectName: "trainerTo"
            Accessible.name: "Trainer target, percent"
            from: 50
            to: 120
            value: 100
        }
        ThemedSwitch {
            id: keepLooping
            objectName: "trainerKeepLooping"
            text: "Keep looping"
            Accessible.name: "Keep looping at the target"
            checked: true
        }
    }
    RowLayout {
        spacing: 8
        FilledButton {
            objectName: "trainerButton"
            text: Practice.trainerActive ? "Stop trainer" : "Start trainer"
            enabled: Practice.hasTrack
            onClicked: WindowRequests.report(Practice.trainerActive
                                    ? Practice.tryStopTrainer()
                                    : Practice.tryStartTrainer(fromBox.value, stepBox.value, everyBox.value,
                                                               toBox.value, keepLooping.checked))
        }
    }

    // Count-in and click.
    Flow {
        Layout.fillWidth: true
        spacing: 8

        Caption { text: "Count-in"; height: 34; verticalAlignment: Text.AlignVCenter }
        Repeater {
            model: [0, 4, 8]
            ChoiceChip {
                required property int modelData
                objectName: "countIn" + modelData
                text: modelData === 0 ? "Off" : modelData
                Accessible.name: modelData === 0 ? "No count-in" : "Count-in of " + modelData + " clicks"
                enabled: Practice.hasTrack
                selected: Practice.countIn === modelData
                onClicked: WindowRequests.report(Practice.trySetCountIn(modelData))
            }
        }
        Label {
            objectName: "countInRemaining"
            visible: Practice.countingIn
            text: "Counting in: " + Practice.countInRemaining
            color: AppTheme.primary
            height: 34
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: AppTheme.bodyMedium
        }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        ThemedSwitch {
            objectName: "clickSwitch"
            text: "Click"
            Accessible.name: "Click on the beats"
            enabled: Practice.hasTrack
            checked: Practice.clickEnabled
            onToggled: WindowRequests.report(Practice.trySetClick(checked, Practice.clickEvery, Practice.clickVolume))
        }
        ChoiceChip {
            objectName: "clickEvery1"
            text: "Every beat"
            enabled: Practice.hasTrack
            selected: Practice.clickEvery === 1
            onClicked: WindowRequests.report(Practice.trySetClick(Practice.clickEnabled, 1, Practice.clickVolume))
        }
        ChoiceChip {
            objectName: "clickEvery2"
            text: "Every other"
            enabled: Practice.hasTrack
            selected: Practice.clickEvery === 2
            onClicked: WindowRequests.report(Practice.trySetClick(Practice.clickEnabled, 2, Practice.clickVolume))
        }
    }
    // The click's volume, which the count-in sounds at too.
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        visible: Practice.clickEnabled || Practice.countIn > 0

        Caption {
            objectName: "clickVolumeText"
            text: "Click volume " + Math.round(Practice.clickVolume * 100) + "%"
        }
        ThemedSlider {
            id: clickVolume
            objectName: "clickVolumeSlider"
            Accessible.name: "Click volume"
            Layout.fillWidth: true
            from: 0
            to: 1
            value: Practice.clickVolume
            onMoved: WindowRequests.report(Practice.trySetClick(Practice.clickEnabled, Practice.clickEvery, value))
        }
    }
}
