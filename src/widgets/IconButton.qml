import QtQuick
import QtQuick.Controls
import Parvolane

// A round, flat button showing one of the program's icons; dimmed while disabled. Its tool tip is also
// its name for screen readers.
ToolButton {
    id: button

    property string iconName
    property color iconColor: AppTheme.foreground
    property bool iconFilled: false
    property real iconSize: 24
    property string toolTip: ""

    implicitWidth: Math.max(40, iconSize + 16)
    implicitHeight: implicitWidth
    padding: 0
    // Tab gives focus, a click does not: Space then stays with the transport after a click.
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.Button
    Accessible.name: toolTip

    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            width: button.iconSize
            height: button.iconSize
            name: button.iconName
            color: button.iconColor
            filled: button.iconFilled
            opacity: button.enabled ? 1.0 : 0.38
        }
    }

    FocusRing {
        radius: width / 2
    }

    // Beside the button on the side towards the window's middle, level with it: never over the controls
    // above or below it (a row's other buttons, a heading's action).
    ToolTip {
        id: tip
        objectName: "toolTip"
        visible: button.toolTip !== "" && button.hovered
        text: button.toolTip
        delay: 600
        y: (button.height - height) / 2
        onAboutToShow: {
            const window = button.Window.window;
            const centre = button.mapToItem(null, button.width / 2, 0).x;
            x = window && centre > window.width / 2 ? -implicitWidth - 6 : button.width + 6;
        }
    }
}
