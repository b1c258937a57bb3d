#include "platform/media_guard.h"

#include <QFile>
#include <QFileInfo>

#include "platform/ffmpeg_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

namespace parvolane::media_guard {

namespace {

// Demuxers that open further inputs (files or network sessions) named by the file's content.
constexpr char kOpensOthers[] = "hls,concat,dash,imf,sdp,rtp";

bool allowed(const AVInputFormat* format) {
    // One that opens its input itself (a device, a network session, a script host, a file-name pattern).
    if (format->flags & AVFMT_NOFILE) return false;
    return av_match_list(format->name, kOpensOthers, ',') <= 0;
}

} // namespace

const std::string& allowedDemuxers() {
    static const std::string list = [] {
        std::string out;
        void* state = nullptr;
        while (const AVInputFormat* format = av_demuxer_iterate(&state)) {
            if (!allowed(format)) continue;
            if (!out.empty()) out += ',';
            out += format->name;
        }
        return out;
    }();
    return list;
}

QByteArray fileUrl(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
#ifdef Q_OS_WIN
    // FFmpeg's file protocol on Windows takes UTF-8 and opens with the wide calls; the local 8-bit code
    // page would lose every name outside it.
    return "file:" + absolute.toUtf8();
#else
    return "file:" + QFile::encodeName(absolute);
#endif
}

const void* checkContent(const QString& path) {
    const QByteArray url = fileUrl(path);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVIOContext* io = nullptr;
    int result = avio_open2(&io, url.constData(), AVIO_FLAG_READ, nullptr, &options);
    av_dict_free(&options);
    if (result < 0) throw std::runtime_error(ffmpeg::errorText(result));
    const AVInputFormat* format = nullptr;
    result = av_probe_input_buffer2(io, &format, url.constData(), nullptr, 0, 0);
    avio_closep(&io);
    if (result < 0) throw std::runtime_error(ffmpeg::errorText(result));
    if (!allowed(format)) {
        throw UnsafeMediaError(
            QStringLiteral("%1 is not an audio file but a %2 playlist or reference to other "
                           "media; it was not opened")
                .arg(QFileInfo(path).fileName(), QString::fromUtf8(format->name))
                .toStdString());
    }
    return format;
}

} // namespace parvolane::media_guard
