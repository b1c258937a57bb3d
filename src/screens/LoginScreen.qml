import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// Signing in to an account on the band's server. Closes itself when the login succeeds.
AccountPage {
    id: page

    heading: "Log in"
    intro: "Log in to keep your cloud library in sync across all your devices."
    submitText: "Log in"
    onSucceeded: ApplicationWindow.window.closePage(page)

    TextButton {
        objectName: "registerLink"
        Layout.fillWidth: true
        text: "New to Parvolane? Create an account"
        onClicked: page.ApplicationWindow.window.openPage(Qt.resolvedUrl("RegisterScreen.qml"),
                                                          { serverAddress: page.typedServer() })
    }
}
