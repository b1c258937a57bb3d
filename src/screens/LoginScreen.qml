import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// Signing in to an account on the band's server. Closes itself when the login succeeds.
Page {
    id: page

    // The message under the fields, and whether a login request runs.
    property string error: ""
    property bool busy: false
    // Outlives the page in the callbacks of a running request, so they can tell the page is gone.
    readonly property var lifetime: ({ shown: true })

    // Emitted once the page has left the window, for whatever reason.
    signal closed()

    StackView.onRemoved: {
        lifetime.shown = false;
        closed();
    }
    Component.onDestruction: lifetime.shown = false

    function submit() {
        const life = lifetime;
        const win = ApplicationWindow.window;
        error = "";
        busy = true;
        // The email goes trimmed, the password exactly as typed; the server judges both.
        AuthController.login(emailField.text.trim(), passwordField.text, serverField.text.trim()).then(
            function (failure) {
                if (!life.shown)
                    return;
                page.busy = false;
                if (failure)
                    page.error = failure;
                else
                    win.closePage(page);
            });
    }

    function openRegistration() {
        ApplicationWindow.window.openPage(Qt.resolvedUrl("RegisterScreen.qml"), { serverAddress: serverField.text });
    }

    background: Rectangle {
        color: AppTheme.background
    }

    header: PageHeader {
        title: "Log in"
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
                text: "Log in to keep your cloud library in sync across all your devices."
                wrapMode: Text.WordWrap
                color: Qt.rgba(1, 1, 1, 0.7)
                font.pixelSize: AppTheme.bodyMedium
            }

            OutlinedField {
                id: serverField
                objectName: "serverField"
                Layout.fillWidth: true
                label: "Server"
                // Filled once: a binding would put the stored address back over what the user typed
                // whenever the account controller notifies, as it does after a failed login.
                Component.onCompleted: text = AuthController.backendBaseUrl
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
                text: "Log in"
                busy: page.busy
                onClicked: page.submit()
            }

            TextButton {
                objectName: "registerLink"
                Layout.fillWidth: true
                text: "New to Parvolane? Create an account"
                onClicked: page.openRegistration()
            }
        }
    }
}
