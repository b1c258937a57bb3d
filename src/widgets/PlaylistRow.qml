import QtQuick
import Parvolane

// A row of the playlist, a delegate of PlaylistList: the track's tile, lifted and moved while carried.
Item {
    id: row

    required property int index
    required property string trackId
    required property string title
    required property real durationMs
    required property bool hasGrid
    required property real bpm
    required property bool reliable
    required property bool missing
    readonly property PlaylistList view: ListView.view as PlaylistList
    readonly property bool carried: !!view && view.dragFrom === index

    objectName: "row" + index
    width: view ? view.width : 0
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
                reliable: row.reliable,
                missing: row.missing
            })
        isCurrent: row.trackId === PlayerController.currentId
        entryMs: !PlayerController.isTransitioning && PlayerController.nextEntryId === row.trackId
                 && row.trackId !== PlayerController.currentId ? PlayerController.nextEntryAtMs : -1
        selected: !!row.view && row.view.activeFocus && row.ListView.isCurrentItem
        lifted: row.carried
        transform: Translate {
            y: row.carried ? row.view.dragOffset : 0
        }
        onTapped: row.view.rowTapped(row.index, row.trackId)
        onRemoveRequested: row.view.rowRemoveAsked(row.trackId, row.title)
        onDragStarted: y => row.view.rowDragStarted(row.index, y)
        onDragMoved: y => row.view.rowDragMoved(y)
        onDragEnded: row.view.rowDragEnded()
        onDragWheel: delta => row.view.rowWheel(delta)
    }
}
