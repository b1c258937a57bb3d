#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QString>

#include "platform/audio_player.h"
#include "support/virtual_time.h"

namespace parvolane::test {

// An audio player on virtual time that the tests control: how long loads and seeks take, which files
// fail, when a volume change fails. Its position moves with virtual time and its speed, and it completes
// at the end of the file.
class TestPlayer final : public AudioPlayer {
    Q_OBJECT
public:
    struct Call {
        QString what; // load, play, pause, stop, seek, volume, speed
        Duration at;  // virtual time of the call
        double value = 0.0;
        QString path;
    };

    TestPlayer(VirtualTime& time, int number);

    QCoro::Task<> load(QString path) override;
    QCoro::Task<> play() override;
    QCoro::Task<> pause() override;
    void stop() override;
    QCoro::Task<> seek(Duration position) override;
    void setVolume(double volume) override;
    void setSpeed(double speed) override;
    void setPitchKept(bool kept) override { pitchKept = kept; }
    void setClickTrack(QString path) override { m_nextClick = std::move(path); }
    void setClickMix(double gain, bool everyOther) override {
        clickGain = gain;
        clickEveryOther = everyOther;
    }

    Duration position() const override;
    std::optional<Duration> duration() const override;
    double speed() const override { return m_speed; }
    double volume() const override { return m_volume; }
    ProcessingState processingState() const override { return m_state; }

    bool isPlaying() const { return m_playing; }
    // Holds the position where it is while playing, as a deck starved of audio would; false lets it go on.
    void stall(bool stalled);
    const QString& path() const { return m_path; }
    // The click file loaded with the current file, empty for none.
    const QString& clickTrack() const { return m_click; }
    double clickGain = 0.0;
    bool clickEveryOther = false;
    int number() const { return m_number; }

    // Test controls.
    std::chrono::milliseconds loadDelay{20};
    std::chrono::milliseconds seekDelay{5};
    std::set<QString> failingPaths;
    bool noOutput = false;               // every load fails as a player without a sound device does
    std::map<QString, Duration> lengths; // files not listed are 180 s long
    std::map<QString, Duration> endsAt;  // a file whose sound ends here though its reported length goes on
    int failVolumeAfter = -1;            // fail every volume change once this many more have succeeded
    std::function<void()> onPlay;        // runs when play() is called (before the player moves)
    std::vector<Call> calls;
    bool pitchKept = false;

private:
    void rebase();
    void armCompletion();
    void setState(ProcessingState state);

    VirtualTime& m_time;
    int m_number;
    QString m_path;
    QString m_nextClick;
    QString m_click;
    bool m_loaded = false;
    bool m_playing = false;
    Duration m_base{0};
    Duration m_baseTime{0};
    Duration m_length{0};
    Duration m_end{0}; // where the sound ends: the length unless cut short
    double m_speed = 1.0;
    double m_volume = 1.0;
    ProcessingState m_state = ProcessingState::idle;
    unsigned m_loads = 0;
    std::unique_ptr<TimerHandle> m_completion;
    std::optional<Duration> m_stalledAt;
};

} // namespace parvolane::test
