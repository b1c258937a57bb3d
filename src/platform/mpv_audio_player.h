#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include "platform/audio_player.h"

struct mpv_handle;
struct mpv_event;

namespace parvolane {

// One deck over libmpv: audio only, no window, no terminal, no user configuration.
// mpv's events reach the Qt loop through its wakeup callback and are handled on the thread that made the
// player; no mpv call is made from any other thread.
class MpvAudioPlayer : public AudioPlayer {
    Q_OBJECT
public:
    // audioOutput: mpv's audio output name ("null" plays in real time to nowhere, for tests and servers);
    // empty for the system's default. Throws std::runtime_error when libmpv cannot be started.
    explicit MpvAudioPlayer(const QString& audioOutput = {}, QObject* parent = nullptr);
    ~MpvAudioPlayer() override;

    // Loading keeps the play/pause request: a player that was told to play starts the new file at once.
    // A newer load, or stop(), fails the waiting one.
    QCoro::Task<> load(QString path) override;
    QCoro::Task<> play() override;
    QCoro::Task<> pause() override;
    // Unloads the file: the length is gone and the state is idle; the player stays paused.
    void stop() override;
    QCoro::Task<> seek(Duration position) override;
    void setVolume(double volume) override;
    void setSpeed(double speed) override;
    void setPitchKept(bool kept) override;
    void setClickTrack(QString path) override { m_clickPath = std::move(path); }
    void setClickMix(double gain, bool everyOther) override;

    // mpv's audio clock, read afresh.
    Duration position() const override;
    std::optional<Duration> duration() const override;
    double speed() const override { return m_speed; }
    double volume() const override { return m_volume; }
    ProcessingState processingState() const override { return m_state; }

    // Opens the file in a short-lived silent instance and reads its length (none when mpv reports none).
    // Throws std::runtime_error with mpv's description when the file cannot be opened.
    static QCoro::Task<std::optional<Duration>> probeDuration(QString path);

private:
    // A coroutine waiting on mpv; settled from the event drain, resumed later on the loop.
    struct Waiter;
    struct Awaitable;
    using WaiterPtr = std::shared_ptr<Waiter>;
    struct SeekWaiter {
        WaiterPtr waiter;
        uint64_t replyId = 0;
        bool replied = false;
    };
    struct ReplyWaiter {
        WaiterPtr waiter;
        uint64_t replyId = 0;
    };

    WaiterPtr makeWaiter();
    void settle(const WaiterPtr& waiter, std::exception_ptr error = {});
    void failLoad(const QString& message);
    void failSeeks(const QString& message);
    QCoro::Task<> setPause(bool paused);

    void queueDrain();
    void drain();
    void handleEvent(const mpv_event& event);
    void maybeFinishLoad();
    void setState(ProcessingState state);
    // The audio filters for the loaded file: the click's mixer when it has a click, then the tempo filter.
    void applyFilters();

    mpv_handle* m_mpv = nullptr;
    ProcessingState m_state = ProcessingState::idle;
    double m_speed = 1.0;
    bool m_pitchKept = false;
    QString m_clickPath;        // mixed into the next file loaded
    bool m_clickLoaded = false; // the file loaded has its click as a second audio track
    double m_clickGain = 0.0;
    bool m_clickEveryOther = false;
    QByteArray m_filters; // the "af" last set
    double m_volume = 1.0;
    bool m_paused = true;
    bool m_loaded = false;
    std::optional<Duration> m_duration;
    std::optional<Duration> m_heldPosition; // the target of a seek made while paused, until playback resumes
    bool m_eofReached = false;
    bool m_pausedForCache = false;
    bool m_audioOutputOpen = false;

    // The load in progress: mpv's playlist entry id and whether playback has restarted at zero.
    WaiterPtr m_loadWaiter;
    int64_t m_loadEntryId = -1;
    bool m_loadStarted = false;
    bool m_loadRestarted = false;
    int64_t m_currentEntryId = -1;

    std::vector<SeekWaiter> m_seekWaiters;
    std::vector<ReplyWaiter> m_replyWaiters;
    std::vector<std::weak_ptr<Waiter>> m_liveWaiters;
    uint64_t m_nextReplyId = 1;
    std::shared_ptr<std::atomic<bool>> m_drainQueued;
};

} // namespace parvolane
