import QtQuick
import QtQuick.Controls
import Parvolane

// A choice chip: outlined when not selected, gold-tinted with a gold border and text when selected. It keeps
// its width either way, so choosing one never moves the row under the pointer.
// Tapping only reports the tap; the page decides what it means.
AbstractButton {
    id: chip

    property bool selected: false

    implicitHeight: 34
    implicitWidth: implicitContentWidth + 28
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: selected
    hoverEnabled: true

    background: Rectangle {
        radius: 8
        color: chip.selected ? Qt.rgba(0xE3 / 255, 0xB3 / 255, 0x41 / 255, 0.25)
                             : (chip.hovered ? Qt.rgba(1, 1, 1, 0.05) : "transparent")
        border.width: 1
        border.color: chip.selected ? AppTheme.primary : AppTheme.lines
    }

    FocusRing {}

    contentItem: Label {
        text: chip.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: chip.selected ? AppTheme.secondary : AppTheme.foreground
        font.pixelSize: AppTheme.bodyMedium
        font.weight: Font.Medium
    }
}
