#include "platform/audio_decoder.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <QFile>
#include <QSaveFile>

#include "platform/media_guard.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace parvolane {

namespace {

[[noreturn]] void failWith(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(error, text, sizeof text) < 0 || text[0] == '\0') {
        throw AudioDecodeError("Unknown conversion error");
    }
    throw AudioDecodeError(text);
}

void check(int result) {
    if (result < 0) failWith(result);
}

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

// A channel layout that swresample can work with: the stream's own, or the default order for its count.
AVChannelLayout usableLayout(const AVChannelLayout& layout) {
    AVChannelLayout out{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&out, layout.nb_channels);
    else
        av_channel_layout_copy(&out, &layout);
    return out;
}

// The content check, with its failures as the decoder's own (a playlist keeps its own error).
const void* checkContentOrFail(const QString& path) {
    try {
        return media_guard::checkContent(path);
    } catch (const UnsafeMediaError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw AudioDecodeError(e.what());
    }
}

constexpr std::int64_t kLargestDataSize = 0xFFFFFFFFLL - 36;

// Writes a canonical 44-byte header for 16-bit PCM.
void writeHeader(QSaveFile& file, int channels, int sampleRate, std::uint32_t dataBytes) {
    std::array<unsigned char, 44> h{};
    auto put16 = [&](std::size_t at, std::uint32_t v) {
        h[at] = static_cast<unsigned char>(v);
        h[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    std::memcpy(h.data(), "RIFF", 4);
    put32(4, 36 + dataBytes);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, static_cast<std::uint32_t>(channels));
    put32(24, static_cast<std::uint32_t>(sampleRate));
    put32(28, static_cast<std::uint32_t>(sampleRate) * static_cast<std::uint32_t>(channels) * 2);
    put16(32, static_cast<std::uint32_t>(channels) * 2);
    put16(34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put32(40, dataBytes);
    if (file.write(reinterpret_cast<const char*>(h.data()), h.size()) != static_cast<qint64>(h.size())) {
        throw AudioDecodeError(file.errorString().toStdString());
    }
}

class Converter {
public:
    Converter(QSaveFile& out) : m_out(out) {}
    ~Converter() { av_channel_layout_uninit(&m_outLayout); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    int channels() const { return m_outLayout.nb_channels; }
    int sampleRate() const { return m_sampleRate; }
    std::int64_t dataBytes() const { return m_dataBytes; }

    void convert(const AVFrame* frame) {
        if (!m_swr || frame->format != m_inFormat || frame->sample_rate != m_inRate ||
            av_channel_layout_compare(&frame->ch_layout, &m_inLayout) != 0) {
            configure(frame);
        }
        write(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    }

    void flush() {
        if (m_swr) write(nullptr, 0);
    }

private:
    void configure(const AVFrame* frame) {
        // The output keeps the first frame's rate and channels; later changes are converted to them.
        if (m_sampleRate == 0) {
            m_sampleRate = frame->sample_rate;
            m_outLayout = usableLayout(frame->ch_layout);
        } else if (m_swr) {
            flush();
        }
        av_channel_layout_uninit(&m_inLayout);
        AVChannelLayout in = usableLayout(frame->ch_layout);
        SwrContext* swr = nullptr;
        const int result =
            swr_alloc_set_opts2(&swr, &m_outLayout, AV_SAMPLE_FMT_S16, m_sampleRate, &in,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in);
        m_swr.reset(swr);
        check(result);
        check(swr_init(m_swr.get()));
        av_channel_layout_copy(&m_inLayout, &frame->ch_layout);
        m_inFormat = frame->format;
        m_inRate = frame->sample_rate;
    }

    void write(const std::uint8_t** in, int count) {
        const int room = swr_get_out_samples(m_swr.get(), count);
        check(room);
        if (room == 0) return;
        m_buffer.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(channels()));
        auto* out = reinterpret_cast<std::uint8_t*>(m_buffer.data());
        const int produced = swr_convert(m_swr.get(), &out, room, in, count);
        check(produced);
        const qint64 bytes = static_cast<qint64>(produced) * channels() * 2;
        if (m_dataBytes + bytes > kLargestDataSize)
            throw AudioDecodeError("The audio is too long for a WAV file");
        if (m_out.write(reinterpret_cast<const char*>(m_buffer.data()), bytes) != bytes) {
            throw AudioDecodeError(m_out.errorString().toStdString());
        }
        m_dataBytes += bytes;
    }

    QSaveFile& m_out;
    std::unique_ptr<SwrContext, SwrFree> m_swr;
    AVChannelLayout m_inLayout{};
    AVChannelLayout m_outLayout{};
    int m_inFormat = -1;
    int m_inRate = 0;
    int m_sampleRate = 0;
    std::int64_t m_dataBytes = 0;
    std::vector<std::int16_t> m_buffer;
};

} // namespace

void decodeToWav(const QString& inputPath, const QString& outputPath) {
    // FFmpeg's warnings would go to the console; its failures reach the caller as the error's message
    // instead.
    static std::once_flag quiet;
    std::call_once(quiet, []() { av_log_set_level(AV_LOG_QUIET); });
    // Opened as the format its content shows, through the file protocol only, and never as a playlist:
    // the file's name says nothing about what it holds.
    const auto* inputFormat = static_cast<const AVInputFormat*>(checkContentOrFail(inputPath));
    const QByteArray input = media_guard::fileUrl(inputPath);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", media_guard::allowedDemuxers().c_str(), 0);
    AVFormatContext* rawFormat = nullptr;
    const int opened = avformat_open_input(&rawFormat, input.constData(), inputFormat, &options);
    av_dict_free(&options);
    check(opened);
    std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
    check(avformat_find_stream_info(format.get(), nullptr));

    const AVCodec* codec = nullptr;
    const int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    check(streamIndex);
    std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
    if (!decoder) failWith(AVERROR(ENOMEM));
    check(avcodec_parameters_to_context(decoder.get(), format->streams[streamIndex]->codecpar));
    check(avcodec_open2(decoder.get(), codec, nullptr));

    QSaveFile out(outputPath);
    if (!out.open(QIODevice::WriteOnly)) throw AudioDecodeError(out.errorString().toStdString());
    // Room for the header, written for real once the data size is known.
    writeHeader(out, 0, 0, 0);

    Converter converter(out);
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame) failWith(AVERROR(ENOMEM));

    int lastDecodeError = 0;
    bool decodedAny = false;
    const auto drain = [&]() {
        for (;;) {
            const int result = avcodec_receive_frame(decoder.get(), frame.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
            if (result == AVERROR_INVALIDDATA) {
                lastDecodeError = result;
                return;
            }
            check(result);
            converter.convert(frame.get());
            decodedAny = true;
            av_frame_unref(frame.get());
        }
    };

    for (;;) {
        const int read = av_read_frame(format.get(), packet.get());
        if (read == AVERROR_EOF) break;
        check(read);
        if (packet->stream_index == streamIndex) {
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            // A damaged packet is skipped, as the ffmpeg tool does; the rest of the stream still decodes.
            if (sent == AVERROR_INVALIDDATA)
                lastDecodeError = sent;
            else
                check(sent);
            drain();
        }
        av_packet_unref(packet.get());
    }
    check(avcodec_send_packet(decoder.get(), nullptr));
    drain();
    if (!decodedAny && lastDecodeError != 0) failWith(lastDecodeError);
    converter.flush();

    int channels = converter.channels();
    int sampleRate = converter.sampleRate();
    if (!decodedAny) {
        channels = decoder->ch_layout.nb_channels;
        sampleRate = decoder->sample_rate;
    }
    if (!out.seek(0)) throw AudioDecodeError(out.errorString().toStdString());
    writeHeader(out, channels, sampleRate, static_cast<std::uint32_t>(converter.dataBytes()));
    if (!out.commit()) throw AudioDecodeError(out.errorString().toStdString());
}

} // namespace parvolane
