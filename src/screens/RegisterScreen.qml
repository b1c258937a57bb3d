import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// Creating an account on the band's server. On success the new account is signed in and every page
// above the window closes.
Page {
    id: page

    // The server the login page had, else the stored one.
    property string serverAddress: AuthController.backendBaseUrl
    property string error: ""
    property bool busy: false
    readonly property var lifetime: ({ shown: true })

    StackView.onRemoved: lifetime.shown = false
    Component.onDestruction: lifetime.shown = false

    // The checks on the device, in their order; "" when the passwords may be sent.
    function passwordProblem(password, confirmation) {
        // Counted in UTF-16 code units, as the text is held.
        if (password.length < 8)
            return "Password must be at least 8 characters.";
        if (password !== confirmation)
            return "Passwords don't match.";
        return "";
    }

    function submit() {
        const password = passwordField.text;
        const problem = passwordProblem(password, confirmField.text);
        if (problem !== "") {
            error = problem;
            return;
        }
        const life = lifetime;
        const win = ApplicationWindow.window;
        error = "";
        busy = true;
        AuthController.registerAccount(emailField.text.trim(), password, serverField.text.trim()).then(
            function (failure) {
                if (!life.shown)
                    return;
                page.busy = false;
                if (failure)
                    page.error = failure;
                else
                    win.closeToShell();
            });
    }

    background: Rectangle {
        color: AppTheme.background
    }

    header: PageHeader {
        title: "Create account"
        showBack: true
        onBack: ApplicationWindow.window.closePage(page)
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
                text: "One account keeps your cloud library in sync across every device you practise on."
                wrapMode: Text.WordWrap
                color: Qt.rgba(1, 1, 1, 0.7)
                font.pixelSize: AppTheme.bodyMedium
            }

            OutlinedField {
                id: serverField
                objectName: "serverField"
                Layout.fillWidth: true
                label: "Server"
                text: page.serverAddress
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
                helperText: "At least 8 characters"
                onAccepted: page.submit()
            }

            OutlinedField {
                id: confirmField
                objectName: "confirmField"
                Layout.fillWidth: true
                label: "Confirm password"
                obscured: true
                onAccepted: page.submit()
            }

            Label {
                objectName: "errorText"
                visible: page.error !== ""
                Layout.fillWidth: true
                text: page.error
                wrapMode: Text.WordWrap
                color: AppTheme.error
                font.pixelSize: AppTheme.bodyMedium
            }

            FilledButton {
                objectName: "submitButton"
                Layout.fillWidth: true
                text: "Create account"
                busy: page.busy
                onClicked: page.submit()
            }
        }
    }
}
