import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// A running upload or download: a thin gold bar and the share done as a whole percentage.
RowLayout {
    id: progress

    // 0 to 1.
    property real fraction: 0
    readonly property int percent: Math.floor(Math.max(0, Math.min(1, fraction)) * 100)

    spacing: 8

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 3
        radius: 1.5
        color: AppTheme.lines

        Rectangle {
            width: parent.width * Math.max(0, Math.min(1, progress.fraction))
            height: parent.height
            radius: 1.5
            color: AppTheme.primary
        }
    }
    Label {
        objectName: "percentText"
        text: progress.percent + "%"
        color: AppTheme.dimText
        font.pixelSize: AppTheme.bodySmall
    }
}
