import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// The two decks of a running transition: outgoing falling, incoming rising, linear in the progress.
ColumnLayout {
    id: meter

    property real progress: 0.0

    spacing: 12

    component MeterBar: RowLayout {
        id: bar
        property alias label: barLabel.text
        property color barColor
        property real value

        spacing: 12
        Layout.fillWidth: true

        Label {
            id: barLabel
            Layout.preferredWidth: 72
            color: AppTheme.dimText
            font.pixelSize: AppTheme.bodySmall
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 8
            radius: 4
            color: AppTheme.nearBlack

            Rectangle {
                objectName: "fill"
                width: parent.width * Math.max(0, Math.min(1, bar.value))
                height: parent.height
                radius: parent.radius
                color: bar.barColor
            }
        }
    }

    Label {
        Layout.fillWidth: true
        text: "Beat-synced transition in progress..."
        horizontalAlignment: Text.AlignHCenter
        color: AppTheme.secondary
        font.weight: Font.DemiBold
        font.pixelSize: AppTheme.bodyMedium
    }

    MeterBar {
        objectName: "outgoingBar"
        label: "Outgoing"
        barColor: AppTheme.lines
        value: 1.0 - meter.progress
    }

    MeterBar {
        objectName: "incomingBar"
        label: "Incoming"
        barColor: AppTheme.primary
        value: meter.progress
    }
}
