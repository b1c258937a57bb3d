#include "library/file_tags.h"

#include <exception>

#include "platform/ffmpeg_input.h"
#include "platform/logging.h"

namespace parvolane {

namespace {
// The value of `key` in the container's tags, else in the first audio stream's (Ogg and FLAC keep
// theirs there), trimmed.
QString tag(const AVFormatContext& format, const char* key) {
    if (const AVDictionaryEntry* e = av_dict_get(format.metadata, key, nullptr, 0))
        return QString::fromUtf8(e->value).trimmed();
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVStream* stream = format.streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if (const AVDictionaryEntry* e = av_dict_get(stream->metadata, key, nullptr, 0))
            return QString::fromUtf8(e->value).trimmed();
        break;
    }
    return {};
}
} // namespace

FileTags readFileTags(const QString& path) {
    try {
        const ffmpeg::FormatHandle format = ffmpeg::openMedia(path);
        return FileTags{tag(*format, "title"), tag(*format, "artist")};
    } catch (const std::exception& e) {
        // A file without readable tags is named after its file; whether it plays is the import's matter.
        qCInfo(lcAnalysis) << "No tags read from" << path << ":" << e.what();
        return {};
    }
}

} // namespace parvolane
