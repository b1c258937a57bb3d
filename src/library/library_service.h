#pragma once

#include <functional>
#include <stdexcept>

#include <QCoroTask>
#include <QList>
#include <QString>

#include "models/track.h"

namespace parvolane {

class StorageService;
class BeatAnalysisService;

// A file that cannot be imported, in words that name it and say why ("x.mp3 is empty (0 bytes)").
class ImportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turns audio files into analysed tracks and keeps the track list in the library store.
class LibraryService {
public:
    using UuidGenerator = std::function<QString()>;
    // Measures a file's length; throws when the file cannot be opened. The default uses a short-lived player.
    using DurationProbe = std::function<QCoro::Task<std::int64_t>(QString)>;

    LibraryService(StorageService& storage, BeatAnalysisService& analysis, UuidGenerator uuid = newUuidV4,
                   DurationProbe probe = {});

    // A new track with its grid attached; not stored. Throws std::invalid_argument for a missing file,
    // ImportError for an empty one or one that holds no audio this program reads.
    // `title`, when given, names the track in place of the file's own.
    QCoro::Task<Track> importFile(QString path, QString title = {});
    // The persisted tracks in saved order, each with its stored grid when one exists.
    QList<Track> loadAll() const;
    // Analyses a track's file again and stores the grid under its hash, for a track whose stored grid was
    // lost. Null when the file is gone or no longer holds the imported content (its hash differs).
    QCoro::Task<BeatGridPtr> analyseAgain(Track track);
    // Rewrites the library store with exactly this list (the store runs overlapping rewrites one after
    // another).
    QCoro::Task<> persist(QList<Track> tracks);

    static QString titleFromPath(const QString& path);
    static QString newUuidV4();

private:
    QCoro::Task<std::int64_t> probeDuration(QString path);
    // The grid of this content from its file, stored; the decoded copy is deleted once it is.
    QCoro::Task<BeatGridPtr> analyseAndStore(QString path, QString fileHash);

    StorageService& m_storage;
    BeatAnalysisService& m_analysis;
    UuidGenerator m_uuid;
    DurationProbe m_probe;
};

} // namespace parvolane
