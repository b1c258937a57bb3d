import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// The account and its cloud library: the space used, the cloud tracks with download and delete, an
// upload from the playlist, the devices signed in to the account, and logging out. Signed out, the way to
// the login page.
Page {
    id: page

    // Set while a pull-to-refresh reload runs, so its spinner stays until it ends.
    property bool pullRefreshing: false
    readonly property bool reloading: CloudController.reloading
    onReloadingChanged: {
        if (!reloading)
            pullRefreshing = false;
    }

    function showNotice(text) {
        WindowRequests.showNotice(text);
    }

    // Once the login page has closed, the account it signed in to is loaded.
    property bool loginOpen: false
    function openLogin() {
        loginOpen = true;
        WindowRequests.openPage(Qt.resolvedUrl("LoginScreen.qml"));
    }
    StackView.onActivated: {
        if (loginOpen) {
            loginOpen = false;
            CloudController.reload();
        }
    }

    function pickLocalTrackToUpload() {
        if (LibraryController.count === 0) {
            showNotice("Add a track to your playlist first.");
            return;
        }
        uploadSheet.open();
    }

    // A track whose title and size the cloud library already lists is asked about first.
    function chooseUpload(filePath, title) {
        if (CloudController.holdsCopyOf(filePath, title)) {
            duplicateDialog.filePath = filePath;
            duplicateDialog.trackTitle = title;
            duplicateDialog.open();
            return;
        }
        upload(filePath, title);
    }

    // The outcome is told on whichever page is open by then: the window outlives this page.
    function upload(filePath, title) {
        const win = WindowRequests;
        CloudController.uploadLocalFile(filePath, title).then(function (failure) {
            win.showNotice(failure ? failure : "Uploaded to cloud.");
        });
    }

    function downloadToLibrary(track) {
        const win = WindowRequests;
        const title = track.title;
        CloudController.downloadToLibrary(track, LibraryController).then(function (result) {
            if (result.error)
                win.showNotice(result.error);
            else if (result.added)
                win.showNotice("Added \"" + title + "\" to your playlist.");
            else
                win.showNotice("\"" + title + "\" is already in your playlist.");
        });
    }

    function askToDelete(trackId, title) {
        deleteDialog.trackId = trackId;
        deleteDialog.trackTitle = title;
        deleteDialog.open();
    }

    // A failed deletion shows nothing; the list changes through the controller's reload.
    function deleteTrack(trackId) {
        CloudController.deleteCloudTrack(trackId);
    }

    function askToRevoke(sessionId, name) {
        revokeDialog.sessionId = sessionId;
        revokeDialog.deviceName = name;
        revokeDialog.open();
    }

    // A failed sign-out shows nothing and reloads nothing.
    function revokeSession(sessionId) {
        AuthController.signOutDevice(sessionId);
    }

    function logout() {
        AuthController.logout();
    }

    // The first reload waits for the page's first frame.
    Timer {
        running: true
        interval: 0
        onTriggered: CloudController.reload()
    }

    background: Rectangle {
        color: AppTheme.background
    }

    header: PageHeader {
        title: "Cloud sync"
        showBack: true
        onBack: WindowRequests.closePage(page)

        IconButton {
            objectName: "refreshButton"
            visible: AuthController.isLoggedIn
            iconName: "refresh"
            toolTip: "Refresh"
            onClicked: CloudController.reload()
        }
    }

    // Signed out: the invitation to log in.
    ColumnLayout {
        objectName: "signedOutView"
        visible: !AuthController.isLoggedIn
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        spacing: 16

        Icon {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 96
            Layout.preferredHeight: 96
            name: "cloud"
            color: AppTheme.foreground
            opacity: 0.3
        }
        Label {
            objectName: "signedOutText"
            Layout.fillWidth: true
            text: AuthController.sessionEnded
                  ? "You were signed out (from another device, or the session expired). Log in again."
                  : "Log in to keep your cloud library in sync across all your devices."
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: AppTheme.dimText
            font.pixelSize: AppTheme.bodyMedium
        }
        FilledButton {
            objectName: "loginButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Log in"
            onClicked: page.openLogin()
        }
    }

    component Heading: Label {
        Layout.fillWidth: true
        Layout.topMargin: 8
        color: AppTheme.foreground
        font.pixelSize: AppTheme.titleMedium
        font.weight: Font.Bold
    }

    // Signed in: the usage, the cloud tracks, the devices. Pulled down past its top, it reloads.
    Flickable {
        id: body
        objectName: "signedInView"
        visible: AuthController.isLoggedIn
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        readonly property real pullDistance: 72
        onDragEnded: {
            if (contentY < -pullDistance && !page.pullRefreshing) {
                CloudController.reload();
                page.pullRefreshing = CloudController.reloading;
            }
        }

        // The pull's spinner: grows in while pulled, and stays while the reload runs.
        BusyIndicator {
            objectName: "pullSpinner"
            x: (body.width - width) / 2
            y: page.pullRefreshing ? 8 : Math.max(-height, -body.contentY - height - 8)
            width: 36
            height: 36
            running: page.pullRefreshing || body.contentY < -8
            visible: running
            opacity: page.pullRefreshing ? 1 : Math.min(1, -body.contentY / body.pullDistance)
            z: 5
        }

        ColumnLayout {
            id: column
            width: Math.min(body.width - 32, AppTheme.maxContentWidth)
            x: (body.width - width) / 2
            y: 16 + (page.pullRefreshing ? 48 : 0)
            spacing: 12

            Card {
                objectName: "usageCard"

                Label {
                    objectName: "signedInAs"
                    Layout.fillWidth: true
                    text: "Signed in as " + (AuthController.email || "")
                    elide: Text.ElideRight
                    color: AppTheme.foreground
                    font.pixelSize: AppTheme.titleMedium
                    font.weight: Font.DemiBold
                }
                Rectangle {
                    objectName: "usageBar"
                    Layout.fillWidth: true
                    implicitHeight: 6
                    radius: 3
                    color: AppTheme.lines

                    Rectangle {
                        objectName: "fill"
                        width: parent.width * CloudController.usageFraction
                        height: parent.height
                        radius: 3
                        color: AppTheme.primary
                    }
                }
                Label {
                    objectName: "usageText"
                    Layout.fillWidth: true
                    text: CloudController.megabytes(CloudController.usedBytes, 1) + " MB of "
                          + CloudController.megabytes(CloudController.quotaBytes, 0) + " MB used"
                    color: AppTheme.dimText
                    font.pixelSize: AppTheme.bodyMedium
                }
            }

            // The server could not be reached: what is shown is the last list loaded.
            Label {
                objectName: "staleNotice"
                visible: CloudController.staleReason !== ""
                Layout.fillWidth: true
                text: CloudController.staleReason + " The list below is from the last time it was reached."
                wrapMode: Text.WordWrap
                color: AppTheme.error
                font.pixelSize: AppTheme.bodyMedium
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 8

                Heading {
                    text: "Cloud tracks"
                    Layout.topMargin: 0
                }
                TextButton {
                    objectName: "uploadButton"
                    text: "Upload"
                    iconName: "upload"
                    onClicked: page.pickLocalTrackToUpload()
                }
            }

            // The uploads running, under the upload button: the track's title, a bar and the percentage.
            // Downloads show on their track's card.
            Repeater {
                model: CloudController.transfers

                delegate: ColumnLayout {
                    id: transferRow
                    required property int index
                    required property string title
                    required property string direction
                    required property real fraction
                    objectName: "transfer" + index
                    visible: direction === "upload"
                    Layout.fillWidth: true
                    spacing: 2

                    Label {
                        objectName: "uploadTitle"
                        Layout.fillWidth: true
                        text: "Uploading " + transferRow.title
                        elide: Text.ElideRight
                        color: AppTheme.dimText
                        font.pixelSize: AppTheme.bodySmall
                    }
                    TransferProgress {
                        objectName: "uploadProgress"
                        Layout.fillWidth: true
                        fraction: transferRow.fraction
                    }
                }
            }

            Label {
                objectName: "noCloudTracks"
                visible: cloudTracks.count === 0
                text: "No cloud tracks yet."
                color: AppTheme.dimText
                font.pixelSize: AppTheme.bodyMedium
            }

            Repeater {
                id: cloudTracks
                model: CloudController.trackModel

                delegate: CloudTrackCard {}
                // The cards ask, the page acts: a card knows only its track.
                onItemAdded: (index, item) => {
                    const card = item as CloudTrackCard;
                    card.downloadAsked.connect(() => page.downloadToLibrary(card.modelData));
                    card.deleteAsked.connect(() => page.askToDelete(card.modelData.id, card.modelData.title));
                }
            }

            Heading {
                text: "Signed-in devices"
            }

            Label {
                objectName: "devicesError"
                visible: AuthController.sessionsError !== ""
                Layout.fillWidth: true
                text: AuthController.sessionsError
                wrapMode: Text.WordWrap
                color: AppTheme.error
                font.pixelSize: AppTheme.bodyMedium
            }

            BusyIndicator {
                objectName: "devicesSpinner"
                Layout.alignment: Qt.AlignHCenter
                visible: AuthController.sessionsError === "" && !AuthController.sessionsLoaded
                running: visible
            }

            Repeater {
                model: AuthController.sessionsError === "" && AuthController.sessionsLoaded ? AuthController.sessions : []

                delegate: DeviceCard {}
                onItemAdded: (index, item) => {
                    const card = item as DeviceCard;
                    card.signOutAsked.connect(() => page.askToRevoke(card.modelData.id, card.modelData.deviceName));
                }
            }

            OutlinedButton {
                objectName: "logoutButton"
                Layout.fillWidth: true
                Layout.topMargin: 8
                text: "Log out of this device"
                onClicked: page.logout()
            }
        }
    }

    // The playlist to choose the upload from; a tap on a row chooses it, any other close chooses nothing.
    Drawer {
        id: uploadSheet
        objectName: "uploadSheet"
        edge: Qt.BottomEdge
        modal: true
        width: page.ApplicationWindow.window ? page.ApplicationWindow.window.width : page.width
        height: Math.min(sheetList.contentHeight + 40, (page.ApplicationWindow.window ? page.ApplicationWindow.window.height : page.height) * 0.7)
        background: Rectangle {
            color: AppTheme.surface
            radius: AppTheme.cardRadius
        }
        onOpened: {
            sheetList.currentIndex = 0;
            sheetList.forceActiveFocus();
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.topMargin: 8
            spacing: 0

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 8
                implicitWidth: 32
                implicitHeight: 4
                radius: 2
                color: AppTheme.dimText
            }

            TrackChoiceList {
                id: sheetList
                objectName: "sheetList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: LibraryController.rows
                boundsBehavior: Flickable.StopAtBounds
                // The arrows move, Enter or Space choose; Space never reaches the player behind the sheet.
                focus: true
                keyNavigationEnabled: true
                highlightFollowsCurrentItem: true
                highlight: Rectangle {
                    color: Qt.rgba(0xE3 / 255, 0xB3 / 255, 0x41 / 255, 0.15)
                    border.color: AppTheme.primary
                    radius: 8
                }
                // The highlight's ring only while the keys are in the list.
                Binding {
                    target: sheetList.highlightItem
                    property: "border.width"
                    value: sheetList.activeFocus ? 2 : 0
                }
                Keys.onShortcutOverride: event => {
                    event.accepted = event.key === Qt.Key_Space;
                }
                function chooseCurrent() {
                    if (currentItem)
                        (currentItem as AbstractButton).clicked();
                }
                Keys.onReturnPressed: chooseCurrent()
                Keys.onEnterPressed: chooseCurrent()
                Keys.onSpacePressed: chooseCurrent()
                onChosen: (filePath, title) => {
                    uploadSheet.close();
                    page.chooseUpload(filePath, title);
                }

                delegate: ItemDelegate {
                    id: sheetRow

                    required property int index
                    required property string title
                    required property string filePath

                    objectName: "sheetRow" + index
                    width: ListView.view.width
                    text: title
                    icon.source: ""
                    contentItem: RowLayout {
                        spacing: 16
                        Icon {
                            Layout.preferredWidth: 24
                            Layout.preferredHeight: 24
                            name: "note"
                            color: AppTheme.primary
                        }
                        Label {
                            Layout.fillWidth: true
                            text: sheetRow.title
                            elide: Text.ElideRight
                            color: AppTheme.foreground
                            font.pixelSize: AppTheme.titleMedium
                        }
                    }
                    onClicked: (sheetRow.ListView.view as TrackChoiceList).chosen(filePath, title)
                }
            }
        }
    }

    // The answer yes comes only from "Delete"; every other close is no.
    Dialog {
        id: deleteDialog
        objectName: "deleteDialog"

        property string trackId
        property string trackTitle

        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 400)
        modal: true
        title: "Delete from cloud?"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

        Label {
            objectName: "deleteText"
            width: deleteDialog.availableWidth
            text: "\"" + deleteDialog.trackTitle + "\" will be permanently removed."
            wrapMode: Text.WordWrap
            color: AppTheme.foreground
            font.pixelSize: AppTheme.bodyMedium
        }

        footer: DialogButtonBox {
            TextButton {
                objectName: "cancelDelete"
                text: "Cancel"
                onClicked: deleteDialog.reject()
            }
            TextButton {
                objectName: "confirmDelete"
                text: "Delete"
                onClicked: deleteDialog.accept()
            }
        }

        onAccepted: page.deleteTrack(trackId)
    }

    component Question: Dialog {
        id: question
        property string text
        property string acceptText
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 400)
        modal: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

        // The popup sizes its content item itself: no width bound back to its own size.
        contentItem: Label {
            objectName: question.objectName + "Text"
            text: question.text
            wrapMode: Text.WordWrap
            color: AppTheme.foreground
            font.pixelSize: AppTheme.bodyMedium
        }

        footer: DialogButtonBox {
            TextButton {
                objectName: question.objectName + "Cancel"
                text: "Cancel"
                onClicked: question.reject()
            }
            TextButton {
                objectName: question.objectName + "Accept"
                text: question.acceptText
                onClicked: question.accept()
            }
        }
    }

    // An upload that looks like a second copy goes on only with "Upload again".
    Question {
        id: duplicateDialog
        objectName: "duplicateDialog"
        property string filePath
        property string trackTitle
        title: "Upload again?"
        text: "\"" + trackTitle + "\" is already in your cloud library with the same size. Upload another copy?"
        acceptText: "Upload again"
        onAccepted: page.upload(filePath, trackTitle)
    }

    // Signing another device out is asked first: it ends that device's session at once.
    Question {
        id: revokeDialog
        objectName: "revokeDialog"
        property string sessionId
        property string deviceName
        title: "Sign out this device?"
        text: "\"" + deviceName + "\" will be signed out of your account and will have to log in again."
        acceptText: "Sign out"
        onAccepted: page.revokeSession(sessionId)
    }
}
