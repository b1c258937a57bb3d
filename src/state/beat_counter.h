#pragma once

#include <optional>

#include <memory>

#include <QObject>

#include "models/beat_grid.h"
#include "platform/clock.h"
#include "playback/beat_numbering.h"

namespace parvolane {

class PlayerController;
class DisplaySettings;

// The count within the phrase at the current position, for the now-playing page: counted from the shown
// track's grid (gaps and all) at the level its tempo is shown at, moved on between the engine's position
// reports by the clock so that each count changes on its beat.
class BeatCounter : public QObject {
    Q_OBJECT
    // Whether the shown track has beats enough to count.
    Q_PROPERTY(bool hasCount READ hasCount NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(int countsPerPhrase READ countsPerPhrase NOTIFY changed)
    // Goes up by one at each count reached while playing: the page flashes on it.
    Q_PROPERTY(int beatSerial READ beatSerial NOTIFY changed)
    // The shown track's tempo as the page shows it; 0 without a grid.
    Q_PROPERTY(double shownBpm READ shownBpm NOTIFY changed)
    // How fast the track's time runs against the clock's (a practice tempo); 1 by default.
    Q_PROPERTY(double playbackRate READ playbackRate WRITE setPlaybackRate NOTIFY changed)
public:
    BeatCounter(PlayerController& player, DisplaySettings& display, TimeSource& time = TimeSource::system(),
                QObject* parent = nullptr);

    bool hasCount() const { return m_count > 0; }
    int count() const { return m_count; }
    int countsPerPhrase() const;
    int beatSerial() const { return m_serial; }
    double shownBpm() const;
    double playbackRate() const { return m_rate; }
    void setPlaybackRate(double rate);

    // The shown track's grid, or null.
    const BeatGridPtr& grid() const { return m_grid; }
    // The position in seconds now, the clock's time since the last report added while playing.
    double positionSeconds() const;

signals:
    void changed();
    // Another track (or its grid) is shown.
    void gridChanged();

private:
    void onPlayerChanged();
    void update();

    PlayerController& m_player;
    DisplaySettings& m_display;
    BeatGridPtr m_grid;
    std::optional<BeatNumbering> m_numbering;
    TimeSource& m_time;
    double m_anchorSeconds = 0.0;
    TimeSource::Duration m_anchoredAt{0};
    bool m_playing = false;
    double m_rate = 1.0;
    int m_count = 0;
    int m_serial = 0;
    std::unique_ptr<TimerHandle> m_nextCount;
};

} // namespace parvolane
