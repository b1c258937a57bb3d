import QtQuick

// One of the program's icons: a glyph of the Material icon font (bundled in the resources), drawn as
// text in `color` and scaled to the item's size. `name` is one of the names below or a Material icon's
// own name (the font's ligatures draw it); `filled` picks the solid form where the font has two.
Item {
    id: icon

    property string name: "note"
    property color color: "#F4EFE4"
    property bool filled: false

    // Names without an outline form map to one glyph; pairs are [outline, filled].
    readonly property var glyphs: ({
            "note": "\ue405",
            "queue": "\ue03d",
            "equalizer": "\ue01d",
            "gear": "\ue8b8",
            "sync": "\ue627",
            "skipPrevious": "\ue045",
            "skipNext": "\ue044",
            "play": "\ue037",
            "pause": "\ue034",
            "stop": "\ue047",
            "playCircle": ["\ue038", "\ue038"],
            "pauseCircle": ["\ue035", "\ue035"],
            "playCircleOutline": "\ue039",
            "pauseCircleOutline": "\ue036",
            "plus": "\ue145",
            "close": "\ue5cd",
            "check": "\ue5ca",
            "warning": ["\uf083", "\ue002"],
            "error": ["\ue001", "\ue000"],
            "library": "\ue030",
            "dragHandle": "\ue25d",
            "cloud": ["\ue2c2", "\ue2bd"],
            "cloudDone": "\ue2bf",
            "cloudUpload": "\ue2c3",
            "cloudDownload": "\ue2c0",
            "cloudOff": "\ue2c1",
            "delete": "\ue872",
            "deleteOutline": "\ue92e",
            "upload": "\uf09b",
            "download": "\uf090",
            "refresh": "\ue5d5",
            "login": "\uea77",
            "logout": "\ue9ba",
            "devices": "\ue1b1",
            "person": "\ue7fd",
            "visibility": "\ue8f4",
            "visibilityOff": "\ue8f5",
            "arrowBack": "\ue5c4",
            "chevronRight": "\ue5cc",
            "shuffle": "\ue043",
            "repeat": "\ue040",
            "repeatOne": "\ue041",
            "volumeUp": "\ue050",
            "volumeDown": "\ue04d",
            "volumeOff": "\ue04f"
        })
    readonly property string glyph: {
        const g = glyphs[name];
        if (g === undefined)
            return name;
        return Array.isArray(g) ? g[filled ? 1 : 0] : g;
    }

    implicitWidth: 24
    implicitHeight: 24
    // Icons are drawn for the eye; the control that holds one carries the accessible name.
    Accessible.ignored: true

    Text {
        anchors.centerIn: parent
        text: icon.glyph
        color: icon.color
        font.family: "Material Icons"
        font.pixelSize: Math.min(icon.width, icon.height)
        textFormat: Text.PlainText
        renderType: Text.QtRendering
    }
}
