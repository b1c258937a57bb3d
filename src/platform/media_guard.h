#pragma once

#include <stdexcept>
#include <string>

#include <QString>

namespace parvolane {

// A file whose content is a playlist or a reference to other media (HLS, concat...), whatever its name says.
// Such files are never opened: they would make the decoder or the player read other files or addresses.
class UnsafeMediaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace media_guard {

// The FFmpeg demuxers media may be opened with, comma-separated: all but those that open further inputs
// named inside the file (playlists, concatenation, streaming manifests, scripts) or that open the input
// themselves instead of reading it as a file.
const std::string& allowedDemuxers();

// The URL under which FFmpeg opens a local file: never taken for another protocol.
QByteArray fileUrl(const QString& path);

// Checks what FFmpeg takes the file's content for, reading it through the file protocol only. Throws
// UnsafeMediaError for a playlist or reference format, and std::runtime_error with FFmpeg's message when
// the file cannot be read or is no media at all. Returns the demuxer to open it with (an AVInputFormat).
const void* checkContent(const QString& path);

} // namespace media_guard
} // namespace parvolane
