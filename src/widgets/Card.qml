import QtQuick
import QtQuick.Layouts
import Parvolane

// A rounded panel of the cloud page holding a column of its content.
Rectangle {
    default property alias content: inner.data
    Layout.fillWidth: true
    implicitHeight: inner.implicitHeight + 32
    radius: AppTheme.cardRadius
    color: AppTheme.surface

    ColumnLayout {
        id: inner
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 8
    }
}
