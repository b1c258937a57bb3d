import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Dialogs
import Parvolane
import "../theme"
import "../widgets"

// The playlist: the library's tracks in order, the one playing marked, adding, removing, reordering.
Page {
    id: page

    // Outlives the page in the callbacks of a running import, so they can tell the page is gone.
    readonly property var lifetime: ({ shown: true })
    readonly property string currentId: PlayerController.hasCurrentTrack ? (PlayerController.currentTrack.id || "") : ""

    // Drag-to-reorder state: the carried row, how far it moved, and where it would land.
    property int dragFrom: -1
    property real dragStartY: 0
    property real dragOffset: 0
    property int dropPosition: -1
    readonly property real rowPitch: 72 + trackList.spacing

    // The audio types the picker offers; file drops are held to the same list.
    readonly property var audioExtensions: ["aac", "midi", "mp3", "ogg", "wav", "m4a"]

    Component.onDestruction: lifetime.shown = false

    function toLocalPath(url) {
        let s = url.toString();
        if (!s.startsWith("file://"))
            return s;
        s = decodeURIComponent(s.substring(7));
        // file:///C:/x on Windows names C:/x.
        if (/^\/[A-Za-z]:/.test(s))
            s = s.substring(1);
        return s;
    }

    function isAudioPath(path) {
        const dot = path.lastIndexOf(".");
        return dot >= 0 && audioExtensions.indexOf(path.substring(dot + 1).toLowerCase()) >= 0;
    }

    function addTracks() {
        if (!LibraryController.isImporting)
            fileDialog.open();
    }

    // Imports the files one after another; each failure becomes a notice naming the file.
    // A failure after the page was closed ends the batch.
    function importPaths(paths) {
        const life = lifetime;
        const library = LibraryController;
        const win = ApplicationWindow.window;
        const queue = Array.from(paths);
        function fileName(path) {
            const parts = path.split(/[\\/]/);
            return parts[parts.length - 1];
        }
        function importNext() {
            if (queue.length === 0)
                return;
            const path = queue.shift();
            library.tryAddTrack(path).then(function (error) {
                if (error) {
                    if (!life.shown)
                        return;
                    win.showNotice("Could not add " + fileName(path) + ": " + error);
                }
                importNext();
            });
        }
        importNext();
    }

    function importUrls(urls) {
        const paths = [];
        for (let i = 0; i < urls.length; ++i)
            paths.push(toLocalPath(urls[i]));
        importPaths(paths);
    }

    function trackRow(t) {
        return {
            trackId: t.id,
            title: t.title,
            durationMs: Number(t.durationMs),
            hasGrid: t.hasGrid,
            bpm: t.bpm,
            reliable: t.reliable
        };
    }

    // Brings the rows in line with the library's list by id, so rows keep their identity while they move.
    function syncRows() {
        const tracks = LibraryController.trackList;
        const wanted = {};
        for (const t of tracks)
            wanted[t.id] = true;
        for (let i = rows.count - 1; i >= 0; --i) {
            if (!wanted[rows.get(i).trackId])
                rows.remove(i);
        }
        for (let j = 0; j < tracks.length; ++j) {
            const t = tracks[j];
            let found = -1;
            for (let k = j; k < rows.count; ++k) {
                if (rows.get(k).trackId === t.id) {
                    found = k;
                    break;
                }
            }
            if (found < 0) {
                rows.insert(j, trackRow(t));
            } else {
                if (found !== j)
                    rows.move(found, j, 1);
                rows.set(j, trackRow(t));
            }
        }
    }

    function reportFailure(task) {
        ApplicationWindow.window.report(task);
    }

    function beginDrag(index, sceneY) {
        dragFrom = index;
        dragStartY = sceneY;
        dragOffset = 0;
        dropPosition = index;
    }

    function moveDrag(sceneY) {
        if (dragFrom < 0)
            return;
        // The carried row may go half a row past either end, so the first and last places can be reached.
        const reach = rowPitch / 2;
        const maxOffset = (rows.count - 1 - dragFrom) * rowPitch + reach;
        dragOffset = Math.max(-dragFrom * rowPitch - reach, Math.min(maxOffset, sceneY - dragStartY));
        // The landing place counts the other rows whose middle lies above the carried row's middle,
        // given as the list reports it: a position among the rows before the carried one is taken out.
        const centre = dragFrom * rowPitch + 36 + dragOffset;
        let above = 0;
        for (let i = 0; i < rows.count; ++i) {
            if (i !== dragFrom && i * rowPitch + 36 < centre)
                ++above;
        }
        dropPosition = above <= dragFrom ? above : above + 1;
    }

    function endDrag() {
        if (dragFrom < 0)
            return;
        const from = dragFrom, to = dropPosition;
        dragFrom = -1;
        dragOffset = 0;
        dropPosition = -1;
        if (to === from || to === from + 1)
            return;
        rows.move(from, to > from ? to - 1 : to, 1);
        reportFailure(LibraryController.tryReorder(from, to));
    }

    background: Rectangle {
        color: AppTheme.background
    }

    header: PageHeader {
        title: "Parvolane"

        IconButton {
            objectName: "addButton"
            iconName: "plus"
            toolTip: "Add tracks"
            enabled: !LibraryController.isImporting
            onClicked: page.addTracks()
        }
    }

    Connections {
        target: LibraryController
        function onChanged() {
            page.syncRows();
        }
    }
    Component.onCompleted: syncRows()

    ListModel {
        id: rows
    }

    FileDialog {
        id: fileDialog
        title: "Add tracks"
        fileMode: FileDialog.OpenFiles
        nameFilters: ["Audios (*.aac *.midi *.mp3 *.ogg *.wav *.m4a)"]
        onAccepted: page.importUrls(selectedFiles)
    }

    ProgressBar {
        objectName: "importProgress"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        z: 2
        height: 4
        indeterminate: true
        visible: LibraryController.isImporting
    }

    component EmptyState: ColumnLayout {
        spacing: 12

        Icon {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 96
            Layout.preferredHeight: 96
            name: "library"
            color: AppTheme.foreground
            opacity: 0.18
        }
        Label {
            objectName: "emptyTitle"
            Layout.alignment: Qt.AlignHCenter
            text: "No tracks yet"
            color: AppTheme.foreground
            font.pixelSize: AppTheme.titleMedium
            font.weight: Font.Medium
        }
        Label {
            Layout.fillWidth: true
            Layout.maximumWidth: 360
            Layout.alignment: Qt.AlignHCenter
            text: "Add your cadence and rep recordings with the + button above. Parvolane analyzes each one for its drum beat automatically."
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: AppTheme.dimText
            font.pixelSize: AppTheme.bodyMedium
        }
    }

    EmptyState {
        objectName: "emptyState"
        visible: LibraryController.count === 0
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
    }

    ListView {
        id: trackList
        objectName: "trackList"
        visible: LibraryController.count > 0
        anchors.fill: parent
        anchors.topMargin: 8
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 8
        clip: true
        model: rows
        interactive: page.dragFrom < 0
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        delegate: Item {
            id: row

            required property int index
            required property string trackId
            required property string title
            required property real durationMs
            required property bool hasGrid
            required property real bpm
            required property bool reliable
            readonly property bool carried: page.dragFrom === index

            objectName: "row" + index
            width: trackList.width
            height: 72
            z: carried ? 10 : 0

            TrackTile {
                objectName: "tile"
                width: parent.width
                height: parent.height
                track: ({
                        id: row.trackId,
                        title: row.title,
                        durationMs: row.durationMs,
                        hasGrid: row.hasGrid,
                        bpm: row.bpm,
                        reliable: row.reliable
                    })
                isCurrent: row.trackId === page.currentId
                lifted: row.carried
                transform: Translate {
                    y: row.carried ? page.dragOffset : 0
                }
                onTapped: page.reportFailure(PlayerController.tryPlayAtIndex(row.index))
                onRemoveRequested: page.reportFailure(LibraryController.tryRemoveTrack(row.trackId))
                onDragStarted: y => page.beginDrag(row.index, y)
                onDragMoved: y => page.moveDrag(y)
                onDragEnded: page.endDrag()
            }
        }

        // Where the carried row would land.
        Rectangle {
            visible: page.dragFrom >= 0 && page.dropPosition !== page.dragFrom
                     && page.dropPosition !== page.dragFrom + 1
            x: 0
            width: trackList.width
            height: 3
            radius: 1.5
            color: AppTheme.primary
            y: page.dropPosition * page.rowPitch - trackList.spacing / 2 - 1.5
        }
    }
}
