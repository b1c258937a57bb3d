#pragma once

#include <QVariantMap>

#include "models/track.h"

namespace parvolane {

// What a page reads of a track: the stored fields and the grid's tempo and reliability.
inline QVariantMap trackView(const Track& t) {
    const bool reliable = t.hasReliableGrid();
    return QVariantMap{
        {QStringLiteral("id"), t.id},
        {QStringLiteral("title"), t.title},
        {QStringLiteral("artist"), t.artist},
        {QStringLiteral("filePath"), t.filePath},
        {QStringLiteral("durationMs"), QVariant::fromValue<qint64>(t.durationMs)},
        {QStringLiteral("fileHash"), t.fileHash},
        {QStringLiteral("hasGrid"), bool(t.beatGrid)},
        {QStringLiteral("bpm"), t.beatGrid ? t.beatGrid->bpm : 0.0},
        {QStringLiteral("confidence"), t.beatGrid ? t.beatGrid->confidence : 0.0},
        {QStringLiteral("reliable"), reliable},
    };
}

} // namespace parvolane
