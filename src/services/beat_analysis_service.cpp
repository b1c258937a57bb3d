/*
 * Turns an audio file into a beat grid. The file's SHA-256 hex digest names a decoded WAV copy in
 * a cache folder, and analysis then runs on that WAV. A caller first gets the hash from hashFile,
 * then passes it to analyze, which calls wavPathFor before the analysis step. Every blocking step
 * runs through onWorker, so the awaiting coroutine's thread never reads, decodes or analyses. A
 * failure on the worker comes back to the awaiter as an exception.
 */
#include "services/beat_analysis_service.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtConcurrent>

#include <QCoroFuture>

#include "platform/audio_decoder.h"
#include "services/analysis_pipeline.h"

namespace parvolane {

namespace {

// Runs fn on a worker thread and hands back its value, or rethrows its failure with its own type.
template <typename F> QCoro::Task<std::invoke_result_t<F>> onWorker(F fn) {
    using T = std::invoke_result_t<F>;
    // The optional lets T be a type with no default constructor. When the call throws, value stays
    // empty and error is set.
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    Outcome outcome = co_await QtConcurrent::run([fn = std::move(fn)]() {
        Outcome result;
        try {
            result.value.emplace(fn());
        } catch (...) {
            result.error = std::current_exception();
        }
        return result;
    });
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

QString hashFileNow(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(
            QStringLiteral("Cannot open file %1: %2").arg(path, file.errorString()).toStdString());
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData(QIODevice*) reads in blocks, so memory does not grow with the file.
    if (!hash.addData(&file)) {
        throw std::runtime_error(
            QStringLiteral("Cannot read file %1: %2").arg(path, file.errorString()).toStdString());
    }
    // toHex gives 64 lowercase hex characters. Callers use this string as the cache file name and
    // as the beat-grid storage key.
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

// An empty cacheDir selects the per-user application data folder.
BeatAnalysisService::BeatAnalysisService(QString cacheDir)
    : m_cacheDir(cacheDir.isEmpty() ? defaultCacheDir() : std::move(cacheDir)) {}

QString BeatAnalysisService::defaultCacheDir() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/analysis_wav_cache");
}

QCoro::Task<QString> BeatAnalysisService::hashFile(QString path) {
    co_return co_await onWorker([path]() { return hashFileNow(path); });
}

QCoro::Task<QString> BeatAnalysisService::wavPathFor(QString path, QString fileHash) const {
    // WAV files are read in place, never converted.
    if (path.toLower().endsWith(QStringLiteral(".wav"))) co_return path;
    // With cacheDir "/c" and hash "ab12…", the target is "/c/ab12….wav". Two paths with identical
    // bytes share one copy.
    const QString target = m_cacheDir + QLatin1Char('/') + fileHash + QStringLiteral(".wav");
    co_await onWorker([dir = m_cacheDir, path, target]() {
        if (!QDir(dir).exists() && !QDir().mkpath(dir)) {
            throw std::runtime_error(QStringLiteral("Cannot create folder %1").arg(dir).toStdString());
        }
        // An existing decoded copy is used as it is.
        if (!QFile::exists(target)) decodeToWav(path, target);
        // The value is discarded. It exists only because onWorker stores its result in a
        // std::optional, which cannot hold void.
        return true;
    });
    co_return target;
}

QCoro::Task<BeatGridPtr> BeatAnalysisService::analyze(QString path, QString fileHash) const {
    const QString wavPath = co_await wavPathFor(std::move(path), std::move(fileHash));
    co_return co_await onWorker([wavPath]() { return analysis::analyzeWavFile(wavPath); });
}

} // namespace parvolane
