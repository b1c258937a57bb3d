/*
 * Decodes the audio stream that ffmpeg::openAudioDecoder selects into a 16-bit PCM WAV file.
 * decodeToWav reads packets, sends the stream's packets to the decoder and drains the decoded
 * frames into Converter. Converter resamples each frame through swresample to interleaved S16 at
 * the first frame's rate and layout, and appends the samples to a QSaveFile. A placeholder header
 * is written first and rewritten with the real sizes at the end. The output file is replaced only
 * when commit succeeds.
 */
#include "platform/audio_decoder.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <QFile>
#include <QSaveFile>

#include "platform/ffmpeg_input.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace parvolane {

namespace {

using ffmpeg::check;

// A channel layout that swresample can work with: the stream's own, or the default order for its count.
AVChannelLayout usableLayout(const AVChannelLayout& layout) {
    // The caller owns the returned layout and must release it with av_channel_layout_uninit.
    AVChannelLayout out{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&out, layout.nb_channels);
    else
        av_channel_layout_copy(&out, &layout);
    return out;
}

// The RIFF size field is 32 bits and holds 36 plus the data size, so the data can be at most
// 0xFFFFFFFF minus 36 bytes.
constexpr std::int64_t kLargestDataSize = 0xFFFFFFFFLL - 36;

// Writes a canonical 44-byte header for 16-bit PCM.
void writeHeader(QSaveFile& file, int channels, int sampleRate, std::uint32_t dataBytes) {
    // All fields are little-endian. For 44100 Hz stereo, the byte rate is 44100 × 2 × 2 = 176400
    // and the block align is 4.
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
    // The fmt chunk is 16 bytes long, and format tag 1 marks plain PCM.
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
        // A change of sample format, rate or layout partway through the stream rebuilds the
        // resampler for the new input.
        if (!m_swr || frame->format != m_inFormat || frame->sample_rate != m_inRate ||
            av_channel_layout_compare(&frame->ch_layout, &m_inLayout) != 0) {
            configure(frame);
        }
        write(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    }

    void flush() {
        // A null input makes swresample give back the samples it still holds.
        if (m_swr) write(nullptr, 0);
    }

private:
    void configure(const AVFrame* frame) {
        // The output keeps the first frame's rate and channels; later changes are converted to them.
        if (m_sampleRate == 0) {
            m_sampleRate = frame->sample_rate;
            m_outLayout = usableLayout(frame->ch_layout);
        } else if (m_swr) {
            // The old context is flushed before it is replaced, so its delayed samples are written
            // with the conversion they belong to.
            flush();
        }
        av_channel_layout_uninit(&m_inLayout);
        AVChannelLayout in = usableLayout(frame->ch_layout);
        SwrContext* swr = nullptr;
        const int result =
            swr_alloc_set_opts2(&swr, &m_outLayout, AV_SAMPLE_FMT_S16, m_sampleRate, &in,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in);
        // The handle takes the context before the result is checked, so a context allocated before
        // a failure is still freed.
        m_swr.reset(swr);
        check(result);
        check(swr_init(m_swr.get()));
        // The frame's own layout is stored, not the usable one, so that the comparison in convert
        // matches later frames with the same layout.
        av_channel_layout_copy(&m_inLayout, &frame->ch_layout);
        m_inFormat = frame->format;
        m_inRate = frame->sample_rate;
    }

    void write(const std::uint8_t** in, int count) {
        // swr_get_out_samples gives an upper bound on the output for count input samples plus what
        // the resampler has buffered.
        const int room = swr_get_out_samples(m_swr.get(), count);
        check(room);
        if (room == 0) return;
        // The buffer holds room samples for every channel, interleaved.
        m_buffer.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(channels()));
        auto* out = reinterpret_cast<std::uint8_t*>(m_buffer.data());
        const int produced = swr_convert(m_swr.get(), &out, room, in, count);
        check(produced);
        const qint64 bytes = static_cast<qint64>(produced) * channels() * 2;
        // The limit is checked before writing, so the data never grows past what the 32-bit header
        // fields can hold.
        if (m_dataBytes + bytes > kLargestDataSize)
            throw AudioDecodeError("The audio is too long for a WAV file");
        if (m_out.write(reinterpret_cast<const char*>(m_buffer.data()), bytes) != bytes) {
            throw AudioDecodeError(m_out.errorString().toStdString());
        }
        m_dataBytes += bytes;
    }

    QSaveFile& m_out;
    ffmpeg::SwrHandle m_swr;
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
    const ffmpeg::FormatHandle format = ffmpeg::openMedia(inputPath);
    int streamIndex = -1;
    const ffmpeg::CodecHandle decoder = ffmpeg::openAudioDecoder(format.get(), streamIndex);

    QSaveFile out(outputPath);
    if (!out.open(QIODevice::WriteOnly)) throw AudioDecodeError(out.errorString().toStdString());
    // Room for the header, written for real once the data size is known.
    writeHeader(out, 0, 0, 0);

    Converter converter(out);
    ffmpeg::PacketHandle packet(av_packet_alloc());
    ffmpeg::FrameHandle frame(av_frame_alloc());
    if (!packet || !frame) ffmpeg::fail(AVERROR(ENOMEM));

    int lastDecodeError = 0;
    bool decodedAny = false;
    // EAGAIN means the decoder needs more input, and EOF follows the final flush. Invalid data is
    // recorded and ends the drain without throwing.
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
            // The frame is unreferenced before avcodec_receive_frame fills it again.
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
    // A null packet puts the decoder into draining mode, and the drain that follows collects its
    // last frames.
    check(avcodec_send_packet(decoder.get(), nullptr));
    drain();
    // Damaged data fails the decode only when no frame decoded at all.
    if (!decodedAny && lastDecodeError != 0) ffmpeg::fail(lastDecodeError);
    converter.flush();

    int channels = converter.channels();
    int sampleRate = converter.sampleRate();
    // With no frames, the header takes the decoder's own channels and rate and records zero data
    // bytes.
    if (!decodedAny) {
        channels = decoder->ch_layout.nb_channels;
        sampleRate = decoder->sample_rate;
    }
    if (!out.seek(0)) throw AudioDecodeError(out.errorString().toStdString());
    // The cast cannot truncate, because write keeps dataBytes under kLargestDataSize.
    writeHeader(out, channels, sampleRate, static_cast<std::uint32_t>(converter.dataBytes()));
    if (!out.commit()) throw AudioDecodeError(out.errorString().toStdString());
}

} // namespace parvolane
