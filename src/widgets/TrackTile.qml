import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// One playlist row: a card with the badge, title, duration and tempo, and a close button.
Rectangle {
    id: tile

    // The track as the library controller lists it (id, title, durationMs, hasGrid, bpm, reliable, missing).
    property var track: ({})
    property bool isCurrent: false
    // Set while the row is carried to a new place.
    property bool lifted: false
    // The row the keyboard has selected in the list.
    property bool selected: false
    // Where the track enters when it is the next one (milliseconds into its file); -1 when it is not next.
    property real entryMs: -1
    // What a screen reader says for the row: title, duration, then the tempo or why there is none.
    readonly property string spokenText: (track.title || "") + ", " + (track.missing === true ? "File not found"
                                         : durationLabel(track.durationMs || 0)
                                         + (track.reliable === true ? ", " + roundedBpm(track.bpm || 0) + " BPM"
                                            : (track.hasGrid === true ? ", beat-sync unavailable" : "")))
                                         + (entryMs >= 0 ? ", next, enters at " + durationLabel(entryMs) : "")

    signal tapped()
    signal removeRequested()
    // The drag handle reports its presses and moves in window coordinates.
    signal dragStarted(real y)
    signal dragMoved(real y)
    signal dragEnded()
    // The wheel turned while the row is carried (the handle holds the pointer, so the list does not see it).
    signal dragWheel(real angleDelta)

    function durationLabel(ms) {
        const totalSeconds = Math.floor(Math.max(0, ms) / 1000);
        const seconds = totalSeconds % 60;
        return Math.floor(totalSeconds / 60) + ":" + (seconds < 10 ? "0" : "") + seconds;
    }

    // Nearest whole number, halves away from zero.
    function roundedBpm(bpm) {
        return Math.sign(bpm) * Math.round(Math.abs(bpm));
    }

    implicitHeight: 72
    radius: AppTheme.cardRadius
    color: lifted ? Qt.lighter(AppTheme.surface, 1.25) : AppTheme.surface
    border.width: lifted ? 1 : 0
    border.color: AppTheme.primary
    Accessible.role: Accessible.ListItem
    Accessible.name: spokenText
    Accessible.selected: selected
    Accessible.onPressAction: tile.tapped()

    // Drawn inside the card: the list clips what lies outside its rows.
    FocusRing {
        control: null
        visible: tile.selected
        anchors.margins: 0
        radius: tile.radius
    }

    MouseArea {
        id: tapArea
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.tapped()
    }

    Rectangle {
        anchors.fill: parent
        radius: tile.radius
        color: AppTheme.foreground
        opacity: tapArea.pressed ? 0.10 : (tapArea.containsMouse ? 0.04 : 0)
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 4
        spacing: 16

        Rectangle {
            objectName: "badge"
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 20
            color: tile.isCurrent ? AppTheme.primary : AppTheme.lines

            Icon {
                objectName: "badgeIcon"
                anchors.centerIn: parent
                width: 22
                height: 22
                name: tile.isCurrent ? "equalizer" : "note"
                filled: true
                color: tile.isCurrent ? AppTheme.background : AppTheme.foreground
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            Label {
                objectName: "tileTitle"
                Layout.fillWidth: true
                text: tile.track.title || ""
                elide: Text.ElideRight
                maximumLineCount: 1
                color: tile.isCurrent ? AppTheme.primary : AppTheme.foreground
                font.weight: tile.isCurrent ? Font.Bold : Font.Medium
                font.pixelSize: AppTheme.titleMedium
            }

            RowLayout {
                spacing: 10
                Layout.fillWidth: true

                Label {
                    objectName: "fileNotFound"
                    visible: tile.track.missing === true
                    text: "File not found"
                    color: AppTheme.error
                    font.pixelSize: AppTheme.bodyMedium - 1
                    font.weight: Font.Medium
                }

                Label {
                    objectName: "tileDuration"
                    visible: tile.track.missing !== true
                    text: tile.durationLabel(tile.track.durationMs || 0)
                    color: AppTheme.dimText
                    font.pixelSize: AppTheme.bodyMedium - 1
                }

                Rectangle {
                    objectName: "tempoChip"
                    visible: tile.track.reliable === true && tile.track.missing !== true
                    implicitWidth: tempoText.implicitWidth + 12
                    implicitHeight: tempoText.implicitHeight + 4
                    radius: 6
                    color: AppTheme.lines

                    Label {
                        id: tempoText
                        objectName: "tempoText"
                        anchors.centerIn: parent
                        text: tile.roundedBpm(tile.track.bpm || 0) + " BPM"
                        color: AppTheme.secondary
                        font.pixelSize: AppTheme.labelSmall
                        font.weight: Font.Medium
                    }
                }

                Label {
                    objectName: "beatSyncUnavailable"
                    visible: tile.track.reliable !== true && tile.track.hasGrid === true && tile.track.missing !== true
                    text: "beat-sync unavailable"
                    color: AppTheme.faintText
                    font.pixelSize: AppTheme.labelSmall

                    HoverHandler {
                        id: unavailableHover
                    }
                    ToolTip.visible: unavailableHover.hovered
                    ToolTip.delay: 400
                    ToolTip.text: AppTheme.plainFadeExplanation
                }

                Label {
                    objectName: "entryText"
                    visible: tile.entryMs >= 0 && tile.track.missing !== true
                    text: "Enters at " + tile.durationLabel(tile.entryMs)
                    color: AppTheme.primary
                    font.pixelSize: AppTheme.labelSmall
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }

                Item {
                    Layout.fillWidth: true
                }
            }
        }

        IconButton {
            objectName: "removeButton"
            iconName: "close"
            iconColor: AppTheme.dimText
            iconSize: 20
            toolTip: "Remove " + (tile.track.title || "")
            // The keyboard removes the selected row with Delete; one tab stop per row would be too many.
            focusPolicy: Qt.NoFocus
            onClicked: tile.removeRequested()
        }

        // The handle the row is carried by; a tap elsewhere still plays the track.
        Item {
            objectName: "dragHandle"
            Layout.preferredWidth: 36
            Layout.fillHeight: true

            Icon {
                anchors.centerIn: parent
                width: 20
                height: 20
                name: "dragHandle"
                color: AppTheme.faintText
            }

            MouseArea {
                anchors.fill: parent
                cursorShape: pressed ? Qt.ClosedHandCursor : Qt.OpenHandCursor
                preventStealing: true
                onPressed: mouse => tile.dragStarted(mapToItem(null, mouse.x, mouse.y).y)
                onPositionChanged: mouse => tile.dragMoved(mapToItem(null, mouse.x, mouse.y).y)
                onReleased: tile.dragEnded()
                onCanceled: tile.dragEnded()
                onWheel: wheel => {
                    if (pressed)
                        tile.dragWheel(wheel.angleDelta.y);
                    else
                        wheel.accepted = false;
                }
            }
        }
    }
}
