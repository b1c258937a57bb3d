#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>

#include <QCoroTask>
#include <QObject>
#include <QString>

namespace parvolane {

enum class ProcessingState { idle, loading, buffering, ready, completed };

// No sound output could be opened: no device, or no sound server running. The file itself may be fine.
class NoAudioOutputError : public std::runtime_error {
public:
    NoAudioOutputError()
        : std::runtime_error("No sound device was found. Connect speakers or headphones, then try again.") {}
};

// One independent audio player instance ("deck"). Lives on the UI thread; every operation is called there.
// Failures are thrown as std::runtime_error with the player's own description.
class AudioPlayer : public QObject {
    Q_OBJECT
public:
    using Duration = std::chrono::microseconds;

    explicit AudioPlayer(QObject* parent = nullptr) : QObject(parent) {}
    ~AudioPlayer() override = default;

    // Completes once the file is loaded and ready at position zero; throws if it cannot be opened.
    virtual QCoro::Task<> load(QString path) = 0;
    // Completes as soon as the player accepted the request; at once if it is already playing.
    virtual QCoro::Task<> play() = 0;
    // Completes when playback is paused; the position stays where it was.
    virtual QCoro::Task<> pause() = 0;
    // Stops at once, whatever the player was doing.
    virtual void stop() = 0;
    // Completes when the position has moved.
    virtual QCoro::Task<> seek(Duration position) = 0;
    // Linear gain 0..1, this instance only.
    virtual void setVolume(double volume) = 0;
    // 1.0 = normal; the pitch handling is the player's.
    virtual void setSpeed(double speed) = 0;
    // Keep the pitch at speeds other than 1 (time-stretching), at some cost in CPU and latency; a player
    // without it changes the pitch with the speed.
    virtual void setPitchKept(bool /*kept*/) {}
    // A click file (stereo, the file's length and sample rate) mixed in from the next load on, sample-aligned
    // with it at any speed; empty for none. A player without it plays no click.
    virtual void setClickTrack(QString /*path*/) {}
    // The click's gain 0..1, and whether only the left channel's clicks sound (every other beat); applies at
    // once.
    virtual void setClickMix(double /*gain*/, bool /*everyOther*/) {}

    // Read synchronously: the player's freshest position, never more than the reported length.
    virtual Duration position() const = 0;
    // The loaded file's length, or none while not reported.
    virtual std::optional<Duration> duration() const = 0;
    virtual double speed() const = 0;
    virtual double volume() const = 0;
    virtual ProcessingState processingState() const = 0;

signals:
    // Emitted on every change of state; completed when playback reaches the end of the file.
    // A new listener reads processingState() for the current one.
    void processingStateChanged(parvolane::ProcessingState state);
};

} // namespace parvolane
