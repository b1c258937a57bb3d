import QtQuick

// A list to choose a track from (the upload sheet's): its rows emit chosen through it.
ListView {
    signal chosen(string filePath, string title)
}
