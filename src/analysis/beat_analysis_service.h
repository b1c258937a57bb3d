#pragma once

#include <QString>

#include <QCoroTask>

#include "models/beat_grid.h"

namespace parvolane {

// Turns one audio file into its beat grid. Holds no state besides the decode-cache folder, so calls may
// interleave freely. The slow parts (hashing, decoding, reading, the numeric stages) run on a worker thread.
class BeatAnalysisService {
public:
    // cacheDir: where non-WAV files are decoded to; empty means analysis_wav_cache/ in the per-user app data
    // folder, looked up at each use.
    explicit BeatAnalysisService(QString cacheDir = {});

    // SHA-256 of the file's bytes as 64 lower-case hexadecimal digits. Throws std::runtime_error when the
    // file cannot be read.
    static QCoro::Task<QString> hashFile(QString path);

    // The beat grid of the audio file, or BeatGrid::empty() when the audio gives nothing to work with.
    // fileHash is the file's digest as given by hashFile; it names the decoded copy in the cache.
    // Throws on a missing or unreadable file, a decoder failure or a WAV file the reader rejects.
    QCoro::Task<BeatGridPtr> analyze(QString path, QString fileHash) const;

    // The decode-cache folder in use. Throws std::runtime_error when the app data folder cannot be made.
    QString cacheDir() const { return m_cacheDir.isEmpty() ? defaultCacheDir() : m_cacheDir; }

    // analysis_wav_cache/ in the per-user app data folder.
    static QString defaultCacheDir();

    // Deletes the decoded copy of this content: once its grid is stored, nothing reads it again.
    void discardDecoded(const QString& fileHash) const;
    // Deletes whatever the decode cache holds: copies and half-written files of decodes that a stop of the
    // program interrupted. Only at start, before any analysis runs. Returns how many files it deleted.
    int clearDecodeCache() const;

private:
    // The WAV file holding the audio: the file itself when it is a WAV file, else its decoded copy.
    QCoro::Task<QString> wavPathFor(QString path, QString fileHash) const;

    QString m_cacheDir;
};

} // namespace parvolane
