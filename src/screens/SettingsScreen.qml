import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// The account with the way into the cloud library, the crossfade settings and a word about the program.
Page {
    id: page


    function setRange(low, high) {
        DisplaySettings.trySetCountedTempo(DisplaySettings.countedTempoShown, low, high).then(function (error) {
            if (error) {
                WindowRequests.showNotice(error);
                lowBox.value = DisplaySettings.tempoLow;
                highBox.value = DisplaySettings.tempoHigh;
            }
        });
    }

    background: Rectangle {
        color: AppTheme.background
    }

    header: PageHeader {
        title: "Settings"
    }

    component SectionTitle: Label {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.topMargin: 16
        Layout.bottomMargin: 4
        color: AppTheme.primary
        font.pixelSize: AppTheme.bodyMedium
        font.weight: Font.DemiBold
    }

    component RowText: ColumnLayout {
        property alias title: titleLabel.text
        property alias subtitle: subtitleLabel.text
        property alias subtitleObjectName: subtitleLabel.objectName
        property alias titleObjectName: titleLabel.objectName

        spacing: 2

        Label {
            id: titleLabel
            Layout.fillWidth: true
            color: AppTheme.foreground
            font.pixelSize: AppTheme.titleMedium
        }
        Label {
            id: subtitleLabel
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: AppTheme.dimText
            font.pixelSize: AppTheme.bodyMedium
        }
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: 8
        implicitHeight: 1
        color: AppTheme.lines
    }

    Flickable {
        objectName: "settingsScroll"
        anchors.fill: parent
        // As wide as the page: the rows wrap rather than widen it.
        contentWidth: width
        contentHeight: column.implicitHeight + 16
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(parent.width, AppTheme.maxContentWidth)
            x: (parent.width - width) / 2
            spacing: 8

            SectionTitle {
                text: "Cloud sync"
            }

            // The account, and the way into the cloud library whether signed in or not.
            AbstractButton {
                id: accountRow
                objectName: "accountRow"
                Layout.fillWidth: true
                leftPadding: 16
                rightPadding: 12
                topPadding: 8
                bottomPadding: 8
                focusPolicy: Qt.TabFocus
                hoverEnabled: true
                readonly property string accountText: AuthController.isLoggedIn
                                                      ? "Signed in as " + (AuthController.email || "")
                                                      : "Not signed in"
                Accessible.role: Accessible.Button
                Accessible.name: accountText
                onClicked: WindowRequests.openPage(Qt.resolvedUrl("CloudScreen.qml"))

                FocusRing {
                    anchors.margins: 2
                }

                background: Rectangle {
                    color: accountRow.down ? Qt.rgba(1, 1, 1, 0.08) : (accountRow.hovered ? Qt.rgba(1, 1, 1, 0.04) : "transparent")
                }

                contentItem: RowLayout {
                    spacing: 16

                    Icon {
                        objectName: "accountIcon"
                        Layout.preferredWidth: 24
                        Layout.preferredHeight: 24
                        name: AuthController.isLoggedIn ? "cloudDone" : "cloud"
                        color: AuthController.isLoggedIn ? AppTheme.primary : AppTheme.dimText
                    }
                    RowText {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        title: accountRow.accountText
                        titleObjectName: "accountTitle"
                        subtitle: "Keep your cloud library in sync across your devices."
                    }
                    Icon {
                        Layout.preferredWidth: 24
                        Layout.preferredHeight: 24
                        name: "chevronRight"
                        color: AppTheme.dimText
                    }
                }
            }

            Divider {}

            SectionTitle {
                text: "Beat-synced crossfade"
            }

            RowText {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                title: "Crossfade length"
                subtitle: PlayerController.crossfadeBeats.toFixed(0) + " beats of the outgoing track"
                subtitleObjectName: "crossfadeSubtitle"
            }

            ThemedSlider {
                id: beatsSlider
                objectName: "crossfadeSlider"
                Accessible.name: "Crossfade length"

                // The last whole value handed to the controller during this drag.
                property int lastSaved: -1

                Layout.fillWidth: true
                Layout.leftMargin: 8
                Layout.rightMargin: 8
                from: 1
                to: 16
                stepSize: 1
                snapMode: Slider.SnapAlways
                value: PlayerController.crossfadeBeats

                onPressedChanged: lastSaved = pressed ? Math.round(value) : -1
                // Saves at every whole step the thumb passes, not only when the drag ends.
                onMoved: {
                    const beats = Math.round(value);
                    if (beats === lastSaved)
                        return;
                    lastSaved = beats;
                    WindowRequests.report(PlayerController.trySetCrossfadeBeats(beats));
                }

                ToolTip {
                    objectName: "crossfadeBubble"
                    parent: beatsSlider.handle
                    visible: beatsSlider.pressed
                    text: (Math.sign(beatsSlider.value) * Math.round(Math.abs(beatsSlider.value))) + " beats"
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 8
                Layout.topMargin: 8
                spacing: 16

                RowText {
                    Layout.fillWidth: true
                    // Wrapped text asks for no width of its own, so the switch keeps its place.
                    Layout.preferredWidth: 1
                    title: "Tempo matching"
                    subtitle: "Nudge the incoming track's speed (up to \u00B16%) during the transition so both drum beats line up, not just overlap."
                }

                ThemedSwitch {
                    objectName: "tempoMatchSwitch"
                    Accessible.name: "Tempo matching"
                    Layout.preferredWidth: 60
                    checked: PlayerController.tempoMatchEnabled
                    onToggled: WindowRequests.report(PlayerController.trySetTempoMatchEnabled(checked))
                }
            }

            RowText {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 8
                title: "Next track enters"
                subtitle: PlayerController.entryPoint === "firstBeat"
                          ? "At its first beat, so every rep starts from the top."
                          : "At the beat whose sound best matches where the current track leaves off."
                subtitleObjectName: "entryPointSubtitle"
            }

            Flow {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 8

                ChoiceChip {
                    objectName: "chipBestMatch"
                    text: "Best-matching beat"
                    selected: PlayerController.entryPoint !== "firstBeat"
                    onClicked: WindowRequests.report(PlayerController.trySetEntryPoint("bestMatch"))
                }
                ChoiceChip {
                    objectName: "chipFirstBeat"
                    text: "Its first beat"
                    selected: PlayerController.entryPoint === "firstBeat"
                    onClicked: WindowRequests.report(PlayerController.trySetEntryPoint("firstBeat"))
                }
            }

            Divider {}

            SectionTitle {
                text: "Practice"
            }

            RowText {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                title: "Counts in a phrase"
                subtitle: "The now-playing page counts 1 to " + DisplaySettings.countsPerPhrase + " from the track's first beat."
                subtitleObjectName: "countsSubtitle"
            }

            Flow {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 8

                Repeater {
                    model: [4, 8, 16]
                    ChoiceChip {
                        required property int modelData
                        objectName: "countsChip" + modelData
                        text: "1–" + modelData
                        Accessible.name: modelData + " counts to a phrase"
                        selected: DisplaySettings.countsPerPhrase === modelData
                        onClicked: WindowRequests.report(DisplaySettings.trySetCountsPerPhrase(modelData))
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 8
                Layout.topMargin: 8
                spacing: 16

                RowText {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    title: "Show tempos between " + DisplaySettings.tempoLow + " and " + DisplaySettings.tempoHigh + " BPM"
                    titleObjectName: "countedTempoTitle"
                    subtitle: "A tempo the analysis reads at half or a third of the beat a drummer counts (a 180 cadence as 60) is shown, and counted, at the level in this range that the drums play. The analysis stays as it is."
                }

                ThemedSwitch {
                    id: countedTempoSwitch
                    objectName: "countedTempoSwitch"
                    Accessible.name: "Show tempos between " + DisplaySettings.tempoLow + " and " + DisplaySettings.tempoHigh + " BPM"
                    Layout.preferredWidth: 60
                    checked: DisplaySettings.countedTempoShown
                    onToggled: WindowRequests.report(DisplaySettings.trySetCountedTempo(checked, DisplaySettings.tempoLow,
                                                                              DisplaySettings.tempoHigh))
                }
            }

            // The range's ends; a range the controller refuses is reported and the fields go back.
            Flow {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 8

                component TempoBox: SpinBox {
                    from: 20
                    to: 400
                    editable: true
                    focusPolicy: Qt.StrongFocus
                    font.pixelSize: AppTheme.bodyMedium
                    palette.text: AppTheme.foreground
                    palette.base: AppTheme.surface
                    palette.button: AppTheme.surface
                    palette.buttonText: AppTheme.foreground
                    palette.mid: AppTheme.lines
                }

                Label {
                    text: "From"
                    color: AppTheme.dimText
                    font.pixelSize: AppTheme.bodyMedium
                }
                TempoBox {
                    id: lowBox
                    objectName: "tempoLowBox"
                    Accessible.name: "Lowest tempo shown, BPM"
                    value: DisplaySettings.tempoLow
                    onValueModified: page.setRange(value, DisplaySettings.tempoHigh)
                }
                Label {
                    text: "to"
                    color: AppTheme.dimText
                    font.pixelSize: AppTheme.bodyMedium
                }
                TempoBox {
                    id: highBox
                    objectName: "tempoHighBox"
                    Accessible.name: "Highest tempo shown, BPM"
                    value: DisplaySettings.tempoHigh
                    onValueModified: page.setRange(DisplaySettings.tempoLow, value)
                }
                Label {
                    text: "BPM"
                    color: AppTheme.dimText
                    font.pixelSize: AppTheme.bodyMedium
                }
            }

            Divider {}

            SectionTitle {
                text: "About"
            }

            RowText {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                title: "Parvolane"
                subtitle: "Beat-synced crossfade playback for marching band drill practice."
            }
        }
    }
}
