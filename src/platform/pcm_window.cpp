/*
 * Decodes one time window of a media file's audio into a mono float buffer at the stream's own
 * sample rate. decodePcmWindow opens the file and its audio decoder, sizes a zero-filled window,
 * and seeks a little before it. It then reads packets and drains decoded frames through the nested
 * lambda, which resamples each frame to mono float and copies into place the samples that fall
 * inside the window, located by their timestamp-derived sample index. Reading stops once the
 * decoded position passes the window's end or the file ends, and samples never decoded stay zero.
 */
#include "platform/pcm_window.h"

#include <algorithm>
#include <cmath>

#include "platform/audio_decoder.h"
#include "platform/ffmpeg_input.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace parvolane {

namespace {
using ffmpeg::check;
} // namespace

PcmWindow decodePcmWindow(const QString& path, double fromSeconds, double seconds) {
    const ffmpeg::FormatHandle format = ffmpeg::openMedia(path);
    int streamIndex = -1;
    const ffmpeg::CodecHandle decoder = ffmpeg::openAudioDecoder(format.get(), streamIndex);
    AVStream* stream = format->streams[streamIndex];

    PcmWindow window;
    window.sampleRate = decoder->sample_rate;
    if (window.sampleRate <= 0) throw AudioDecodeError("No sample rate");
    const double tb = av_q2d(stream->time_base);
    // The first sample at or after fromSeconds: at 44100 Hz, fromSeconds 1.00001 gives
    // ceil(44100.441) = 44101, so startSeconds reports the exact time of that sample rather than
    // the requested time.
    const auto first = static_cast<long long>(std::ceil(fromSeconds * window.sampleRate));
    const auto count = static_cast<long long>(std::llround(seconds * window.sampleRate));
    window.startSeconds = static_cast<double>(first) / window.sampleRate;
    // A zero or negative count leaves an empty window; every slot starts as silence, so gaps in
    // the decoded audio read as zero.
    window.samples.assign(static_cast<std::size_t>(std::max(0LL, count)), 0.0f);

    // Seek before the window: a decoder may need a few frames to settle.
    const auto target = static_cast<int64_t>(std::max(0.0, fromSeconds - 0.2) / tb);
    // When the seek fails, decoding goes on from wherever the reader is; only after a successful
    // seek must the decoder's buffered frames be discarded.
    if (av_seek_frame(format.get(), streamIndex, target, AVSEEK_FLAG_BACKWARD) >= 0)
        avcodec_flush_buffers(decoder.get());

    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* rawSwr = nullptr;
    ffmpeg::SwrHandle swr;
    ffmpeg::PacketHandle packet(av_packet_alloc());
    ffmpeg::FrameHandle frame(av_frame_alloc());
    std::vector<float> mixed;
    long long nextIndex = -1; // sample index of the next decoded sample in the file
    bool done = false;

    // Drains every frame the decoder has ready: EAGAIN means it wants more packets, EOF means it
    // is drained, and any other negative result throws through check.
    const auto take = [&]() {
        for (;;) {
            const int result = avcodec_receive_frame(decoder.get(), frame.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
            check(result);
            // A frame with a timestamp resets the running index, and one without continues from
            // where the previous frame ended. For example, timestamp 90000 in a 1/90000 time base
            // at 48000 Hz gives index 48000.
            if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
                nextIndex =
                    std::llround(static_cast<double>(frame->best_effort_timestamp) * tb * window.sampleRate);
            if (nextIndex < 0) nextIndex = 0;
            // The resampler is built once, from the first frame's layout and format, and is reused
            // for every later frame; an unspecified channel order gets the default layout for its
            // channel count.
            if (!swr) {
                AVChannelLayout in{};
                if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                    av_channel_layout_default(&in, frame->ch_layout.nb_channels);
                else
                    av_channel_layout_copy(&in, &frame->ch_layout);
                check(swr_alloc_set_opts2(&rawSwr, &mono, AV_SAMPLE_FMT_FLT, frame->sample_rate, &in,
                                          static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                          nullptr));
                av_channel_layout_uninit(&in);
                swr.reset(rawSwr);
                check(swr_init(swr.get()));
            }
            // Headroom beyond the frame's own sample count for anything the resampler returns in
            // addition to it.
            mixed.resize(static_cast<std::size_t>(frame->nb_samples) + 64);
            auto* out = reinterpret_cast<uint8_t*>(mixed.data());
            const int produced =
                swr_convert(swr.get(), &out, static_cast<int>(mixed.size()),
                            const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            check(produced);
            for (int i = 0; i < produced; ++i) {
                // The index relative to the window: with first = 44101 and nextIndex = 44000,
                // sample i = 101 lands at slot 0, and samples outside 0..count-1 are dropped.
                const long long at = nextIndex + i - first;
                if (at >= 0 && at < count) window.samples[static_cast<std::size_t>(at)] = mixed[i];
            }
            nextIndex += produced;
            av_frame_unref(frame.get());
            if (nextIndex >= first + count) done = true;
        }
    };

    while (!done) {
        const int read = av_read_frame(format.get(), packet.get());
        if (read == AVERROR_EOF) break;
        check(read);
        if (packet->stream_index == streamIndex) {
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            // A packet the decoder rejects as invalid data is skipped rather than ending the
            // decode.
            if (sent != AVERROR_INVALIDDATA) check(sent);
            take();
        }
        av_packet_unref(packet.get());
    }
    return window;
}

} // namespace parvolane
