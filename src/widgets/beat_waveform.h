#pragma once

#include <QColor>
#include <QPointer>
#include <QQuickItem>

#include "models/beat_grid.h"
#include "state/beat_counter.h"

namespace parvolane {

// The shown track's onset envelope as a waveform with its beats (strong ones heavier), the loop region, the
// beat the next transition leaves on and the position. Scene-graph nodes: the waveform and the beats are
// built again only when the grid, the size or the colours change; a new position only moves one node.
class BeatWaveform : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(parvolane::BeatCounter* counter READ counter WRITE setCounter NOTIFY counterChanged)
    Q_PROPERTY(double durationMs READ durationMs WRITE setDurationMs NOTIFY durationMsChanged)
    Q_PROPERTY(double positionMs READ positionMs WRITE setPositionMs NOTIFY positionMsChanged)
    Q_PROPERTY(bool hasLoop READ hasLoop WRITE setHasLoop NOTIFY loopChanged)
    Q_PROPERTY(double loopStartMs READ loopStartMs WRITE setLoopStartMs NOTIFY loopChanged)
    Q_PROPERTY(double loopEndMs READ loopEndMs WRITE setLoopEndMs NOTIFY loopChanged)
    // The beat the next transition leaves on; negative for none.
    Q_PROPERTY(double transitionBeatMs READ transitionBeatMs WRITE setTransitionBeatMs NOTIFY loopChanged)
    Q_PROPERTY(QColor waveColor MEMBER m_waveColor WRITE setWaveColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor beatColor MEMBER m_beatColor WRITE setBeatColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor strongBeatColor MEMBER m_strongBeatColor WRITE setStrongBeatColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor accentColor MEMBER m_accentColor WRITE setAccentColor NOTIFY colorsChanged)
    // How many nodes were built again since the item was made: the tests' and benchmark's window on the cost.
    Q_PROPERTY(int rebuilds READ rebuilds CONSTANT)
public:
    // A beat this strong or stronger is drawn heavier.
    static constexpr double kStrongBeat = 0.6;

    explicit BeatWaveform(QQuickItem* parent = nullptr);

    BeatCounter* counter() const { return m_counter; }
    void setCounter(BeatCounter* counter);
    // Without a counter (the benchmark), the grid is given directly.
    void setGrid(BeatGridPtr grid);
    double durationMs() const { return m_durationMs; }
    void setDurationMs(double ms);
    double positionMs() const { return m_positionMs; }
    void setPositionMs(double ms);
    bool hasLoop() const { return m_hasLoop; }
    void setHasLoop(bool on);
    double loopStartMs() const { return m_loopStartMs; }
    void setLoopStartMs(double ms);
    double loopEndMs() const { return m_loopEndMs; }
    void setLoopEndMs(double ms);
    double transitionBeatMs() const { return m_transitionBeatMs; }
    void setTransitionBeatMs(double ms);
    void setWaveColor(const QColor& c);
    void setBeatColor(const QColor& c);
    void setStrongBeatColor(const QColor& c);
    void setAccentColor(const QColor& c);
    int rebuilds() const { return m_rebuilds; }

    // The listed beat nearest the time (ms), or -1 without beats.
    Q_INVOKABLE double beatNear(double ms) const;
    // The listed beat `steps` beats after (or before, when negative) the one at or before the time; the
    // first or last beat at the ends. -1 without beats.
    Q_INVOKABLE double beatFrom(double ms, int steps) const;
    // The time (ms) under x in the item.
    Q_INVOKABLE double msAt(double x) const;

    // Public for the benchmark, which builds the nodes without a window.
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

signals:
    void counterChanged();
    void durationMsChanged();
    void positionMsChanged();
    void loopChanged();
    void colorsChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void shapeChanged();
    double xAt(double ms) const;

    QPointer<BeatCounter> m_counter;
    BeatGridPtr m_grid;
    double m_durationMs = 0.0;
    double m_positionMs = 0.0;
    bool m_hasLoop = false;
    double m_loopStartMs = 0.0;
    double m_loopEndMs = 0.0;
    double m_transitionBeatMs = -1.0;
    QColor m_waveColor{0x80, 0x80, 0x80};
    QColor m_beatColor{0xa0, 0xa0, 0xa0};
    QColor m_strongBeatColor{0xff, 0xff, 0xff};
    QColor m_accentColor{0xe3, 0xb3, 0x41};
    bool m_shapeDirty = true;
    bool m_marksDirty = true; // the loop and the transition's beat
    int m_rebuilds = 0;
};

} // namespace parvolane
