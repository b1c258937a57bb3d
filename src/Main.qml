import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ApplicationWindow {
    id: window
    title: "Parvolane"
    width: 480
    height: 820
    minimumWidth: 360
    minimumHeight: 560
    visible: true
    Material.theme: Material.Dark
}
