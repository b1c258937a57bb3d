#pragma once

#include <QCryptographicHash>
#include <QString>

#include "library/library_service.h"
#include "models/beat_grid.h"
#include "models/track.h"

namespace parvolane::test {

// A steady grid of `beats` beats at `bpm` from 0.25 s, with a flat onset envelope that covers them.
inline BeatGridPtr grid(double bpm, int beats, double confidence) {
    auto g = std::make_shared<BeatGrid>();
    g->bpm = bpm;
    g->confidence = confidence;
    for (int i = 0; i < beats; ++i) {
        g->beatTimes.push_back(0.25 + i * 60.0 / bpm);
        g->beatStrength.push_back(1.0);
    }
    g->hopSeconds = 512.0 / 48000.0;
    g->onsetEnvelope.assign(
        std::size_t((g->beatTimes.empty() ? 1.0 : g->beatTimes.back()) / g->hopSeconds) + 100, 0.1);
    return g;
}

// A library row named `name` under /music/; each name its own digest, so each keeps its own stored grid.
inline Track track(const QString& name, qint64 durationMs, BeatGridPtr beatGrid) {
    Track t;
    t.id = LibraryService::newUuidV4();
    t.filePath = QStringLiteral("/music/") + name + QStringLiteral(".wav");
    t.title = name;
    t.artist = QStringLiteral("Imported track");
    t.durationMs = durationMs;
    t.fileHash =
        QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex());
    t.beatGrid = std::move(beatGrid);
    return t;
}

} // namespace parvolane::test
