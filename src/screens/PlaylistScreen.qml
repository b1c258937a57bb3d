import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parvolane

// The playlist: the library's tracks in order, the one playing marked, adding, removing, reordering.
Page {
    id: page

    // Drag-to-reorder state: the carried row, how far it moved, and where it would land. The offset counts
    // in list content, so the row stays under the pointer while the list scrolls.
    property int dragFrom: -1
    property real dragStartY: 0
    property real dragStartContentY: 0
    property real dragSceneY: 0
    property real dragOffset: 0
    property int dropPosition: -1
    readonly property real rowPitch: 72 + trackList.spacing
    // While a row is carried near the top or bottom edge of the list, the list scrolls that way, faster
    // closer to the edge: pixels per tick, negative upwards.
    property real autoScrollSpeed: 0
    readonly property real autoScrollEdge: 56

    function addTracks() {
        if (!LibraryController.isImporting)
            AudioFileDialog.open(ApplicationWindow.window);
    }

    // The picked files, imported in the order the dialog gives them.
    Connections {
        target: AudioFileDialog
        function onPicked(paths) {
            page.importPaths(paths);
        }
    }

    // Imports the files (two at a time, in their order); the controller tells how it went.
    function importPaths(paths) {
        LibraryController.importFiles(paths);
    }

    // After an import the first new row is brought into view.
    Connections {
        target: LibraryController
        function onImportFinished(firstNew, added) {
            if (added > 0)
                trackList.positionViewAtIndex(Math.min(firstNew, trackList.count - 1), ListView.Contain);
        }
    }

    // Dropped and picked files come as URLs; Qt turns them into local paths, network shares included.
    function importUrls(urls) {
        importPaths(LibraryController.localPaths(urls));
    }

    function reportFailure(task) {
        WindowRequests.report(task);
    }

    // A row whose file is gone says where it was expected instead of trying to play.
    function playRow(index, trackId) {
        const missing = LibraryController.checkFile(trackId);
        if (missing) {
            WindowRequests.showNotice(missing);
            return;
        }
        reportFailure(PlayerController.tryPlayAtIndex(index));
    }

    // Every removal can be undone from its notice: the track goes back to its place.
    function removeRow(trackId, title) {
        const win = WindowRequests;
        LibraryController.tryRemoveTrack(trackId).then(function (error) {
            if (error) {
                win.showNotice(error);
                return;
            }
            win.showNoticeWithAction("Removed " + title, "Undo", function () {
                win.report(LibraryController.tryRestoreTrack(trackId));
            });
        });
    }

    // Moves the selected row one place up (-1) or down (+1); the selection goes with it.
    function moveSelected(step) {
        const from = trackList.currentIndex;
        const to = from + step;
        if (from < 0 || to < 0 || to >= trackList.count)
            return;
        // The list counts the place before which the row lands.
        const task = LibraryController.tryReorder(from, step < 0 ? to : to + 1);
        task.then(function (error) {
            if (error)
                WindowRequests.showNotice(error);
            else
                trackList.currentIndex = to;
        });
    }

    function beginDrag(index, sceneY) {
        dragFrom = index;
        dragStartY = sceneY;
        dragSceneY = sceneY;
        dragStartContentY = trackList.contentY;
        dragOffset = 0;
        dropPosition = index;
    }

    function moveDrag(sceneY) {
        if (dragFrom < 0)
            return;
        dragSceneY = sceneY;
        const inList = trackList.mapFromItem(null, 0, sceneY).y;
        if (inList < autoScrollEdge)
            autoScrollSpeed = -Math.ceil(12 * Math.min(1, (autoScrollEdge - inList) / autoScrollEdge));
        else if (inList > trackList.height - autoScrollEdge)
            autoScrollSpeed = Math.ceil(12 * Math.min(1, (inList - trackList.height + autoScrollEdge) / autoScrollEdge));
        else
            autoScrollSpeed = 0;
        // The carried row may go half a row past either end, so the first and last places can be reached.
        const reach = rowPitch / 2;
        const maxOffset = (trackList.count - 1 - dragFrom) * rowPitch + reach;
        const moved = sceneY - dragStartY + trackList.contentY - dragStartContentY;
        dragOffset = Math.max(-dragFrom * rowPitch - reach, Math.min(maxOffset, moved));
        // The landing place counts the other rows whose middle lies above the carried row's middle,
        // given as the list reports it: a position among the rows before the carried one is taken out.
        const centre = dragFrom * rowPitch + 36 + dragOffset;
        let above = 0;
        for (let i = 0; i < trackList.count; ++i) {
            if (i !== dragFrom && i * rowPitch + 36 < centre)
                ++above;
        }
        dropPosition = above <= dragFrom ? above : above + 1;
    }

    // Scrolls the list by `pixels`, within its content.
    function scrollList(pixels) {
        const top = trackList.originY;
        const bottom = Math.max(top, trackList.originY + trackList.contentHeight - trackList.height);
        trackList.contentY = Math.max(top, Math.min(bottom, trackList.contentY + pixels));
    }

    function endDrag() {
        if (dragFrom < 0)
            return;
        const from = dragFrom, to = dropPosition;
        dragFrom = -1;
        autoScrollSpeed = 0;
        dragOffset = 0;
        dropPosition = -1;
        if (to === from || to === from + 1)
            return;
        reportFailure(LibraryController.tryReorder(from, to));
    }

    Timer {
        objectName: "autoScroll"
        interval: 16
        repeat: true
        running: page.dragFrom >= 0 && page.autoScrollSpeed !== 0
        onTriggered: page.scrollList(page.autoScrollSpeed)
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

    ProgressBar {
        objectName: "importProgress"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        z: 2
        height: 4
        // A batch fills as its files are done; a single file shows a running bar.
        indeterminate: LibraryController.importTotal <= 1
        from: 0
        to: Math.max(1, LibraryController.importTotal)
        value: LibraryController.importNumber - 1
        visible: LibraryController.isImporting
    }

    // Which file of the batch is being added.
    Label {
        id: batchLabel
        objectName: "batchProgress"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 8
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        visible: LibraryController.importTotal > 1
        text: "Adding " + LibraryController.importNumber + " of " + LibraryController.importTotal + ": "
              + LibraryController.importFileName
        elide: Text.ElideMiddle
        color: AppTheme.dimText
        font.pixelSize: AppTheme.bodyMedium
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

    PlaylistList {
        id: trackList
        objectName: "trackList"
        dragFrom: page.dragFrom
        dragOffset: page.dragOffset
        onRowTapped: (index, trackId) => page.playRow(index, trackId)
        onRowRemoveAsked: (trackId, title) => page.removeRow(trackId, title)
        onRowDragStarted: (index, sceneY) => page.beginDrag(index, sceneY)
        onRowDragMoved: sceneY => page.moveDrag(sceneY)
        onRowDragEnded: page.endDrag()
        onRowWheel: delta => page.scrollList(-delta / 120 * page.rowPitch)
        visible: LibraryController.count > 0
        anchors.fill: parent
        anchors.topMargin: batchLabel.visible ? batchLabel.height + 16 : 8
        // At most the theme's content width, centred in a wide window.
        anchors.leftMargin: Math.max(12, (parent.width - AppTheme.maxContentWidth) / 2)
        anchors.rightMargin: Math.max(18, (parent.width - AppTheme.maxContentWidth) / 2)
        spacing: 8
        clip: true
        model: LibraryController.rows
        // A row carried to the far end of a long list leaves one delegate and needs another: the one let
        // go is taken again rather than a new one built.
        reuseItems: true
        // Stays interactive during a drag: the handle keeps the pointer, and the wheel still scrolls.
        onContentYChanged: page.moveDrag(page.dragSceneY)
        // The carried row's delegate must outlive scrolling out of view: it holds the pointer.
        cacheBuffer: page.dragFrom >= 0 ? Math.abs(contentY - page.dragStartContentY) + height + page.rowPitch : 320
        // The keyboard: arrows select, Enter plays, Delete removes, Alt+arrows move the selected row.
        activeFocusOnTab: true
        keyNavigationEnabled: true
        currentIndex: -1
        highlightFollowsCurrentItem: false
        Accessible.role: Accessible.List
        Accessible.name: "Playlist"
        onActiveFocusChanged: {
            if (activeFocus && currentIndex < 0 && count > 0)
                currentIndex = 0;
        }
        Keys.onPressed: event => {
            if (currentIndex < 0)
                return;
            const row = currentItem as PlaylistRow;
            const id = row ? row.trackId : "";
            if ((event.modifiers & Qt.AltModifier) && (event.key === Qt.Key_Up || event.key === Qt.Key_Down)) {
                page.moveSelected(event.key === Qt.Key_Up ? -1 : 1);
                event.accepted = true;
            } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                page.playRow(currentIndex, id);
                event.accepted = true;
            } else if (event.key === Qt.Key_Delete) {
                page.removeRow(id, row ? row.title : "");
                event.accepted = true;
            }
        }
        boundsBehavior: Flickable.StopAtBounds
        // Beside the list, in its right margin, so it never covers the rows' drag handles.
        ScrollBar.vertical: ScrollBar {
            objectName: "trackScrollBar"
            parent: trackList.parent
            anchors.top: trackList.top
            anchors.bottom: trackList.bottom
            anchors.left: trackList.right
            anchors.leftMargin: 1
        }

        delegate: PlaylistRow {}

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
