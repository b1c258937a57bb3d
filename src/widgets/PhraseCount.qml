import QtQuick
import QtQuick.Controls
import Parvolane

// The count within the phrase in figures to read across a room, a flash on each count and a dot per count
// of the phrase. The screen reader hears what it is when it reaches it, and the count itself when asked
// (Enter), never on every beat. Space stays the window's play and pause.
Rectangle {
    id: counts

    // What the page's controller counts; 0 for no count.
    property int count: 0
    property int countsPerPhrase: 8
    // Goes up by one at each count reached: each step flashes.
    property int serial: 0
    // What Enter last read out.
    property string spoken: ""

    radius: AppTheme.cardRadius
    color: AppTheme.surface
    activeFocusOnTab: true
    Accessible.role: Accessible.StaticText
    Accessible.name: count > 0 ? "Counts, " + countsPerPhrase + " to a phrase. Press Enter to hear the count."
                               : "No counts: this track has no steady beat"
    Accessible.description: spoken

    function speak() {
        spoken = count > 0 ? "Count " + count + " of " + countsPerPhrase : "No count";
    }
    Keys.onReturnPressed: speak()
    Keys.onEnterPressed: speak()

    FocusRing {}

    // The flash: the whole card lights on the count and fades within the beat.
    Rectangle {
        id: flash
        anchors.fill: parent
        radius: parent.radius
        color: counts.count === 1 ? AppTheme.primary : AppTheme.secondary
        opacity: 0
    }
    NumberAnimation {
        id: flashAnimation
        target: flash
        property: "opacity"
        from: counts.count === 1 ? 0.55 : 0.3
        to: 0
        duration: 180
        easing.type: Easing.OutQuad
    }
    onSerialChanged: flashAnimation.restart()

    Label {
        objectName: "countText"
        anchors.centerIn: parent
        anchors.verticalCenterOffset: -dots.height / 2
        text: counts.count > 0 ? counts.count : "\u2013"
        color: counts.count === 1 ? AppTheme.primary : AppTheme.foreground
        font.pixelSize: Math.max(48, Math.min(counts.height * 0.62, counts.width * 0.5))
        font.weight: Font.Bold
    }

    Row {
        id: dots
        objectName: "countDots"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 10
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: counts.countsPerPhrase > 8 ? 3 : 6
        visible: counts.count > 0
        readonly property real dotSize: Math.max(4, Math.min(10, (counts.width - 24) / counts.countsPerPhrase
                                                                - spacing))
        Repeater {
            model: counts.countsPerPhrase
            Rectangle {
                radius: width / 2
            }
            // A dot knows only its place: its size and whether it is lit are bound here.
            onItemAdded: (index, item) => {
                const dot = item as Rectangle;
                dot.width = Qt.binding(() => dots.dotSize);
                dot.height = Qt.binding(() => dots.dotSize);
                dot.color = Qt.binding(() => index < counts.count ? AppTheme.primary : AppTheme.lines);
            }
        }
    }
}
