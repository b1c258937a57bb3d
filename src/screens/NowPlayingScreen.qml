import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// The current track, its position, the transport and the order and repeat choices; the meter during a fade.
Page {
    id: page

    // Whole minutes, a colon, the seconds within the minute in two digits; minutes are not limited.
    function fmt(ms) {
        const totalSeconds = Math.floor(Math.max(0, ms) / 1000);
        const seconds = totalSeconds % 60;
        return Math.floor(totalSeconds / 60) + ":" + (seconds < 10 ? "0" : "") + seconds;
    }

    // Left and Right move the position by 5 seconds, wherever the focus is on this page. The position is
    // reported every 200 ms, so a press before that goes on from the previous press's target.
    property real seekTarget: -1
    property bool seekLanded: false

    function seekBy(ms) {
        if (!PlayerController.hasCurrentTrack || PlayerController.isTransitioning)
            return;
        const from = seekTarget >= 0 ? seekTarget : PlayerController.positionMs;
        seekTarget = Math.max(0, Math.min(PlayerController.durationMs, from + ms));
        seekLanded = false;
        const self = page;
        PlayerController.trySeek(seekTarget).then(function (error) {
            if (error)
                WindowRequests.showNotice(error);
            if (self)
                self.seekLanded = true;
        });
    }

    Connections {
        target: PlayerController
        function onChanged() {
            if (page.seekLanded) {
                page.seekTarget = -1;
                page.seekLanded = false;
            }
        }
    }

    // The volume slider, the waveform and the practice panel's sliders and fields keep their own keys.
    readonly property bool volumeHasKeys: volumeRow.slider.activeFocus || waveformBar.activeFocus
                                         || practicePanel.takesKeys

    function seekTo(ms) {
        if (!PlayerController.hasCurrentTrack || PlayerController.isTransitioning)
            return;
        seekTarget = -1;
        WindowRequests.report(PlayerController.trySeek(Math.round(ms)));
    }

    // Practice keys: 0 back to 100%, - and = a percent slower or faster, [ and ] a loop's start and end at the
    // current beat, \\ clears the loop.
    Shortcut {
        sequence: "0"
        enabled: Practice.hasTrack && !page.volumeHasKeys
        onActivated: WindowRequests.report(Practice.tryResetTempo())
    }
    Shortcut {
        sequence: "-"
        enabled: Practice.hasTrack && Practice.tempoPercent > 50 && !page.volumeHasKeys
        onActivated: WindowRequests.report(Practice.trySetTempoPercent(Practice.tempoPercent - 1))
    }
    Shortcut {
        sequences: ["=", "+"]
        enabled: Practice.hasTrack && Practice.tempoPercent < 120 && !page.volumeHasKeys
        onActivated: WindowRequests.report(Practice.trySetTempoPercent(Practice.tempoPercent + 1))
    }
    Shortcut {
        sequence: "["
        enabled: Practice.hasTrack && !page.volumeHasKeys
        onActivated: WindowRequests.report(Practice.trySetLoopStartAt(Math.round(page.positionNow())))
    }
    Shortcut {
        sequence: "]"
        enabled: Practice.hasTrack && !page.volumeHasKeys
        onActivated: WindowRequests.report(Practice.trySetLoopEndAt(Math.round(page.positionNow())))
    }
    Shortcut {
        sequence: "\\"
        enabled: Practice.hasLoop && !page.volumeHasKeys
        onActivated: WindowRequests.report(Practice.tryClearLoop())
    }

    // The position a key press means: a seek's target until the report catches up.
    function positionNow() {
        return seekTarget >= 0 ? seekTarget : PlayerController.positionMs;
    }

    Shortcut {
        sequence: "Left"
        enabled: !page.volumeHasKeys
        onActivated: page.seekBy(-5000)
    }
    Shortcut {
        sequence: "Right"
        enabled: !page.volumeHasKeys
        onActivated: page.seekBy(5000)
    }

    background: Rectangle {
        color: AppTheme.background
    }

    header: PageHeader {
        title: "Now Playing"
    }

    component TransportRow: RowLayout {
        spacing: 24

        IconButton {
            objectName: "previousButton"
            iconName: "skipPrevious"
            toolTip: "Previous track"
            iconSize: 36
            onClicked: WindowRequests.report(PlayerController.tryPrevious())
        }
        IconButton {
            objectName: "playPauseButton"
            iconName: PlayerController.isPlaying ? "pauseCircle" : "playCircle"
            toolTip: PlayerController.isPlaying ? "Pause" : "Play"
            iconColor: AppTheme.primary
            iconSize: 72
            onClicked: WindowRequests.report(PlayerController.tryTogglePlayPause())
        }
        IconButton {
            objectName: "nextButton"
            iconName: "skipNext"
            toolTip: "Next track"
            iconSize: 36
            onClicked: WindowRequests.report(PlayerController.tryNext())
        }
    }

    // Order chips always save their choice; a repeat chip toggles between its mode and off.
    component ModeRow: Item {
        implicitHeight: chips.implicitHeight

        Flow {
            id: chips
            anchors.horizontalCenter: parent.horizontalCenter
            // As wide as the chips on one line, so they stay centred; wraps when the page is narrower.
            width: Math.min(parent.width, sequential.implicitWidth + random.implicitWidth
                            + repeatOne.implicitWidth + repeatAll.implicitWidth + 3 * spacing)
            spacing: 8

            ChoiceChip {
                id: sequential
                objectName: "chipSequential"
                text: "Sequential"
                selected: PlayerController.order === "sequential"
                onClicked: WindowRequests.report(PlayerController.trySetOrder("sequential"))
            }
            ChoiceChip {
                id: random
                objectName: "chipRandom"
                text: "Random"
                selected: PlayerController.order === "random"
                onClicked: WindowRequests.report(PlayerController.trySetOrder("random"))
            }
            ChoiceChip {
                id: repeatOne
                objectName: "chipRepeatOne"
                text: "Repeat one"
                selected: PlayerController.repeatMode === "one"
                onClicked: WindowRequests.report(PlayerController.trySetRepeatMode(selected ? "off" : "one"))
            }
            ChoiceChip {
                id: repeatAll
                objectName: "chipRepeatAll"
                text: "Repeat all"
                selected: PlayerController.repeatMode === "all"
                onClicked: WindowRequests.report(PlayerController.trySetRepeatMode(selected ? "off" : "all"))
            }
        }
    }

    Label {
        objectName: "emptyText"
        visible: !PlayerController.hasCurrentTrack
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: "Add tracks to your playlist to start playing"
        color: AppTheme.dimText
        font.pixelSize: AppTheme.bodyMedium
    }

    // Scrolls when the window is shorter than the page; the spaces above and below take any height left.
    Flickable {
        id: scroller
        objectName: "nowPlayingScroll"
        visible: PlayerController.hasCurrentTrack
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + column.anchors.bottomMargin)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

    ColumnLayout {
        id: column
        objectName: "nowPlaying"
        visible: PlayerController.hasCurrentTrack
        anchors.fill: parent
        anchors.leftMargin: Math.max(24, (parent.width - AppTheme.maxContentWidth) / 2)
        anchors.rightMargin: Math.max(24, (parent.width - AppTheme.maxContentWidth) / 2)
        anchors.bottomMargin: 16
        spacing: 12

        // What the page needs besides the artwork: the artwork takes the height left (96 to 220 px), so
        // the whole page fits a laptop screen's window and only scrolls in a smaller one.
        readonly property real restHeight: titleLabel.implicitHeight + badge.implicitHeight + position.implicitHeight
                                           + 96 + modeRow.implicitHeight + volumeRow.implicitHeight
                                           + (waveformBar.visible ? 64 + spacing : 0)
                                           + 8 * spacing + anchors.bottomMargin

        Item {
            Layout.fillHeight: true
        }

        // The count within the phrase where the track has beats to count, else the artwork: the equaliser,
        // dimmed while playback stands still.
        PhraseCount {
            id: phraseCount
            objectName: "phraseCount"
            visible: BeatCounter.hasCount
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.max(160, Math.min(320, page.width - 48))
            Layout.preferredHeight: Math.max(96, Math.min(220, scroller.height - column.restHeight))
            count: BeatCounter.count
            countsPerPhrase: BeatCounter.countsPerPhrase
            serial: BeatCounter.beatSerial
        }

        Rectangle {
            objectName: "artwork"
            visible: !BeatCounter.hasCount
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.max(96, Math.min(220, page.width - 96, scroller.height - column.restHeight))
            Layout.preferredHeight: Layout.preferredWidth
            radius: AppTheme.cardRadius
            color: AppTheme.surface

            Icon {
                objectName: "artworkIcon"
                anchors.centerIn: parent
                width: parent.width * 0.5
                height: width
                name: "equalizer"
                filled: true
                color: AppTheme.primary
                opacity: PlayerController.isPlaying ? 1.0 : 0.4
            }
        }

        Label {
            id: titleLabel
            objectName: "title"
            Layout.fillWidth: true
            text: PlayerController.currentTitle
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            color: AppTheme.foreground
            font.pixelSize: AppTheme.headlineSmall
        }

        BeatSyncBadge {
            id: badge
            objectName: "beatSyncBadge"
            Layout.alignment: Qt.AlignHCenter
            reliable: PlayerController.currentTrackReliable
            gridBpm: PlayerController.currentTrackBpm
            shownBpm: BeatCounter.shownBpm
        }

        BeatWaveformBar {
            id: waveformBar
            objectName: "waveformBar"
            visible: !!BeatCounter.hasCount
            Layout.fillWidth: true
            Layout.preferredHeight: 64
            waveform.counter: BeatCounter
            // The stored length until the deck has read its own.
            waveform.durationMs: PlayerController.durationMs > 0 ? PlayerController.durationMs
                                                                 : PlayerController.currentTrackDurationMs
            waveform.positionMs: PlayerController.positionMs
            waveform.hasLoop: Practice.hasLoop
            waveform.loopStartMs: Practice.loopStartMs
            waveform.loopEndMs: Practice.loopEndMs
            waveform.transitionBeatMs: !PlayerController.isTransitioning ? PlayerController.nextEntryLeavesAtMs : -1
            onBeatChosen: function (ms) {
                page.seekTo(ms);
            }
        }

        ColumnLayout {
            id: position
            Layout.fillWidth: true
            spacing: 0

            ThemedSlider {
                id: positionSlider
                objectName: "positionSlider"
                Accessible.name: "Position " + page.fmt(PlayerController.positionMs) + " of "
                                 + page.fmt(PlayerController.durationMs)
                Layout.fillWidth: true
                from: 0
                to: 1
                enabled: !PlayerController.isTransitioning
                value: PlayerController.durationMs > 0
                       ? Math.max(0, Math.min(1, PlayerController.positionMs / PlayerController.durationMs)) : 0
                // Every change the user makes seeks at once, while dragging too.
                onMoved: WindowRequests.report(PlayerController.trySeek(Math.round(value * PlayerController.durationMs)))
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 8
                Layout.rightMargin: 8

                Label {
                    objectName: "positionText"
                    text: page.fmt(PlayerController.positionMs)
                    color: AppTheme.dimText
                    font.pixelSize: AppTheme.bodySmall
                }
                Item {
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "durationText"
                    text: page.fmt(PlayerController.durationMs)
                    color: AppTheme.dimText
                    font.pixelSize: AppTheme.bodySmall
                }
            }
        }

        Label {
            objectName: "nextEntryText"
            Layout.fillWidth: true
            visible: PlayerController.nextEntryAtMs >= 0 && !PlayerController.isTransitioning
            text: visible ? "Next: " + PlayerController.nextEntryTitle + ", enters at "
                            + page.fmt(PlayerController.nextEntryAtMs) : ""
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            color: AppTheme.dimText
            font.pixelSize: AppTheme.bodySmall
        }

        CrossfadeMeter {
            objectName: "crossfadeMeter"
            visible: PlayerController.isTransitioning
            Layout.fillWidth: true
            Layout.preferredHeight: 96
            progress: PlayerController.hasCrossfadeProgress ? PlayerController.crossfadeProgress : 0.0
        }

        TransportRow {
            objectName: "transportRow"
            visible: !PlayerController.isTransitioning
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredHeight: 96
        }

        PracticePanel {
            id: practicePanel
            objectName: "practicePanel"
            Layout.fillWidth: true
            positionMs: page.positionNow()
        }

        ModeRow {
            id: modeRow
            objectName: "modeRow"
            Layout.fillWidth: true
        }

        VolumeSlider {
            id: volumeRow
            objectName: "volumeRow"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(320, page.width - 48)
        }

        Item {
            Layout.fillHeight: true
        }
    }
    }
}
