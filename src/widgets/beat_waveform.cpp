/*
 * Draws a track's beat grid as a scene-graph item: the onset envelope as a mirrored waveform, beat
 * ticks in two sizes, a shaded loop span, a transition-beat bar and a moving position line.
 * Setters store a value and set one of two dirty flags. updatePaintNode rebuilds the costly shape
 * (waveform, ticks) only after the grid, duration, size or a colour changes, and the marks (loop,
 * transition) after they move. On every call it only moves the position transform. xAt and msAt
 * map between time and x; beatNear and beatFrom snap times to the grid's beats.
 */
#include "widgets/beat_waveform.h"

#include <algorithm>
#include <cmath>

#include <QSGFlatColorMaterial>
#include <QSGGeometryNode>
#include <QSGSimpleRectNode>
#include <QSGTransformNode>

#include "state/beat_counter.h"

namespace parvolane {

namespace {

// The node owns its empty Point2D geometry and its flat-colour material, so deleting the node
// frees both.
QSGGeometryNode* colouredNode(QSGGeometry::DrawingMode mode) {
    auto* node = new QSGGeometryNode;
    auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_Point2D(), 0);
    geometry->setDrawingMode(mode);
    node->setGeometry(geometry);
    node->setFlag(QSGNode::OwnsGeometry);
    node->setMaterial(new QSGFlatColorMaterial);
    node->setFlag(QSGNode::OwnsMaterial);
    return node;
}

void setColour(QSGGeometryNode* node, const QColor& colour) {
    // The cast relies on the material having been made by colouredNode. DirtyMaterial makes the
    // renderer pick up the new colour.
    static_cast<QSGFlatColorMaterial*>(node->material())->setColor(colour);
    node->markDirty(QSGNode::DirtyMaterial);
}

// The nodes in drawing order, kept so that each update finds its own.
struct WaveformNode : QSGNode {
    QSGSimpleRectNode* loop = new QSGSimpleRectNode;
    QSGGeometryNode* wave = colouredNode(QSGGeometry::DrawTriangleStrip);
    QSGGeometryNode* beats = colouredNode(QSGGeometry::DrawTriangles);
    QSGGeometryNode* strongBeats = colouredNode(QSGGeometry::DrawTriangles);
    QSGSimpleRectNode* transitionBeat = new QSGSimpleRectNode;
    QSGTransformNode* position = new QSGTransformNode;
    QSGSimpleRectNode* positionLine = new QSGSimpleRectNode;

    // The append order is the drawing order: the loop shade lowest and the position transform
    // last, on top.
    WaveformNode() {
        for (QSGNode* child :
             std::initializer_list<QSGNode*>{loop, wave, beats, strongBeats, transitionBeat, position})
            appendChildNode(child);
        // The line hangs under the transform, so moving it each frame only changes a matrix.
        position->appendChildNode(positionLine);
    }
};

// Two triangles per mark.
void fillMarks(QSGGeometryNode* node, const std::vector<QRectF>& marks) {
    QSGGeometry* geometry = node->geometry();
    // allocate sets the vertex count to exactly six per mark, so an empty list leaves nothing
    // drawn.
    geometry->allocate(static_cast<int>(marks.size() * 6));
    QSGGeometry::Point2D* v = geometry->vertexDataAsPoint2D();
    for (const QRectF& r : marks) {
        const float l = float(r.left()), t = float(r.top()), rr = float(r.right()), b = float(r.bottom());
        // The vertex order is top-left, top-right, bottom-left, then top-right, bottom-right,
        // bottom-left: two triangles covering the rectangle.
        v[0].set(l, t), v[1].set(rr, t), v[2].set(l, b);
        v[3].set(rr, t), v[4].set(rr, b), v[5].set(l, b);
        v += 6;
    }
    node->markDirty(QSGNode::DirtyGeometry);
}

} // namespace

BeatWaveform::BeatWaveform(QQuickItem* parent) : QQuickItem(parent) {
    // Without this flag Qt Quick never calls updatePaintNode.
    setFlag(ItemHasContents);
}

void BeatWaveform::setCounter(BeatCounter* counter) {
    if (counter == m_counter) return;
    // Drops every connection from the old counter to this item, so its gridChanged no longer
    // reaches setGrid.
    if (m_counter) disconnect(m_counter, nullptr, this, nullptr);
    m_counter = counter;
    if (m_counter) {
        connect(m_counter, &BeatCounter::gridChanged, this, [this] { setGrid(m_counter->grid()); });
        setGrid(m_counter->grid());
    } else {
        setGrid(nullptr);
    }
    emit counterChanged();
}

void BeatWaveform::setGrid(BeatGridPtr grid) {
    // The same grid pointer again changes nothing and costs no rebuild.
    if (grid == m_grid) return;
    m_grid = std::move(grid);
    shapeChanged();
}

void BeatWaveform::setDurationMs(double ms) {
    if (ms == m_durationMs) return;
    m_durationMs = ms;
    shapeChanged();
    emit durationMsChanged();
}

void BeatWaveform::setPositionMs(double ms) {
    if (ms == m_positionMs) return;
    // Only a repaint is requested, with no dirty flag, because updatePaintNode moves the position
    // line on every call.
    m_positionMs = ms;
    update();
    emit positionMsChanged();
}

void BeatWaveform::setHasLoop(bool on) {
    if (on == m_hasLoop) return;
    m_hasLoop = on;
    m_marksDirty = true;
    update();
    emit loopChanged();
}

void BeatWaveform::setLoopStartMs(double ms) {
    if (ms == m_loopStartMs) return;
    m_loopStartMs = ms;
    m_marksDirty = true;
    update();
    emit loopChanged();
}

void BeatWaveform::setLoopEndMs(double ms) {
    if (ms == m_loopEndMs) return;
    m_loopEndMs = ms;
    m_marksDirty = true;
    update();
    emit loopChanged();
}

void BeatWaveform::setTransitionBeatMs(double ms) {
    if (ms == m_transitionBeatMs) return;
    // A negative time hides the transition bar in updatePaintNode.
    m_transitionBeatMs = ms;
    m_marksDirty = true;
    update();
    emit loopChanged();
}

void BeatWaveform::setWaveColor(const QColor& c) {
    // The colour setters do not compare against the old value; each call rebuilds the whole shape.
    m_waveColor = c;
    shapeChanged();
    emit colorsChanged();
}
void BeatWaveform::setBeatColor(const QColor& c) {
    m_beatColor = c;
    shapeChanged();
    emit colorsChanged();
}
void BeatWaveform::setStrongBeatColor(const QColor& c) {
    m_strongBeatColor = c;
    shapeChanged();
    emit colorsChanged();
}
void BeatWaveform::setAccentColor(const QColor& c) {
    m_accentColor = c;
    shapeChanged();
    emit colorsChanged();
}

void BeatWaveform::shapeChanged() {
    m_shapeDirty = true;
    // The marks are rebuilt with the shape because their x positions depend on width and duration
    // through xAt.
    m_marksDirty = true;
    update();
}

void BeatWaveform::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // A move alone changes nothing drawn; only width and height feed the geometry.
    if (newGeometry.size() != oldGeometry.size()) shapeChanged();
}

double BeatWaveform::xAt(double ms) const {
    // Example: a duration of 200000 ms and a width of 400 put 50000 ms at x 100. Times outside the
    // track clamp to the edges, and with no duration every time maps to 0.
    return m_durationMs > 0.0 ? std::clamp(ms / m_durationMs, 0.0, 1.0) * width() : 0.0;
}

double BeatWaveform::msAt(double x) const {
    // The inverse of xAt, clamped the same way; a zero width yields 0.
    return width() > 0.0 ? std::clamp(x / width(), 0.0, 1.0) * m_durationMs : 0.0;
}

double BeatWaveform::beatNear(double ms) const {
    if (!m_grid || m_grid->beatTimes.empty()) return -1.0;
    const auto& beats = m_grid->beatTimes;
    const double t = ms / 1000.0;
    // lower_bound needs beatTimes ascending, in seconds. Example: beats 1.0 and 1.5 with t = 1.2:
    // after points at 1.5, and 0.2 < 0.3 steps back to 1.0, giving 1000. Equal distances go to the
    // later beat, and past the last beat returns the last.
    auto after = std::lower_bound(beats.begin(), beats.end(), t);
    if (after == beats.end()) return beats.back() * 1000.0;
    if (after != beats.begin() && t - *(after - 1) < *after - t) --after;
    return *after * 1000.0;
}

double BeatWaveform::beatFrom(double ms, int steps) const {
    if (!m_grid || m_grid->beatTimes.empty()) return -1.0;
    // A hair of slack: the position reported just after a seek to a beat may read a little before it.
    const int at = m_grid->beatIndexAtOrBefore(ms / 1000.0 + 0.005);
    const int last = static_cast<int>(m_grid->beatTimes.size()) - 1;
    // With no beat at or before ms and a forward step, counting starts from -1, so one step lands
    // on the first beat. The result is clamped to the first and last beats; -1 means no beats.
    const int target = std::clamp((at < 0 && steps > 0 ? -1 : at) + steps, 0, last);
    return m_grid->beatTimes[static_cast<std::size_t>(target)] * 1000.0;
}

QSGNode* BeatWaveform::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* root = static_cast<WaveformNode*>(old);
    if (!root) {
        root = new WaveformNode;
        // A new root has empty geometry, so both parts are built whatever the flags said.
        m_shapeDirty = m_marksDirty = true;
    }
    const double w = width();
    const double h = height();
    if (m_shapeDirty) {
        m_shapeDirty = false;
        ++m_rebuilds;
        // The envelope mirrored about the middle, each pixel column the loudest hop under it.
        const int columns = std::max(0, int(std::floor(w)));
        const auto& envelope = m_grid ? m_grid->onsetEnvelope : std::vector<double>{};
        const double hop = m_grid ? m_grid->hopSeconds : 0.0;
        QSGGeometry* wave = root->wave->geometry();
        const bool drawn = columns > 0 && !envelope.empty() && hop > 0.0 && m_durationMs > 0.0;
        wave->allocate(drawn ? columns * 2 : 0);
        if (drawn) {
            QSGGeometry::Point2D* v = wave->vertexDataAsPoint2D();
            // Example: a 180000 ms track with a 0.01 s hop across 600 columns gives 18000 hops, 30
            // per column; column c reads hops 30c to 30c+29.
            const double hopsPerColumn = m_durationMs / 1000.0 / hop / columns;
            const double middle = h / 2.0;
            for (int c = 0; c < columns; ++c) {
                const auto from = std::min(envelope.size(), std::size_t(c * hopsPerColumn));
                const auto to =
                    std::min(envelope.size(), std::max(from + 1, std::size_t((c + 1) * hopsPerColumn)));
                double peak = 0.0;
                for (std::size_t i = from; i < to; ++i)
                    peak = std::max(peak, envelope[i]);
                // The peak fills up to 90% of half the height. The 0.5 keeps a silent column as a
                // one-pixel line.
                const float reach = float(std::clamp(peak, 0.0, 1.0) * middle * 0.9 + 0.5);
                // Top and bottom vertices sit at the column's centre, so the triangle strip fills
                // the band between them.
                v[2 * c].set(float(c) + 0.5f, float(middle) - reach);
                v[2 * c + 1].set(float(c) + 0.5f, float(middle) + reach);
            }
        }
        root->wave->markDirty(QSGNode::DirtyGeometry);
        setColour(root->wave, m_waveColor);

        // Beats as ticks up from the bottom: the strong ones twice as tall and wide.
        std::vector<QRectF> weak, strong;
        if (m_grid && m_durationMs > 0.0) {
            for (std::size_t i = 0; i < m_grid->beatTimes.size(); ++i) {
                const double x = xAt(m_grid->beatTimes[i] * 1000.0);
                // A beat without a strength value counts as 0 and is drawn weak.
                const double strength = i < m_grid->beatStrength.size() ? m_grid->beatStrength[i] : 0.0;
                if (strength >= kStrongBeat)
                    strong.emplace_back(x - 1.0, h * 0.45, 2.0, h * 0.55);
                else
                    weak.emplace_back(x - 0.5, h * 0.75, 1.0, h * 0.25);
            }
        }
        fillMarks(root->beats, weak);
        fillMarks(root->strongBeats, strong);
        setColour(root->beats, m_beatColor);
        setColour(root->strongBeats, m_strongBeatColor);
        // Two pixels wide, centred on x 0 of the transform's frame. It depends on height and the
        // strong-beat colour, so it is rebuilt with the shape.
        root->positionLine->setRect(-1.0, 0.0, 2.0, h);
        root->positionLine->setColor(m_strongBeatColor);
    }
    if (m_marksDirty) {
        m_marksDirty = false;
        ++m_rebuilds;
        // A loop whose end is not after its start is hidden with an empty rectangle.
        const bool loop = m_hasLoop && m_loopEndMs > m_loopStartMs;
        const double left = xAt(m_loopStartMs);
        root->loop->setRect(loop ? QRectF(left, 0.0, xAt(m_loopEndMs) - left, h) : QRectF());
        QColor shade = m_accentColor;
        shade.setAlphaF(0.25f);
        root->loop->setColor(shade);
        // The bar shows only for a non-negative time on a track with a duration; it is 3 px wide,
        // centred on the beat.
        const bool transition = m_transitionBeatMs >= 0.0 && m_durationMs > 0.0;
        root->transitionBeat->setRect(transition ? QRectF(xAt(m_transitionBeatMs) - 1.5, 0.0, 3.0, h)
                                                 : QRectF());
        root->transitionBeat->setColor(m_accentColor);
    }
    // The one change of every frame while playing: where the line stands.
    QMatrix4x4 at;
    // xAt clamps the position, so the line never leaves the item.
    at.translate(float(xAt(m_positionMs)), 0.0f);
    root->position->setMatrix(at);
    return root;
}

} // namespace parvolane
