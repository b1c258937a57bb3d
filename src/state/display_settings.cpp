/*
 * Holds the display choices (the counts of a phrase, and whether and in which range tempos are
 * shown as counted) loaded from and saved to StorageService. The constructor hands PlaylistModel a
 * callback to shownBpm, and the destructor takes it back. tempoFactor caches each grid's factor,
 * and any change to the tempo settings clears that cache and has the rows recompute their tempos.
 */
#include "state/display_settings.h"

#include <stdexcept>

#include "library/storage_service.h"
#include "state/playlist_model.h"
#include "state/qml_task.h"

namespace parvolane {

DisplaySettings::DisplaySettings(StorageService& storage, PlaylistModel& rows, QObject* parent)
    : QObject(parent), m_storage(storage), m_rows(rows), m_countsPerPhrase(storage.loadCountsPerPhrase()),
      m_shown(storage.loadCountedTempoShown()), m_range(storage.loadCountedTempoRange()) {
    // The rows call back into this object for each tempo they show, which is why the destructor
    // clears the callback.
    m_rows.setTempoShown([this](const Track& t) { return shownBpm(t); });
}

DisplaySettings::~DisplaySettings() {
    m_rows.setTempoShown({});
}

double DisplaySettings::tempoFactor(const BeatGridPtr& grid) const {
    if (!m_shown || !grid) return 1.0;
    auto found = m_factors.find(grid.get());
    // The address alone could belong to a new grid allocated where a freed one was, so the entry
    // counts only if its weak pointer still leads to this same grid.
    if (found != m_factors.end() && found->second.grid.lock() == grid) return found->second.factor;
    // Grids gone since are dropped now and then, so the table stays the size of the library.
    if (m_factors.size() > 64 && m_factors.size() % 64 == 0)
        std::erase_if(m_factors, [](const auto& entry) { return entry.second.grid.expired(); });
    const double factor = shownTempoFactor(*grid, m_range);
    m_factors[grid.get()] = {grid, factor};
    return factor;
}

double DisplaySettings::shownBpm(const Track& track) const {
    return track.beatGrid ? track.beatGrid->bpm * tempoFactor(track.beatGrid) : 0.0;
}

QCoro::Task<> DisplaySettings::setCountsPerPhrase(int counts) {
    if (counts != 4 && counts != 8 && counts != 16)
        throw std::invalid_argument("A phrase has 4, 8 or 16 counts, not " + std::to_string(counts));
    // Saved before the member changes, so a failed save throws and leaves the phrase length shown
    // as it was.
    co_await m_storage.saveCountsPerPhrase(counts);
    m_countsPerPhrase = counts;
    emit changed();
}

QCoro::Task<> DisplaySettings::setCountedTempo(bool shown, int low, int high) {
    const TempoRange range{double(low), double(high)};
    if (!isValidTempoRange(range))
        throw std::invalid_argument("The tempo range " + std::to_string(low) + " to " + std::to_string(high) +
                                    " BPM is not one to count in: between 20 and 400 BPM, the top at least "
                                    "one and a half times the bottom");
    co_await m_storage.saveCountedTempo(shown, range);
    m_shown = shown;
    m_range = range;
    refresh();
}

void DisplaySettings::refresh() {
    // Every cached factor depends on the shown flag and the range, so all are dropped before the
    // rows read tempos again.
    m_factors.clear();
    m_rows.refreshTempos();
    emit changed();
}

QCoro::QmlTask DisplaySettings::trySetCountsPerPhrase(int counts) {
    return toPageTask(setCountsPerPhrase(counts));
}

QCoro::QmlTask DisplaySettings::trySetCountedTempo(bool shown, int low, int high) {
    return toPageTask(setCountedTempo(shown, low, high));
}

} // namespace parvolane
