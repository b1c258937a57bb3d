import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// A pill telling whether the current track's transitions lock to its beat.
Rectangle {
    id: badge

    // Whether the track has a grid its transitions can lock to, and that grid's tempo.
    property bool reliable: false
    property real gridBpm: 0

    // The tempo as the page shows it (DisplaySettings); the grid's own when negative.
    property real shownBpm: -1

    readonly property real bpm: reliable ? (shownBpm >= 0 ? shownBpm : gridBpm) : 0

    readonly property string text: reliable
        ? (Math.sign(bpm) * Math.round(Math.abs(bpm))) + " BPM \u00B7 beat-locked"
        : "plain crossfade"

    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 10
    radius: height / 2
    color: reliable ? Qt.rgba(0xE3 / 255, 0xB3 / 255, 0x41 / 255, 0.12) : Qt.rgba(1, 1, 1, 0.05)
    border.width: 1
    border.color: reliable ? AppTheme.primary : Qt.rgba(1, 1, 1, 0.18)
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.description: reliable ? "" : AppTheme.plainFadeExplanation

    HoverHandler {
        id: hover
    }
    ToolTip.visible: !reliable && hover.hovered
    ToolTip.delay: 400
    ToolTip.text: AppTheme.plainFadeExplanation

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 6

        Icon {
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
            name: badge.reliable ? "equalizer" : "warning"
            filled: true
            color: badge.reliable ? AppTheme.primary : AppTheme.dimText
        }

        Label {
            objectName: "badgeText"
            text: badge.text
            color: badge.reliable ? AppTheme.secondary : AppTheme.dimText
            font.pixelSize: AppTheme.bodySmall
            font.weight: Font.Medium
        }
    }
}
