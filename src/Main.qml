import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Parvolane

// The window: the shell with its pages, the transient notices, the keyboard shortcuts and file drops.
ApplicationWindow {
    id: window

    readonly property Item shell: homeShell
    // The stop key was pressed: the desktop's media controls then show the player as stopped.
    signal mediaStopped()

    // Notices wait their turn; each stays 4 seconds, one with an action 8.
    property var pendingNotices: []
    // The action offered with each waiting notice ({ text, run } or null), in step with pendingNotices.
    property var pendingActions: []
    property var noticeAction: null
    // The undo of the last removal, for Ctrl+Z while its notice is shown or after it has gone.
    property var lastUndo: null

    title: "Parvolane"
    // Fits a 1366×768 laptop screen with its panel and the window's title bar.
    width: 480
    height: 680
    minimumWidth: 360
    minimumHeight: 560
    visible: true
    color: AppTheme.background
    font.family: AppTheme.fontFamily

    Material.theme: Material.Dark
    Material.accent: AppTheme.primary
    Material.primary: AppTheme.background
    Material.background: AppTheme.background
    Material.foreground: AppTheme.foreground

    function showNotice(text) {
        showNoticeWithAction(text, "", null);
    }

    // A notice with a button (such as "Undo") that runs `action` and closes the notice.
    function showNoticeWithAction(text, actionText, action) {
        // The same message again while it is shown or waiting would only repeat itself.
        if (!action && (notice.text === text || pendingNotices.indexOf(text) >= 0))
            return;
        const offered = action ? { text: actionText, run: action } : null;
        if (offered && actionText === "Undo")
            lastUndo = offered;
        pendingNotices.push(text);
        pendingActions.push(offered);
        if (!noticeTimer.running)
            nextNotice();
    }

    function nextNotice() {
        if (pendingNotices.length === 0) {
            notice.text = "";
            noticeAction = null;
            return;
        }
        notice.text = pendingNotices.shift();
        noticeAction = pendingActions.shift();
        // An action needs time to be read and reached: such a notice stays twice as long.
        noticeTimer.interval = noticeAction ? 8000 : 4000;
        noticeTimer.restart();
    }

    function runNoticeAction() {
        const action = noticeAction;
        noticeTimer.stop();
        nextNotice();
        if (action) {
            if (action === lastUndo)
                lastUndo = null;
            action.run();
        }
    }

    // Ctrl+Z: the last removal's undo, once.
    function undoLast() {
        const undo = lastUndo;
        if (!undo)
            return;
        lastUndo = null;
        if (noticeAction === undo) {
            runNoticeAction();
            return;
        }
        undo.run();
    }

    // A popup (sheet, dialog) is open over the window: Escape and Space are its own.
    readonly property bool popupShown: {
        const overlay = Overlay.overlay;
        if (!overlay)
            return false;
        const items = overlay.children;
        for (let i = 0; i < items.length; ++i)
            if (items[i].visible)
                return true;
        return false;
    }

    // Shows a page action's failure, if any, as a notice.
    function report(task) {
        task.then(function (error) {
            if (error)
                window.showNotice(error);
        });
    }

    Connections {
        target: LibraryController
        function onRecordingCutShort(message) {
            window.showNotice(message);
        }
        function onNotice(text) {
            window.showNotice(text);
        }
    }

    Connections {
        target: PlayerController
        function onNotice(text) {
            window.showNotice(text);
        }
    }

    // What the pages ask of the window.
    Connections {
        target: WindowRequests
        function onNoticeRequested(text, actionText, action) {
            window.showNoticeWithAction(text, actionText, action);
        }
        function onReportRequested(task) {
            window.report(task);
        }
        function onPageRequested(url, properties) {
            window.openPage(url, properties);
        }
        function onPageCloseRequested(page) {
            window.closePage(page);
        }
        function onCloseToShellRequested() {
            window.closeToShell();
        }
    }

    // Opens a page over the window (the cloud, login and register pages) and returns it.
    function openPage(url, properties) {
        return pageStack.push(url, properties || {});
    }

    // Closes the page on top, back to the one below it.
    function closePage(page) {
        if (pageStack.depth > 1 && pageStack.currentItem === page)
            pageStack.pop();
    }

    // Closes every page above the shell.
    function closeToShell() {
        pageStack.pop(null);
    }

    StackView {
        id: pageStack
        objectName: "pageStack"
        anchors.fill: parent
        initialItem: HomeShell {
            id: homeShell
            objectName: "homeShell"
        }
    }

    Shortcut {
        sequences: WindowRequests.backKeys
        context: Qt.ApplicationShortcut
        enabled: pageStack.depth > 1 && !window.popupShown
        onActivated: pageStack.pop()
    }

    Shortcut {
        sequences: WindowRequests.undoKeys
        context: Qt.ApplicationShortcut
        // A text field keeps its own undo.
        enabled: window.lastUndo !== null && !window.focusIsText
        onActivated: window.undoLast()
    }

    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: window.close()
    }

    Shortcut {
        sequence: "F11"
        context: Qt.ApplicationShortcut
        onActivated: window.visibility = window.visibility === Window.FullScreen ? Window.Windowed
                                                                                  : Window.FullScreen
    }

    // A focused text field or area.
    readonly property bool focusIsText: (activeFocusItem as TextInput) !== null
                                        || (activeFocusItem as TextEdit) !== null
    // A focused button, chip, switch or text field takes Space itself.
    readonly property bool focusTakesSpace: popupShown || (activeFocusItem as AbstractButton) !== null
                                            || focusIsText

    Shortcut {
        sequence: "Space"
        context: Qt.ApplicationShortcut
        enabled: !window.focusTakesSpace
        onActivated: window.report(PlayerController.tryTogglePlayPause())
    }

    // Ctrl+1, 2, 3 switch pages.
    function showShellPage(index) {
        closeToShell();
        homeShell.currentIndex = index;
    }
    Shortcut {
        sequence: "Ctrl+1"
        context: Qt.ApplicationShortcut
        onActivated: window.showShellPage(0)
    }
    Shortcut {
        sequence: "Ctrl+2"
        context: Qt.ApplicationShortcut
        onActivated: window.showShellPage(1)
    }
    Shortcut {
        sequence: "Ctrl+3"
        context: Qt.ApplicationShortcut
        onActivated: window.showShellPage(2)
    }

    // Media keys that reach the window while it has the focus.
    Shortcut {
        sequences: ["Toggle Media Play/Pause"]
        context: Qt.ApplicationShortcut
        onActivated: window.report(PlayerController.tryTogglePlayPause())
    }
    Shortcut {
        sequences: ["Media Play"]
        context: Qt.ApplicationShortcut
        onActivated: {
            if (!PlayerController.isPlaying)
                window.report(PlayerController.tryTogglePlayPause());
        }
    }
    Shortcut {
        sequences: ["Media Pause"]
        context: Qt.ApplicationShortcut
        onActivated: {
            if (PlayerController.isPlaying)
                window.report(PlayerController.tryTogglePlayPause());
        }
    }
    Shortcut {
        sequences: ["Media Stop"]
        context: Qt.ApplicationShortcut
        onActivated: {
            if (PlayerController.isPlaying)
                window.report(PlayerController.tryTogglePlayPause());
            window.report(PlayerController.trySeek(0));
            window.mediaStopped();
        }
    }
    Shortcut {
        sequences: ["Media Next"]
        context: Qt.ApplicationShortcut
        onActivated: window.report(PlayerController.tryNext())
    }
    Shortcut {
        sequences: ["Media Previous"]
        context: Qt.ApplicationShortcut
        onActivated: window.report(PlayerController.tryPrevious())
    }

    // Screen readers hear the transport's changes: this status line's name changes with each one.
    Item {
        objectName: "announcer"
        readonly property string message: {
            if (!PlayerController.hasCurrentTrack)
                return "No track";
            if (PlayerController.isTransitioning)
                return "Beat-synced transition";
            return (PlayerController.isPlaying ? "Playing " : "Paused ") + PlayerController.currentTitle;
        }
        width: 1
        height: 1
        Accessible.role: Accessible.StatusBar
        Accessible.name: message
    }

    Shortcut {
        sequences: WindowRequests.openKeys
        context: Qt.ApplicationShortcut
        onActivated: {
            window.closeToShell();
            homeShell.showPlaylist().addTracks();
        }
    }

    // Files and folders dropped from a file manager: their audio files are imported like picked ones, on
    // the playlist page; a drop with nothing to import says so.
    DropArea {
        id: drop
        anchors.fill: parent
        keys: ["text/uri-list"]

        onEntered: drag => {
            drag.accepted = drag.hasUrls;
        }
        onDropped: drop => {
            drop.acceptProposedAction();
            window.importDrop(drop.urls);
        }
    }

    function importDrop(urls) {
        if (!LibraryController.importDropped(urls))
            return;
        closeToShell();
        homeShell.showPlaylist();
    }

    Rectangle {
        objectName: "dropHighlight"
        anchors.fill: parent
        visible: drop.containsDrag
        color: Qt.rgba(0xE3 / 255, 0xB3 / 255, 0x41 / 255, 0.10)
        border.width: 2
        border.color: AppTheme.primary
    }

    Timer {
        id: noticeTimer
        interval: 4000
        // A notice whose button has the focus stays until the focus leaves it.
        onTriggered: {
            if (noticeButton.activeFocus)
                return;
            window.nextNotice();
        }
    }

    // The transient notice at the bottom of the window.
    Rectangle {
        id: noticeBox
        objectName: "notice"
        property alias text: notice.text

        visible: notice.text !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: (pageStack.depth > 1 ? 0 : homeShell.bottomAreaHeight) + 12
        width: Math.min(parent.width - 24, 560)
        height: Math.max(notice.implicitHeight + 28, noticeButton.visible ? noticeButton.implicitHeight + 4 : 0)
        radius: 6
        color: "#2A3A5C"
        z: 100

        Label {
            id: notice
            objectName: "noticeText"
            anchors.fill: parent
            anchors.margins: 14
            anchors.rightMargin: noticeButton.visible ? noticeButton.width + 20 : 14
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.WordWrap
            color: AppTheme.foreground
            font.pixelSize: AppTheme.bodyMedium
        }

        Button {
            id: noticeButton
            objectName: "noticeAction"
            visible: !!window.noticeAction
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            text: window.noticeAction ? window.noticeAction.text : ""
            flat: true
            focusPolicy: Qt.TabFocus
            Material.foreground: AppTheme.primary
            Accessible.name: text
            Accessible.ignored: !visible
            onClicked: window.runNoticeAction()
            onActiveFocusChanged: {
                if (!activeFocus && window.noticeAction && !noticeTimer.running)
                    noticeTimer.restart();
            }
            // Pressed from the keyboard, the button goes with its notice: the focus goes back to the page
            // instead of staying on a hidden button.
            onVisibleChanged: {
                if (!visible && activeFocus)
                    pageStack.forceActiveFocus();
            }
        }
    }
}
