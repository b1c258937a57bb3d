#include "platform/mpv_audio_player.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <coroutine>
#include <exception>
#include <stdexcept>
#include <utility>

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>

#include <mpv/client.h>

#include "platform/media_guard.h"

namespace parvolane {

namespace {

enum PropertyId : uint64_t { durationId = 1, eofReachedId, currentAoId, pausedForCacheId };

std::runtime_error mpvError(int code) {
    return std::runtime_error(mpv_error_string(code));
}

std::exception_ptr failure(const QString& message) {
    return std::make_exception_ptr(std::runtime_error(message.toStdString()));
}

void setOption(mpv_handle* mpv, const char* name, const char* value) {
    const int error = mpv_set_option_string(mpv, name, value);
    // Options of optional parts (scripting, youtube-dl) do not exist in every build of libmpv.
    if (error < 0 && error != MPV_ERROR_OPTION_NOT_FOUND) throw mpvError(error);
}

void setLavfOptions(mpv_handle* mpv) {
    char protocolKey[] = "protocol_whitelist";
    char protocols[] = "file";
    char formatKey[] = "format_whitelist";
    std::string formats = media_guard::allowedDemuxers();
    char* keys[] = {protocolKey, formatKey};
    mpv_node values[2];
    values[0].format = MPV_FORMAT_STRING;
    values[0].u.string = protocols;
    values[1].format = MPV_FORMAT_STRING;
    values[1].u.string = formats.data();
    mpv_node_list list{2, values, keys};
    mpv_node map;
    map.format = MPV_FORMAT_NODE_MAP;
    map.u.list = &list;
    if (const int error = mpv_set_option(mpv, "demuxer-lavf-o", MPV_FORMAT_NODE, &map); error < 0)
        throw mpvError(error);
}

MpvAudioPlayer::Duration fromSeconds(double seconds) {
    return MpvAudioPlayer::Duration(std::llround(seconds * 1e6));
}

} // namespace

struct MpvAudioPlayer::Waiter {
    std::coroutine_handle<> handle;
    bool settled = false;
    std::exception_ptr error;
};

// Trivially destructible on purpose (docs/coroutines.md): the awaiting frame keeps the waiter alive in a
// named local.
struct MpvAudioPlayer::Awaitable {
    Waiter* waiter;
    bool await_ready() const noexcept { return waiter->settled; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { waiter->handle = handle; }
    void await_resume() const {
        if (waiter->error) std::rethrow_exception(waiter->error);
    }
};

MpvAudioPlayer::MpvAudioPlayer(const QString& audioOutput, QObject* parent)
    : AudioPlayer(parent), m_drainQueued(std::make_shared<std::atomic<bool>>(false)) {
    // libmpv refuses to start unless numbers are read and written the C way.
    std::setlocale(LC_NUMERIC, "C");
    m_mpv = mpv_create();
    if (!m_mpv) throw std::runtime_error("The audio library could not be started");
    try {
        for (const auto& [name, value] :
             {std::pair{"config", "no"},
              {"terminal", "no"},
              {"vid", "no"},
              {"video", "no"},
              {"audio-display", "no"},
              {"idle", "yes"},
              {"keep-open", "yes"},
              {"pause", "yes"},
              {"input-default-bindings", "no"},
              {"osc", "no"},
              {"load-scripts", "no"},
              {"ytdl", "no"},
              {"resume-playback", "no"},
              // The default buffer swallows the last few hundred ms of a file.
              {"audio-buffer", "0.05"},
              // PulseAudio's interpolated latency put a deck just unpaused 10-150 ms away from where it was
              // heard (recorded), so a start aimed by two decks' positions landed apart; asking the server
              // for its timing at each read keeps the positions within 1-2 ms of what is heard.
              {"pulse-latency-hacks", "yes"},
              // Another speed is plain resampling: no time-stretch filter, which
              // moves beats even at 1.0 (scaletempo by up to 15 ms, scaletempo2 by
              // 10 ms at 0.96), and a constant latency of a few ms at any speed.
              {"audio-pitch-correction", "no"},
              // The name the system's mixer lists the streams under.
              {"audio-client-name", "Parvolane"},
              {"title", "Parvolane"}})
            setOption(m_mpv, name, value);
        // What a file holds decides how it is opened, not its name: only FFmpeg's demuxers, without those
        // that follow playlists or references, reading local files only.
        for (const auto& [name, value] :
             {std::pair{"demuxer", "lavf"}, {"load-unsafe-playlists", "no"}, {"access-references", "no"}})
            setOption(m_mpv, name, value);
        setLavfOptions(m_mpv);
        // PulseAudio first, which PipeWire also serves: mpv's own first choice, PipeWire, makes its library
        // print its search for a configuration on the console wherever no PipeWire runs.
        setOption(m_mpv, "ao",
                  audioOutput.isEmpty() ? "pulse,pipewire,alsa" : audioOutput.toUtf8().constData());
        if (const int error = mpv_initialize(m_mpv); error < 0) throw mpvError(error);
        mpv_observe_property(m_mpv, durationId, "duration", MPV_FORMAT_DOUBLE);
        mpv_observe_property(m_mpv, eofReachedId, "eof-reached", MPV_FORMAT_FLAG);
        mpv_observe_property(m_mpv, currentAoId, "current-ao", MPV_FORMAT_STRING);
        mpv_observe_property(m_mpv, pausedForCacheId, "paused-for-cache", MPV_FORMAT_FLAG);
    } catch (...) {
        mpv_terminate_destroy(m_mpv);
        throw;
    }
    // Runs on mpv's threads: it only posts the drain to this object's thread.
    mpv_set_wakeup_callback(
        m_mpv, [](void* context) { static_cast<MpvAudioPlayer*>(context)->queueDrain(); }, this);
}

MpvAudioPlayer::~MpvAudioPlayer() {
    mpv_set_wakeup_callback(m_mpv, nullptr, nullptr);
    // Whoever still waits on this player resumes with a failure and does not touch it again.
    const auto released = failure(QStringLiteral("The player was released"));
    for (const auto& weak : m_liveWaiters) {
        if (auto waiter = weak.lock()) {
            waiter->error = released;
            settle(waiter, released);
        }
    }
    mpv_terminate_destroy(m_mpv);
}

MpvAudioPlayer::WaiterPtr MpvAudioPlayer::makeWaiter() {
    std::erase_if(m_liveWaiters, [](const auto& weak) { return weak.expired(); });
    auto waiter = std::make_shared<Waiter>();
    m_liveWaiters.push_back(waiter);
    return waiter;
}

void MpvAudioPlayer::settle(const WaiterPtr& waiter, std::exception_ptr error) {
    if (waiter->settled) return;
    waiter->settled = true;
    waiter->error = std::move(error);
    if (!waiter->handle) return; // not awaited yet: the await finds it settled
    // Resumed later on the loop, never inside the drain: the resumed code may release this player.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle = std::exchange(waiter->handle, {})] { handle.resume(); },
        Qt::QueuedConnection);
}

void MpvAudioPlayer::failLoad(const QString& message) {
    if (!m_loadWaiter) return;
    settle(std::exchange(m_loadWaiter, {}), failure(message));
    m_loadEntryId = -1;
}

void MpvAudioPlayer::failSeeks(const QString& message) {
    for (auto& seek : std::exchange(m_seekWaiters, {}))
        settle(seek.waiter, failure(message));
}

QCoro::Task<> MpvAudioPlayer::load(QString path) {
    failLoad(QStringLiteral("Loading was interrupted by another load"));
    failSeeks(QStringLiteral("Seeking was interrupted by a load"));
    m_loaded = false;
    m_currentEntryId = -1;
    m_duration.reset();
    m_heldPosition.reset();
    m_eofReached = false;
    m_audioOutputOpen = false;
    m_loadStarted = false;
    m_loadRestarted = false;
    setState(ProcessingState::loading);

    // Refused before mpv sees it: a playlist would have it open other files or addresses.
    try {
        media_guard::checkContent(path);
    } catch (...) {
        setState(ProcessingState::idle);
        throw;
    }
    // An absolute path is never taken for a URL or an option.
    const QByteArray file = QFileInfo(path).absoluteFilePath().toUtf8();
    // The click comes in as a second audio track for this file only, joined with the track into four channels
    // before any filter, so that both go through the same speed change and stay sample-aligned; the mixer in
    // applyFilters() folds them back to two.
    QByteArray options;
    if (!m_clickPath.isEmpty()) {
        const QByteArray click = QFileInfo(m_clickPath).absoluteFilePath().toUtf8();
        const QByteArray graph =
            "[aid1]aformat=channel_layouts=stereo[t];[aid2]aformat=channel_layouts=stereo[c];"
            "[t][c]join=inputs=2:channel_layout=4.0:map=0.FL-FL|0.FR-FR|1.FL-FC|1.FR-BC[ao]";
        // %n% quotes a value by its length: paths and graphs hold commas.
        options = "audio-files-append=%" + QByteArray::number(click.size()) + "%" + click +
                  ",lavfi-complex=%" + QByteArray::number(graph.size()) + "%" + graph;
    }
    const char* args[] = {"loadfile", file.constData(), "replace",
                          options.isEmpty() ? nullptr : options.constData(), nullptr};
    mpv_node result;
    if (const int error = mpv_command_ret(m_mpv, args, &result); error < 0) {
        setState(ProcessingState::idle);
        throw mpvError(error);
    }
    m_clickLoaded = !options.isEmpty();
    applyFilters();
    m_loadEntryId = -1;
    if (result.format == MPV_FORMAT_NODE_MAP) {
        for (int i = 0; i < result.u.list->num; ++i) {
            if (qstrcmp(result.u.list->keys[i], "playlist_entry_id") == 0 &&
                result.u.list->values[i].format == MPV_FORMAT_INT64)
                m_loadEntryId = result.u.list->values[i].u.int64;
        }
    }
    mpv_free_node_contents(&result);
    const auto waiter = makeWaiter();
    m_loadWaiter = waiter;
    co_await Awaitable{waiter.get()};
}

QCoro::Task<> MpvAudioPlayer::setPause(bool paused) {
    m_paused = paused;
    if (!paused) m_heldPosition.reset();
    const auto waiter = makeWaiter();
    const uint64_t replyId = m_nextReplyId++;
    int flag = paused ? 1 : 0;
    if (const int error = mpv_set_property_async(m_mpv, replyId, "pause", MPV_FORMAT_FLAG, &flag); error < 0)
        throw mpvError(error);
    m_replyWaiters.push_back({waiter, replyId});
    co_await Awaitable{waiter.get()};
}

QCoro::Task<> MpvAudioPlayer::play() {
    if (!m_paused) co_return;
    co_await setPause(false);
}

QCoro::Task<> MpvAudioPlayer::pause() {
    co_await setPause(true);
}

void MpvAudioPlayer::stop() {
    failLoad(QStringLiteral("Loading was stopped"));
    failSeeks(QStringLiteral("Seeking was stopped"));
    m_paused = true;
    int flag = 1;
    mpv_set_property_async(m_mpv, 0, "pause", MPV_FORMAT_FLAG, &flag);
    // Synchronous: mpv's stop also clears its playlist, so an asynchronous one could land after a following
    // load and remove the new file before it starts.
    const char* args[] = {"stop", nullptr};
    mpv_command(m_mpv, args);
    m_loaded = false;
    m_currentEntryId = -1;
    m_duration.reset();
    setState(ProcessingState::idle);
}

QCoro::Task<> MpvAudioPlayer::seek(Duration position) {
    if (!m_loaded) throw std::runtime_error("Cannot seek: no file is loaded");
    const QByteArray seconds = QByteArray::number(std::max<double>(0.0, position.count() / 1e6), 'f', 6);
    const char* args[] = {"seek", seconds.constData(), "absolute+exact", nullptr};
    if (m_paused) {
        // After the end of a file mpv's own flag may still say playing: a seek would then play on.
        int flag = 1;
        mpv_set_property_async(m_mpv, 0, "pause", MPV_FORMAT_FLAG, &flag);
    }
    const auto waiter = makeWaiter();
    const uint64_t replyId = m_nextReplyId++;
    if (const int error = mpv_command_async(m_mpv, replyId, args); error < 0) throw mpvError(error);
    // The reply comes when the seek is queued; it is done at the next restart of playback.
    m_seekWaiters.push_back({waiter, replyId, false});
    co_await Awaitable{waiter.get()};
    // Paused after the end of the file, mpv's clocks read about 0.2 s short of a new seek target until
    // playback resumes, so a paused seek holds its target.
    if (m_paused) m_heldPosition = std::clamp(position, Duration::zero(), m_duration.value_or(position));
}

void MpvAudioPlayer::setVolume(double volume) {
    m_volume = std::clamp(volume, 0.0, 1.0);
    // mpv's volume is cubic: its gain is (volume / 100)^3.
    double mpvVolume = 100.0 * std::cbrt(m_volume);
    mpv_set_property_async(m_mpv, 0, "volume", MPV_FORMAT_DOUBLE, &mpvVolume);
}

void MpvAudioPlayer::setSpeed(double speed) {
    const double previous = m_speed;
    m_speed = std::clamp(speed, 0.01, 100.0);
    double value = m_speed;
    mpv_set_property_async(m_mpv, 0, "speed", MPV_FORMAT_DOUBLE, &value);
    if (!m_loaded || !m_paused || m_speed == previous) return;
    // A paused deck has already rendered its first ~0.1 s at the old speed, and would play it before the new
    // one: a deck started at 0.96 landed 4-6 ms off its beat. Seeking to the same point renders it again.
    const QByteArray seconds = QByteArray::number(position().count() / 1e6, 'f', 6);
    const char* args[] = {"seek", seconds.constData(), "absolute+exact", nullptr};
    const uint64_t replyId = m_nextReplyId++;
    if (mpv_command_async(m_mpv, replyId, args) >= 0) m_seekWaiters.push_back({makeWaiter(), replyId, false});
}

void MpvAudioPlayer::setPitchKept(bool kept) {
    if (kept == m_pitchKept) return;
    m_pitchKept = kept;
    // rubberband keeps each beat where it belongs behind a constant latency that both decks share;
    // scaletempo and scaletempo2 swing beats by several ms. Its short window costs a fifth of the default's
    // CPU (a quarter of a core per deck) and keeps beats within 1.7 ms of a steady grid at 70 %
    // (bench/practice_tempo.py). With pitch correction on, mpv hands the speed to the filter.
    mpv_set_property_string(m_mpv, "audio-pitch-correction", kept ? "yes" : "no");
    applyFilters();
}

namespace {
constexpr const char* kStretch = "rubberband=window=short:pitch=speed:channels=together";

// For measuring only (bench/click_offset.sh): the track in the left channel and the click in the right.
bool clickApart() {
    static const bool apart = qEnvironmentVariableIsSet("PARVOLANE_CLICK_APART");
    return apart;
}

// For measuring only (bench/practice_cpu.sh): another time-stretch filter in place of the decks' own.
const QByteArray& stretchFilter() {
    static const QByteArray filter = qEnvironmentVariableIsSet("PARVOLANE_STRETCH_FILTER")
                                         ? qgetenv("PARVOLANE_STRETCH_FILTER")
                                         : QByteArray(kStretch);
    return filter;
}
} // namespace

void MpvAudioPlayer::applyFilters() {
    QByteArray filters;
    if (m_clickLoaded) {
        // Track in FL/FR, the clicks in FC (first, third... beat) and BC. The click's gain and weights are
        // changed by filter commands while it plays: rebuilding the chain would interrupt the sound.
        filters =
            "@click:lavfi=[asplit[a][b];[a]pan=stereo|FL=FL|FR=FR[t];[b]pan=stereo|FL=FC|FR=BC,"
            "channelsplit[e][o];[e][o]amix=inputs=2:normalize=0:weights=1 " +
            QByteArray(m_clickEveryOther ? "0" : "1") + ",volume=" + QByteArray::number(m_clickGain, 'f', 4) +
            ",pan=stereo|FL=c0|FR=c0[k];[t][k]join=inputs=2:channel_layout=4.0:map=0.FL-FL|0.FR-FR|1.FL-FC|"
            "1.FR-BC,pan=stereo|" +
            QByteArray(clickApart() ? "FL=0.5*FL+0.5*FR|FR=FC+BC" : "FL=FL+FC|FR=FR+BC") + "]";
    }
    if (m_pitchKept) {
        if (!filters.isEmpty()) filters += ',';
        filters += stretchFilter();
    }
    // Set only when it changes: a new chain restarts the audio output's filters.
    if (filters == m_filters) return;
    m_filters = filters;
    mpv_set_property_string(m_mpv, "af", filters.constData());
}

void MpvAudioPlayer::setClickMix(double gain, bool everyOther) {
    m_clickGain = std::clamp(gain, 0.0, 1.0);
    m_clickEveryOther = everyOther;
    if (!m_clickLoaded) return;
    // Sent to every filter of the mixer's graph: only the volume takes "volume" and only the amix "weights".
    const QByteArray volume = QByteArray::number(m_clickGain, 'f', 4);
    const char* setVolume[] = {"af-command", "click", "volume", volume.constData(), nullptr};
    const char* setWeights[] = {"af-command", "click", "weights", everyOther ? "1 0" : "1 1", nullptr};
    mpv_command_async(m_mpv, 0, setVolume);
    mpv_command_async(m_mpv, 0, setWeights);
}

AudioPlayer::Duration MpvAudioPlayer::position() const {
    if (!m_loaded) return Duration::zero();
    if (m_heldPosition) return *m_heldPosition;
    double seconds = 0.0;
    // audio-pts is recomputed at every read; time-pos only moves every few tens of milliseconds.
    if (mpv_get_property(m_mpv, "audio-pts", MPV_FORMAT_DOUBLE, &seconds) < 0 &&
        mpv_get_property(m_mpv, "time-pos", MPV_FORMAT_DOUBLE, &seconds) < 0)
        return Duration::zero();
    Duration result = std::max(Duration::zero(), fromSeconds(seconds));
    if (m_duration) result = std::min(result, *m_duration);
    return result;
}

std::optional<AudioPlayer::Duration> MpvAudioPlayer::duration() const {
    if (!m_loaded) return std::nullopt;
    return m_duration;
}

QCoro::Task<std::optional<AudioPlayer::Duration>> MpvAudioPlayer::probeDuration(QString path) {
    const auto player = std::make_unique<MpvAudioPlayer>(QStringLiteral("null"));
    co_await player->load(path);
    co_return player->duration();
}

void MpvAudioPlayer::queueDrain() {
    if (m_drainQueued->exchange(true)) return;
    QMetaObject::invokeMethod(this, &MpvAudioPlayer::drain, Qt::QueuedConnection);
}

void MpvAudioPlayer::drain() {
    m_drainQueued->store(false);
    for (;;) {
        const mpv_event* event = mpv_wait_event(m_mpv, 0);
        if (event->event_id == MPV_EVENT_NONE) break;
        handleEvent(*event);
    }
}

void MpvAudioPlayer::handleEvent(const mpv_event& event) {
    switch (event.event_id) {
    case MPV_EVENT_START_FILE:
        // Restarts before the new file started belong to the old one.
        if (m_loadWaiter &&
            static_cast<const mpv_event_start_file*>(event.data)->playlist_entry_id == m_loadEntryId)
            m_loadStarted = true;
        break;
    case MPV_EVENT_PLAYBACK_RESTART:
        if (m_loadWaiter && m_loadStarted) {
            m_loadRestarted = true;
            maybeFinishLoad();
        }
        for (auto it = m_seekWaiters.begin(); it != m_seekWaiters.end();) {
            if (it->replied) {
                settle(it->waiter);
                it = m_seekWaiters.erase(it);
            } else {
                ++it;
            }
        }
        break;
    case MPV_EVENT_END_FILE: {
        const auto* end = static_cast<const mpv_event_end_file*>(event.data);
        const QString message = end->reason == MPV_END_FILE_REASON_ERROR
                                    ? QString::fromUtf8(mpv_error_string(end->error))
                                    : QStringLiteral("Loading was interrupted");
        if (m_loadWaiter && end->playlist_entry_id == m_loadEntryId) {
            // No output at all is told apart: the file is not at fault, and the user can do something.
            if (end->reason == MPV_END_FILE_REASON_ERROR && end->error == MPV_ERROR_AO_INIT_FAILED) {
                settle(std::exchange(m_loadWaiter, {}), std::make_exception_ptr(NoAudioOutputError()));
                m_loadEntryId = -1;
            } else {
                failLoad(message);
            }
            failSeeks(message);
            // A playlist file may have queued entries of its own: play none of them. Synchronous, so that
            // it cannot clear the playlist after a load that follows.
            const char* args[] = {"stop", nullptr};
            mpv_command(m_mpv, args);
            setState(ProcessingState::idle);
        } else if (m_loaded && end->playlist_entry_id == m_currentEntryId) {
            if (end->reason == MPV_END_FILE_REASON_EOF) {
                setState(ProcessingState::completed);
            } else {
                failSeeks(message);
                m_loaded = false;
                m_currentEntryId = -1;
                m_duration.reset();
                setState(ProcessingState::idle);
            }
        }
        break;
    }
    case MPV_EVENT_PROPERTY_CHANGE: {
        const auto* property = static_cast<const mpv_event_property*>(event.data);
        switch (event.reply_userdata) {
        case durationId:
            if (property->format == MPV_FORMAT_DOUBLE)
                m_duration = fromSeconds(*static_cast<const double*>(property->data));
            break;
        case eofReachedId:
            m_eofReached = property->format == MPV_FORMAT_FLAG && *static_cast<const int*>(property->data);
            // A finished player is a paused one. mpv leaves its own pause flag off at the end of a file (and
            // setting it now would cut the tail still in the output), so seek() sets it before it moves.
            if (m_eofReached) m_paused = true;
            if (m_loaded && !m_loadWaiter)
                setState(m_eofReached ? ProcessingState::completed : ProcessingState::ready);
            break;
        case currentAoId:
            m_audioOutputOpen = property->format == MPV_FORMAT_STRING &&
                                **static_cast<const char* const*>(property->data) != '\0';
            maybeFinishLoad();
            break;
        case pausedForCacheId:
            m_pausedForCache =
                property->format == MPV_FORMAT_FLAG && *static_cast<const int*>(property->data);
            if (m_loaded && !m_loadWaiter && !m_eofReached)
                setState(m_pausedForCache ? ProcessingState::buffering : ProcessingState::ready);
            break;
        }
        break;
    }
    case MPV_EVENT_COMMAND_REPLY:
    case MPV_EVENT_SET_PROPERTY_REPLY: {
        if (event.reply_userdata == 0) break;
        const auto error = event.error < 0 ? std::make_exception_ptr(mpvError(event.error)) : nullptr;
        for (auto it = m_replyWaiters.begin(); it != m_replyWaiters.end(); ++it) {
            if (it->replyId == event.reply_userdata) {
                settle(it->waiter, error);
                m_replyWaiters.erase(it);
                return;
            }
        }
        for (auto it = m_seekWaiters.begin(); it != m_seekWaiters.end(); ++it) {
            if (it->replyId == event.reply_userdata) {
                if (error) {
                    settle(it->waiter, error);
                    m_seekWaiters.erase(it);
                } else {
                    it->replied = true;
                }
                return;
            }
        }
        break;
    }
    default:
        break;
    }
}

void MpvAudioPlayer::maybeFinishLoad() {
    if (!m_loadWaiter || !m_loadRestarted) return;
    if (!m_audioOutputOpen) {
        // The output may have been opened before this file started: no change is reported then.
        if (char* ao = mpv_get_property_string(m_mpv, "current-ao")) {
            m_audioOutputOpen = *ao != '\0';
            mpv_free(ao);
        }
        if (!m_audioOutputOpen) return;
    }
    double seconds = 0.0;
    if (mpv_get_property(m_mpv, "duration", MPV_FORMAT_DOUBLE, &seconds) >= 0)
        m_duration = fromSeconds(seconds);
    m_loaded = true;
    m_currentEntryId = m_loadEntryId;
    m_loadEntryId = -1;
    settle(std::exchange(m_loadWaiter, {}));
    setState(m_eofReached ? ProcessingState::completed : ProcessingState::ready);
}

void MpvAudioPlayer::setState(ProcessingState state) {
    if (state == m_state) return;
    m_state = state;
    // Emitted later on the loop: a listener may release this player.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self = QPointer(this), state] {
            if (self) emit self->processingStateChanged(state);
        },
        Qt::QueuedConnection);
}

} // namespace parvolane
