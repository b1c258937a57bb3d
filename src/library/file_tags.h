#pragma once

#include <QString>

namespace parvolane {

// The title and artist a file's own tags give (ID3, Vorbis comments, MP4 atoms, RIFF INFO), each empty
// when the file has none or cannot be read.
struct FileTags {
    QString title;
    QString artist;
};

// Reads the tags of the file at `path`; never throws. Blocks on the file: meant for a worker thread.
FileTags readFileTags(const QString& path);

} // namespace parvolane
