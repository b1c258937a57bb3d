#pragma once

#include <memory>
#include <unordered_map>

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QObject>

#include "models/shown_tempo.h"
#include "models/track.h"

namespace parvolane {

class StorageService;
class PlaylistModel;

// How the window shows counts and tempos: the counts of a phrase, and whether a tempo reads as a drummer
// counts it (and in which range). Kept in the settings store; the grids stay as analysed.
class DisplaySettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(int countsPerPhrase READ countsPerPhrase NOTIFY changed)
    Q_PROPERTY(bool countedTempoShown READ countedTempoShown NOTIFY changed)
    Q_PROPERTY(int tempoLow READ tempoLow NOTIFY changed)
    Q_PROPERTY(int tempoHigh READ tempoHigh NOTIFY changed)
public:
    // The rows show their tempo through these settings from now on.
    DisplaySettings(StorageService& storage, PlaylistModel& rows, QObject* parent = nullptr);
    ~DisplaySettings() override;

    int countsPerPhrase() const { return m_countsPerPhrase; }
    bool countedTempoShown() const { return m_shown; }
    int tempoLow() const { return static_cast<int>(m_range.low); }
    int tempoHigh() const { return static_cast<int>(m_range.high); }

    // The factor a grid's tempo is shown and counted at: 1 while tempos are shown as analysed.
    double tempoFactor(const BeatGridPtr& grid) const;
    // The tempo a page shows for the track; 0 without a grid.
    double shownBpm(const Track& track) const;

    // Each throws with a text for the user on a value it does not take, and keeps the one before.
    QCoro::Task<> setCountsPerPhrase(int counts);
    QCoro::Task<> setCountedTempo(bool shown, int low, int high);

    // For the pages: each resolves to "" on success or the failure's text.
    Q_INVOKABLE QCoro::QmlTask trySetCountsPerPhrase(int counts);
    Q_INVOKABLE QCoro::QmlTask trySetCountedTempo(bool shown, int low, int high);

signals:
    void changed();

private:
    void refresh();

    StorageService& m_storage;
    PlaylistModel& m_rows;
    int m_countsPerPhrase = 8;
    bool m_shown = false;
    TempoRange m_range;
    // Each grid's factor for the current range; a grid is immutable, so its address names it while it lives.
    struct Cached {
        std::weak_ptr<const BeatGrid> grid;
        double factor;
    };
    mutable std::unordered_map<const BeatGrid*, Cached> m_factors;
};

} // namespace parvolane
