#pragma once

#include <memory>
#include <string>

#include <QString>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

// Owning handles for FFmpeg objects, and the one way media files are opened for decoding.
namespace parvolane::ffmpeg {

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

using FormatHandle = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecHandle = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketHandle = std::unique_ptr<AVPacket, PacketFree>;
using FrameHandle = std::unique_ptr<AVFrame, FrameFree>;
using SwrHandle = std::unique_ptr<SwrContext, SwrFree>;

// FFmpeg's text for an error code, or a generic one when it has none.
std::string errorText(int error);

// Throws AudioDecodeError with FFmpeg's text for a negative result.
[[noreturn]] void fail(int error);
inline void check(int result) {
    if (result < 0) fail(result);
}

// Opens a local file as the format its content shows, through the file protocol only and never as a
// playlist: the file's name says nothing about what it holds. Throws UnsafeMediaError for a playlist or
// reference format and AudioDecodeError for anything else that fails.
FormatHandle openMedia(const QString& path);

// The decoder for the file's first audio stream, opened; sets `streamIndex`. Throws AudioDecodeError.
CodecHandle openAudioDecoder(AVFormatContext* format, int& streamIndex);

} // namespace parvolane::ffmpeg
