#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <QString>

#include "models/beat_grid.h"
#include "platform/audio_player.h"
#include "platform/clock.h"

namespace parvolane {

// Starts a cued incoming deck on the outgoing deck's beat: a precise timer to just before it, a spin on the
// outgoing position for the last milliseconds, then only the unpause. Ready too late, it starts the incoming
// deck as far past its entry as the outgoing deck is past its beat (the catch-up); once started, it holds the
// incoming deck in step while the fade is still quiet.
class BeatStarter {
public:
    enum class Arrival { reached, late, abandoned, rescheduled };
    // Asked before and after every wait: abandoned (a later start took over), rescheduled (paused), or none
    // to go on.
    using Interruption = std::function<std::optional<Arrival>()>;

    struct Cue {
        AudioPlayer* outgoing = nullptr;
        AudioPlayer* incoming = nullptr;
        double beat = 0.0;    // the outgoing position to start at
        double start = 0.0;   // where the incoming deck is cued
        double ratio = 1.0;   // the incoming speed
        double tempo = 1.0;   // the practice tempo both decks play at, part of ratio
        bool catchUp = false; // a late start is moved on by the outgoing phase
        double period = 0.0;  // the outgoing beat period the phase is counted in; 0 for none
        bool atOnce = false;  // start without waiting for the beat (the measurement anchor)
        bool onBeat = false;  // aimed at a beat: the start is held in step afterwards
    };
    struct Started {
        Arrival arrival = Arrival::reached;
        double incomingAt = 0.0;       // where the incoming deck started
        std::optional<double> aimedAt; // the outgoing position that start was aimed at, when it was
        double outgoingAtStart = 0.0;  // the outgoing position read right before the unpause
        bool caughtUp = false;
        TimeSource::Duration at{0}; // the clock at the unpause
    };

    explicit BeatStarter(TimeSource& time) : m_time(time) {}

    // Finds the drum onset near a beat of a file (seconds in, seconds out, none to keep the beat).
    using OnsetFinder = std::function<QCoro::Task<std::optional<double>>(QString path, double beatSeconds)>;
    // The outgoing beat and the incoming entry, each in its file.
    struct Meeting {
        QString outgoingPath;
        BeatGridPtr outgoingGrid;
        double beat = 0.0;
        QString incomingPath;
        BeatGridPtr incomingGrid;
        double start = 0.0;
    };
    // The same musical beat on both decks: both moved by their drums' phase (phaseNear) when `find` finds
    // both, else both onto their grid's line. One deck on its drum and the other on a listed beat would be no
    // better than the grid. Both grids must be reliable. Taken by reference: the caller keeps it until the
    // task ends.
    static QCoro::Task<Meeting> aimAtOnsets(const OnsetFinder& find, const Meeting& meeting);
    // How far the drums sound from `beat` and the beats a period apart around it (the median of onset minus
    // beat), so that a flam, a roll or a beat placed in a gap of the grid does not set the phase; none with
    // fewer than three onsets.
    static QCoro::Task<std::optional<double>> phaseNear(const OnsetFinder& find, const QString& path,
                                                        const BeatGrid& grid, double beat);
    // The incoming deck placed at `start`, at its speed and volume, before its start.
    static QCoro::Task<> cue(AudioPlayer& incoming, double speed, double volume, double start);

    QCoro::Task<Started> start(Cue cue, Interruption interrupted);
    // Waits until `outgoing` reaches `at`: reached on time, late, or interrupted.
    static QCoro::Task<Arrival> waitFor(TimeSource& time, const AudioPlayer& outgoing, double at,
                                        const Interruption& interrupted);

    // An unpause is heard 1-10 ms late when the cores are busy, which a drum line hears as a flam: a few
    // times after the start, both positions are read, and a short change of the incoming speed makes up the
    // difference. `stillFading` ends the checks; a change of speed is undone unless `stillOurs` says the deck
    // went to another start.
    void keepInStep(const Cue& cue, const Started& started, std::function<bool()> stillFading,
                    std::function<bool()> stillOurs);
    void stop() { m_stepTimer.reset(); }

private:
    struct StepCheck {
        AudioPlayer* incoming = nullptr;
        AudioPlayer* outgoing = nullptr;
        double incomingAt = 0.0;
        double aimedAt = 0.0;
        double ratio = 1.0;
        double tempo = 1.0;
        int round = 0;
        int realigns = 0;
        std::shared_ptr<std::function<bool()>> stillFading;
        std::shared_ptr<std::function<bool()>> stillOurs;
    };
    void scheduleStepCheck(StepCheck check);
    void checkStep(StepCheck check);
    // Seeks the incoming deck to `target`, then goes on checking.
    QCoro::Task<> realign(StepCheck check, double target);

    TimeSource& m_time;
    std::unique_ptr<TimerHandle> m_stepTimer; // owned here: nothing is left waiting when the engine goes
};

} // namespace parvolane
