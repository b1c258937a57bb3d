import QtQuick
import QtQuick.Layouts
import Parvolane

// Signing in to an account on the band's server. Closes itself when the login succeeds.
AccountPage {
    id: page

    heading: "Log in"
    intro: "Log in to keep your cloud library in sync across all your devices."
    submitText: "Log in"
    onSucceeded: WindowRequests.closePage(page)

    TextButton {
        objectName: "registerLink"
        Layout.fillWidth: true
        text: "New to Parvolane? Create an account"
        onClicked: WindowRequests.openPage(Qt.resolvedUrl("RegisterScreen.qml"),
                                           { serverAddress: page.typedServer() })
    }
}
