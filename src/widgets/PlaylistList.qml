import QtQuick

// The playlist's list: what its rows (PlaylistRow) read of a drag, and what they ask of the page.
ListView {
    // The carried row (-1 for none) and how far it has moved, both the page's.
    property int dragFrom: -1
    property real dragOffset: 0

    signal rowTapped(int index, string trackId)
    signal rowRemoveAsked(string trackId, string title)
    signal rowDragStarted(int index, real sceneY)
    signal rowDragMoved(real sceneY)
    signal rowDragEnded()
    // The wheel turned over a carried row's handle, in eighths of a degree.
    signal rowWheel(real delta)
}
