/*
 * Derives the count shown on the now-playing page from the engine's position reports and a clock.
 * Each report re-anchors the clock unless it trails the reckoned position by less than kReportLag.
 * Between reports, positionSeconds extrapolates from that anchor at the playback rate. After every
 * recount, update arms a one-shot timer for the moment the next count is due, so the display moves
 * on without waiting for the next report.
 */
#include "state/beat_counter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "playback/engine_snapshot.h"
#include "state/display_settings.h"
#include "state/player_controller.h"

namespace parvolane {

namespace {
// A report this little behind the clock's reckoning is the report's lag, not a seek: the count does not
// step back for it.
constexpr double kReportLag = 0.15;
// A count changes a hair after its beat, never a hair before.
constexpr int kTimerSlackMs = 1;
} // namespace

BeatCounter::BeatCounter(PlayerController& player, DisplaySettings& display, TimeSource& time,
                         QObject* parent)
    : QObject(parent), m_player(player), m_display(display), m_time(time) {
    connect(&m_player, &PlayerController::changed, this, &BeatCounter::onPlayerChanged);
    connect(&m_display, &DisplaySettings::changed, this, &BeatCounter::update);
    m_anchoredAt = m_time.now();
    // Picks up the grid, position and play state that exist when the counter is constructed.
    onPlayerChanged();
}

int BeatCounter::countsPerPhrase() const {
    return m_display.countsPerPhrase();
}

double BeatCounter::shownBpm() const {
    if (!m_grid) return 0.0;
    // For example, 120 BPM with a tempo factor of 0.5 at rate 1.25 shows 75.
    return m_grid->bpm * m_display.tempoFactor(m_grid) * m_rate;
}

void BeatCounter::setPlaybackRate(double rate) {
    // Rejects zero, negative values and NaN. The position is re-anchored first, so time already
    // played is counted at the old rate.
    if (!(rate > 0.0) || rate == m_rate) return;
    m_anchorSeconds = positionSeconds();
    m_anchoredAt = m_time.now();
    m_rate = rate;
    update();
    emit changed();
}

double BeatCounter::positionSeconds() const {
    const double since = std::chrono::duration<double>(m_time.now() - m_anchoredAt).count();
    return m_anchorSeconds + (m_playing ? since * m_rate : 0.0);
}

void BeatCounter::onPlayerChanged() {
    const auto track = m_player.shownTrack();
    BeatGridPtr grid = track ? track->beatGrid : nullptr;
    if (grid != m_grid) {
        m_grid = std::move(grid);
        m_numbering.reset();
        if (m_grid) m_numbering.emplace(*m_grid);
        emit gridChanged();
    }
    const EngineSnapshot& snapshot = m_player.snapshot();
    const double reported = std::chrono::duration<double>(snapshot.position).count();
    // Reckoned 10.00 s with a report of 9.90 s keeps the clock's anchor. A report of 9.80 s, or
    // 10.05 s (ahead of the clock), re-anchors to the report.
    const bool keepReckoning = m_playing && snapshot.isPlaying && reported <= positionSeconds() &&
                               reported > positionSeconds() - kReportLag;
    if (!keepReckoning) {
        m_anchorSeconds = reported;
        m_anchoredAt = m_time.now();
    }
    m_playing = snapshot.isPlaying;
    update();
}

void BeatCounter::update() {
    m_nextCount.reset();
    const int before = m_count;
    const int phrase = countsPerPhrase();
    const double perBeat = m_grid ? m_display.tempoFactor(m_grid) : 1.0;
    const double t = positionSeconds();
    const auto position =
        m_numbering && !m_numbering->isEmpty() ? m_numbering->positionAt(t) : std::optional<double>();
    m_count = position ? countInPhrase(*position, perBeat, phrase) : 0;
    if (position && m_playing) {
        // The serial moves only on a real change of count while playing, and never when coming
        // from "no count" (0).
        if (m_count != before && before > 0) ++m_serial;
        // The next count's time on the track, turned into the clock's.
        const double next = (std::floor(*position * perBeat + 1e-6) + 1.0) / perBeat;
        if (const auto at = m_numbering->timeAt(next)) {
            // Track time runs at m_rate against the clock, so the wait is divided by it.
            const double wait = (*at - t) / m_rate;
            const auto delay =
                std::chrono::milliseconds(std::max(0, int(std::ceil(wait * 1000.0))) + kTimerSlackMs);
            m_nextCount = m_time.startTimer(
                delay, false, [this] { update(); }, true);
        }
    }
    emit changed();
}

} // namespace parvolane
