import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Parvolane
import "theme"
import "screens"

// The window: the shell with its pages, the transient notices, the keyboard shortcuts and file drops.
ApplicationWindow {
    id: window

    readonly property Item shell: homeShell
    // The stop key was pressed: the desktop's media controls then show the player as stopped.
    signal mediaStopped()

    // Notices wait their turn; each stays 4 seconds.
    property var pendingNotices: []

    title: "Parvolane"
    width: 480
    height: 780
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
        pendingNotices.push(text);
        if (!noticeTimer.running)
            nextNotice();
    }

    function nextNotice() {
        if (pendingNotices.length === 0) {
            notice.text = "";
            return;
        }
        notice.text = pendingNotices.shift();
        noticeTimer.restart();
    }

    // Shows a page action's failure, if any, as a notice.
    function report(task) {
        task.then(function (error) {
            if (error)
                window.showNotice(error);
        });
    }

    Connections {
        target: PlayerController
        function onNotice(text) {
            window.showNotice(text);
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
        sequences: [StandardKey.Back]
        context: Qt.ApplicationShortcut
        enabled: pageStack.depth > 1
        onActivated: pageStack.pop()
    }

    // A focused button, chip, switch or text field takes Space itself.
    readonly property bool focusTakesSpace: activeFocusItem !== null
                                            && (activeFocusItem.checkable !== undefined
                                                || activeFocusItem.cursorPosition !== undefined)

    Shortcut {
        sequence: "Space"
        context: Qt.ApplicationShortcut
        enabled: !window.focusTakesSpace
        onActivated: window.report(PlayerController.tryTogglePlayPause())
    }

    // Ctrl+1, 2, 3 switch pages.
    Repeater {
        model: 3
        delegate: Item {
            required property int index
            Shortcut {
                sequence: "Ctrl+" + (index + 1)
                context: Qt.ApplicationShortcut
                onActivated: {
                    window.closeToShell();
                    homeShell.currentIndex = index;
                }
            }
        }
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
            return (PlayerController.isPlaying ? "Playing " : "Paused ") + (PlayerController.currentTrack.title || "");
        }
        width: 1
        height: 1
        Accessible.role: Accessible.StatusBar
        Accessible.name: message
    }

    Shortcut {
        sequence: StandardKey.Open
        context: Qt.ApplicationShortcut
        onActivated: {
            window.closeToShell();
            homeShell.showPlaylist().addTracks();
        }
    }

    // Audio files dropped from a file manager are imported like picked ones, on the playlist page.
    DropArea {
        id: drop
        anchors.fill: parent
        keys: ["text/uri-list"]

        function audioUrls(urls) {
            const picked = [];
            for (let i = 0; i < urls.length; ++i) {
                const s = urls[i].toString();
                const dot = s.lastIndexOf(".");
                if (s.startsWith("file://") && dot >= 0
                        && ["aac", "midi", "mp3", "ogg", "wav", "m4a"].indexOf(s.substring(dot + 1).toLowerCase()) >= 0)
                    picked.push(urls[i]);
            }
            return picked;
        }

        onEntered: drag => {
            drag.accepted = drag.hasUrls && !LibraryController.isImporting && audioUrls(drag.urls).length > 0;
        }
        onDropped: drop => {
            const urls = audioUrls(drop.urls);
            if (urls.length === 0)
                return;
            drop.acceptProposedAction();
            window.closeToShell();
            homeShell.showPlaylist().importUrls(urls);
        }
    }

    Rectangle {
        anchors.fill: parent
        visible: drop.containsDrag
        color: Qt.rgba(0xE3 / 255, 0xB3 / 255, 0x41 / 255, 0.10)
        border.width: 2
        border.color: AppTheme.primary
    }

    Timer {
        id: noticeTimer
        interval: 4000
        onTriggered: window.nextNotice()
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
        height: notice.implicitHeight + 28
        radius: 6
        color: "#2A3A5C"
        z: 100

        Label {
            id: notice
            objectName: "noticeText"
            anchors.fill: parent
            anchors.margins: 14
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.WordWrap
            color: AppTheme.foreground
            font.pixelSize: AppTheme.bodyMedium
        }
    }
}
