#pragma once

#include <QString>

namespace parvolane {

enum class PlaybackOrder { sequential, random };
enum class RepeatMode { off, one, all };
// Where the next track enters: at the beat whose sound best matches the outgoing one, or at its first beat.
enum class EntryPoint { bestMatch, firstBeat };

inline QString nameOf(PlaybackOrder o) {
    return o == PlaybackOrder::random ? QStringLiteral("random") : QStringLiteral("sequential");
}

inline QString nameOf(RepeatMode m) {
    switch (m) {
    case RepeatMode::one:
        return QStringLiteral("one");
    case RepeatMode::all:
        return QStringLiteral("all");
    case RepeatMode::off:
        break;
    }
    return QStringLiteral("off");
}

// Exact, case-sensitive names; anything else is the default.
inline PlaybackOrder playbackOrderFromName(const QString& name) {
    return name == QLatin1String("random") ? PlaybackOrder::random : PlaybackOrder::sequential;
}

inline RepeatMode repeatModeFromName(const QString& name) {
    if (name == QLatin1String("one")) return RepeatMode::one;
    if (name == QLatin1String("all")) return RepeatMode::all;
    return RepeatMode::off;
}

inline QString nameOf(EntryPoint e) {
    return e == EntryPoint::firstBeat ? QStringLiteral("firstBeat") : QStringLiteral("bestMatch");
}

inline EntryPoint entryPointFromName(const QString& name) {
    return name == QLatin1String("firstBeat") ? EntryPoint::firstBeat : EntryPoint::bestMatch;
}

} // namespace parvolane
