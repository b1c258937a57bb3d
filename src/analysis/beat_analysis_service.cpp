#include "analysis/beat_analysis_service.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QtConcurrent>

#include <QCoroFuture>

#include "analysis/analysis_pipeline.h"
#include "platform/audio_decoder.h"
#include "platform/user_folders.h"

namespace parvolane {

namespace {

// A worker's value, or its failure kept to be rethrown on the loop with its own type.
template <typename T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;

    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

// Starts fn on a worker thread. Not a coroutine itself: callers keep the future in a named local and await
// that (docs/coroutines.md).
template <typename F> QFuture<Outcome<std::invoke_result_t<F>>> startOnWorker(F fn) {
    return QtConcurrent::run([fn = std::move(fn)]() {
        Outcome<std::invoke_result_t<F>> result;
        try {
            result.value.emplace(fn());
        } catch (...) {
            result.error = std::current_exception();
        }
        return result;
    });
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
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

BeatAnalysisService::BeatAnalysisService(QString cacheDir) : m_cacheDir(std::move(cacheDir)) {}

QString BeatAnalysisService::defaultCacheDir() {
    return platform::UserFolders::appData() + QStringLiteral("/analysis_wav_cache");
}

void BeatAnalysisService::discardDecoded(const QString& fileHash) const {
    if (fileHash.isEmpty()) return;
    QFile::remove(cacheDir() + QLatin1Char('/') + fileHash + QStringLiteral(".wav"));
}

int BeatAnalysisService::clearDecodeCache() const {
    QDir dir(cacheDir());
    if (!dir.exists()) return 0;
    int removed = 0;
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        removed += dir.remove(name) ? 1 : 0;
    return removed;
}

QCoro::Task<QString> BeatAnalysisService::hashFile(QString path) {
    auto work = startOnWorker([path]() { return hashFileNow(path); });
    auto outcome = co_await work;
    co_return outcome.take();
}

QCoro::Task<QString> BeatAnalysisService::wavPathFor(QString path, QString fileHash) const {
    // WAV files are read in place, never converted.
    if (path.toLower().endsWith(QStringLiteral(".wav"))) co_return path;
    const QString dir = cacheDir();
    const QString target = dir + QLatin1Char('/') + fileHash + QStringLiteral(".wav");
    auto work = startOnWorker([dir, path, target]() {
        if (!QDir(dir).exists() && !QDir().mkpath(dir)) {
            throw std::runtime_error(QStringLiteral("Cannot create folder %1").arg(dir).toStdString());
        }
        // An existing decoded copy is used as it is: the copy is named by the content's hash, and another
        // analysis may be reading it (on Windows an open file cannot be replaced).
        if (QFile::exists(target)) return true;
        try {
            decodeToWav(path, target);
        } catch (const AudioDecodeError&) {
            // Another analysis of the same content finished its copy first.
            if (!QFile::exists(target)) throw;
        }
        return true;
    });
    auto outcome = co_await work;
    outcome.take();
    co_return target;
}

QCoro::Task<BeatGridPtr> BeatAnalysisService::analyze(QString path, QString fileHash) const {
    auto decoding = wavPathFor(std::move(path), std::move(fileHash));
    const QString wavPath = co_await decoding;
    auto work = startOnWorker([wavPath]() { return analysis::analyzeWavFile(wavPath.toStdU16String()); });
    auto outcome = co_await work;
    co_return outcome.take();
}

} // namespace parvolane
