pragma Singleton
import QtQuick

// The one dark look of the window: colours, font and the shapes the pages share.
QtObject {
    id: theme

    // The theme itself; pages read its fields directly, `dark` names it where that reads better.
    readonly property QtObject dark: theme

    readonly property color primary: "#E3B341"
    readonly property color textOnPrimary: "#0B1220"
    readonly property color secondary: "#F6CD5C"
    readonly property color textOnSecondary: "#000000"
    readonly property color error: "#E0644B"
    readonly property color textOnError: "#000000"
    readonly property color surface: "#13203A"
    readonly property color foreground: "#F4EFE4"
    readonly property color background: "#0B1220"
    readonly property color lines: "#1E3057"

    // White at 54 %: secondary texts; the dimmer tones for disabled and faint elements.
    readonly property color dimText: Qt.rgba(1, 1, 1, 0.54)
    readonly property color faintText: Qt.rgba(1, 1, 1, 0.38)
    readonly property color nearBlack: "#060A12"

    readonly property string fontFamily: "Roboto"
    readonly property int cardRadius: 16
    readonly property int buttonRadius: 12
    // Rows, sliders and cards stop growing here; a wide window centres them.
    readonly property int maxContentWidth: 720

    // Type sizes after the Material scale the pages were drawn for.
    readonly property int titleMedium: 16
    readonly property int titleLarge: 22
    readonly property int headlineSmall: 24
    readonly property int bodyMedium: 14
    readonly property int bodySmall: 12
    readonly property int labelSmall: 11

    // Why a track changes without beat-sync: the row's "beat-sync unavailable" and the badge's "plain
    // crossfade" explain it with the same words.
    readonly property string plainFadeExplanation: "No steady beat was found, so this track changes with a plain 3-second fade."
}
