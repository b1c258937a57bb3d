import QtQuick
import QtQuick.Controls
import Parvolane

// The ring round a control that has the keyboard's focus, in the theme's gold. It follows visualFocus
// where the control has it (keyboard focus only, not a click) and activeFocus otherwise.
Rectangle {
    property Item control: parent
    readonly property bool shown: {
        const focusable = control as Control;
        return focusable ? focusable.visualFocus : !!control && control.activeFocus;
    }

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -3
    radius: 10
    color: "transparent"
    border.width: 2
    border.color: AppTheme.primary
    visible: shown
    z: 100
    Accessible.ignored: true
}
