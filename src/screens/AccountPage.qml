import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// The account form the login and registration pages share: the server, the e-mail and the password (with
// its confirmation for a new account). The request and its outcome are the account controller's; the
// page only shows them, and emits succeeded() when its own kind of request succeeded.
Page {
    id: page

    // A registration: the password is confirmed and checked before anything is sent.
    property bool newAccount: false
    property string heading
    property string intro
    property string submitText
    // The server the form starts with: the opener's, else the stored one. Read once, when the form opens,
    // so that nothing the controller notifies puts it back over what the user typed.
    property string serverAddress: AuthController.backendBaseUrl
    // Below the button (the login page's way to registration).
    default property alias below: belowButton.data

    signal succeeded()

    // A failure belongs to the form it was made on: none shows on a form opened or returned to.
    StackView.onActivated: AuthController.clearSignInError()

    // The server as typed, for a form opened from this one.
    function typedServer() {
        return serverField.text;
    }

    function submit() {
        if (newAccount)
            AuthController.submitRegistration(emailField.text, passwordField.text, confirmField.text,
                                              serverField.text);
        else
            AuthController.submitLogin(emailField.text, passwordField.text, serverField.text);
    }

    Connections {
        target: AuthController
        function onSignedIn(registered) {
            if (registered === page.newAccount)
                page.succeeded();
        }
    }

    background: Rectangle {
        color: AppTheme.background
    }

    header: PageHeader {
        title: page.heading
        showBack: true
        onBack: WindowRequests.closePage(page)
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 24
            y: 16
            width: parent.width - 48
            spacing: 16

            Label {
                Layout.fillWidth: true
                text: page.intro
                wrapMode: Text.WordWrap
                color: Qt.rgba(1, 1, 1, 0.7)
                font.pixelSize: AppTheme.bodyMedium
            }

            OutlinedField {
                id: serverField
                objectName: "serverField"
                Layout.fillWidth: true
                label: "Server"
                Component.onCompleted: text = page.serverAddress
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                onAccepted: page.submit()
            }

            OutlinedField {
                id: emailField
                objectName: "emailField"
                Layout.fillWidth: true
                label: "Email"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                Component.onCompleted: focusField()
                onAccepted: page.submit()
            }

            OutlinedField {
                id: passwordField
                objectName: "passwordField"
                Layout.fillWidth: true
                label: "Password"
                obscured: true
                helperText: page.newAccount ? "At least 8 characters" : ""
                onAccepted: page.submit()
            }

            OutlinedField {
                id: confirmField
                objectName: "confirmField"
                visible: page.newAccount
                Layout.fillWidth: true
                label: "Confirm password"
                obscured: true
                onAccepted: page.submit()
            }

            Label {
                objectName: "errorText"
                visible: AuthController.signInError !== ""
                Layout.fillWidth: true
                text: AuthController.signInError
                wrapMode: Text.WordWrap
                color: AppTheme.error
                font.pixelSize: AppTheme.bodyMedium
            }

            FilledButton {
                objectName: "submitButton"
                Layout.fillWidth: true
                text: page.submitText
                busy: AuthController.signingIn
                onClicked: page.submit()
            }

            ColumnLayout {
                id: belowButton
                Layout.fillWidth: true
                spacing: 16
            }
        }
    }
}
