import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// A device signed in to the account (a DeviceSession as modelData), with its way to sign it out.
Card {
    id: deviceCard

    required property int index
    required property var modelData

    // "Log out" was pressed: the page asks before signing the device out.
    signal signOutAsked()

    objectName: "device" + index

    RowLayout {
        Layout.fillWidth: true

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Label {
                objectName: "deviceName"
                Layout.fillWidth: true
                text: deviceCard.modelData.deviceName
                elide: Text.ElideRight
                color: AppTheme.foreground
                font.pixelSize: AppTheme.titleMedium
            }
            Label {
                objectName: "thisDevice"
                visible: deviceCard.modelData.isCurrent
                text: "This device"
                color: AppTheme.primary
                font.pixelSize: AppTheme.bodySmall
                font.weight: Font.DemiBold
            }
            Label {
                objectName: "lastActive"
                Layout.fillWidth: true
                text: "Last active " + deviceCard.modelData.lastSeenText
                elide: Text.ElideRight
                color: AppTheme.dimText
                font.pixelSize: AppTheme.bodyMedium
            }
        }
        // This device leaves with "Log out of this device" below.
        TextButton {
            objectName: "revokeButton"
            visible: !deviceCard.modelData.isCurrent
            text: "Log out"
            onClicked: deviceCard.signOutAsked()
        }
    }
}
