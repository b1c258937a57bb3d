import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../theme"

// A choice chip: outlined when not selected, gold-tinted with a check mark when selected.
// Tapping only reports the tap; the page decides what it means.
AbstractButton {
    id: chip

    property bool selected: false

    implicitHeight: 34
    implicitWidth: content.implicitWidth + 28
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

    contentItem: Item {
        RowLayout {
            id: content
            anchors.centerIn: parent
            spacing: 6

            Icon {
                visible: chip.selected
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
                name: "check"
                color: AppTheme.secondary
            }

            Label {
                text: chip.text
                color: chip.selected ? AppTheme.secondary : AppTheme.foreground
                font.pixelSize: AppTheme.bodyMedium
                font.weight: Font.Medium
            }
        }
    }
}
