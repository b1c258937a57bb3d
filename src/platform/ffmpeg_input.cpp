/*
 * Opens media files for decoding through FFmpeg and turns FFmpeg's negative error codes into
 * AudioDecodeError. openMedia first has media_guard check the content and choose the input format.
 * It then opens the file limited to the file protocol and the allowed demuxers, and reads the
 * stream info. openAudioDecoder takes that opened context and sets up a decoder for its best audio
 * stream.
 */
#include "platform/ffmpeg_input.h"

#include <mutex>

#include "platform/audio_decoder.h"
#include "platform/media_guard.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace parvolane::ffmpeg {

std::string errorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // A failed lookup and an empty text both fall back to the generic message, so the error always
    // carries some words.
    if (av_strerror(error, text, sizeof text) < 0 || text[0] == '\0') return "Unknown conversion error";
    return text;
}

void fail(int error) {
    throw AudioDecodeError(errorText(error));
}

FormatHandle openMedia(const QString& path) {
    // FFmpeg's warnings would go to the console; its failures reach the caller as the error's message.
    static std::once_flag quiet;
    // call_once sets the global log level a single time, even if several threads open media at
    // once.
    std::call_once(quiet, []() { av_log_set_level(AV_LOG_QUIET); });

    const AVInputFormat* inputFormat = nullptr;
    // UnsafeMediaError passes through unchanged so callers can tell a refused format apart; any
    // other runtime_error from the check is rewrapped as AudioDecodeError.
    try {
        inputFormat = static_cast<const AVInputFormat*>(media_guard::checkContent(path));
    } catch (const UnsafeMediaError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw AudioDecodeError(e.what());
    }
    const QByteArray input = media_guard::fileUrl(path);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", media_guard::allowedDemuxers().c_str(), 0);
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, input.constData(), inputFormat, &options);
    // The dictionary is freed before check() can throw, so a failed open does not leak it.
    av_dict_free(&options);
    check(opened);
    // The context is owned by the handle only after a successful open; on failure
    // avformat_open_input frees it itself.
    FormatHandle format(raw);
    check(avformat_find_stream_info(format.get(), nullptr));
    return format;
}

CodecHandle openAudioDecoder(AVFormatContext* format, int& streamIndex) {
    const AVCodec* codec = nullptr;
    // Returns the stream index or a negative error, for example when the file has no audio stream,
    // and check() turns that error into an exception; on success it also fills codec.
    streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    check(streamIndex);
    CodecHandle decoder(avcodec_alloc_context3(codec));
    if (!decoder) fail(AVERROR(ENOMEM));
    check(avcodec_parameters_to_context(decoder.get(), format->streams[streamIndex]->codecpar));
    check(avcodec_open2(decoder.get(), codec, nullptr));
    return decoder;
}

} // namespace parvolane::ffmpeg
