import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// A labelled text field with an outlined box; the outline turns gold while the field has the focus.
// `obscured` hides the typed text behind "•". Enter emits accepted().
ColumnLayout {
    id: field

    property string label
    property alias text: input.text
    property alias inputMethodHints: input.inputMethodHints
    property bool obscured: false
    // A line under the box (a hint), dimmed.
    property string helperText: ""
    readonly property alias input: input

    signal accepted()

    spacing: 4

    function focusField() {
        input.forceActiveFocus();
    }

    Label {
        text: field.label
        color: input.activeFocus ? AppTheme.primary : AppTheme.dimText
        font.pixelSize: AppTheme.bodySmall
        font.weight: Font.Medium
    }

    TextField {
        id: input
        objectName: "input"
        Layout.fillWidth: true
        leftPadding: 14
        rightPadding: 14
        topPadding: 12
        bottomPadding: 12
        color: AppTheme.foreground
        selectionColor: Qt.rgba(0xE3 / 255, 0xB3 / 255, 0x41 / 255, 0.4)
        selectedTextColor: AppTheme.foreground
        font.pixelSize: AppTheme.titleMedium
        echoMode: field.obscured ? TextInput.Password : TextInput.Normal
        passwordCharacter: "\u2022"
        Accessible.name: field.label
        onAccepted: field.accepted()

        background: Rectangle {
            implicitHeight: 48
            radius: 8
            color: "transparent"
            border.width: input.activeFocus ? 2 : 1
            border.color: input.activeFocus ? AppTheme.primary : AppTheme.dimText
        }
    }

    Label {
        visible: field.helperText !== ""
        Layout.fillWidth: true
        Layout.leftMargin: 14
        text: field.helperText
        color: AppTheme.dimText
        font.pixelSize: AppTheme.bodySmall
    }
}
