import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// A track of the cloud library (a CloudTrack as modelData): title, size, download with its progress, delete.
Card {
    id: trackCard

    required property int index
    required property var modelData

    // The buttons ask; the page downloads, or asks again before deleting.
    signal downloadAsked()
    signal deleteAsked()
    // The running download of this track: its share done, or -1.
    readonly property real downloadFraction: {
        const f = CloudController.downloads[modelData.id];
        return f === undefined ? -1 : f;
    }

    objectName: "cloudTrack" + index

    RowLayout {
        Layout.fillWidth: true
        spacing: 4

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Label {
                objectName: "cloudTitle"
                Layout.fillWidth: true
                text: trackCard.modelData.title
                elide: Text.ElideRight
                color: AppTheme.foreground
                font.pixelSize: AppTheme.titleMedium
            }
            Label {
                objectName: "cloudSize"
                text: CloudController.megabytes(trackCard.modelData.sizeBytes, 1) + " MB"
                color: AppTheme.dimText
                font.pixelSize: AppTheme.bodyMedium
            }
        }
        // Busy while its download runs: a second press would only fetch it again.
        BusyIndicator {
            objectName: "downloadBusy"
            visible: trackCard.downloadFraction >= 0
            running: visible
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
        }
        IconButton {
            objectName: "downloadButton"
            visible: trackCard.downloadFraction < 0
            iconName: "download"
            toolTip: "Add to this device's playlist"
            onClicked: trackCard.downloadAsked()
        }
        IconButton {
            objectName: "deleteButton"
            iconName: "deleteOutline"
            toolTip: "Delete from cloud"
            onClicked: trackCard.deleteAsked()
        }
    }
    TransferProgress {
        objectName: "downloadProgress"
        Layout.fillWidth: true
        visible: trackCard.downloadFraction >= 0
        fraction: Math.max(0, trackCard.downloadFraction)
    }
}
