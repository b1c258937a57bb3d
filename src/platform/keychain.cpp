#include "platform/keychain.h"

#include <chrono>

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

namespace parvolane::platform {

namespace {

const QString kService = QStringLiteral("Parvolane");
// A secret service that does not answer must not hold up the start for D-Bus's 25 seconds.
constexpr std::chrono::milliseconds kTimeout{8000};

// Starts the job and waits for it; the job deletes itself once finished. Throws Unavailable unless it
// succeeded or (when allowed) found no entry.
QCoro::Task<bool> runJob(QKeychain::Job* job, bool absentIsFine) {
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    auto finished = qCoro(job, &QKeychain::Job::finished, kTimeout);
    job->start();
    const auto done = co_await std::move(finished);
    if (!done)
        throw Keychain::Unavailable("The system keychain did not answer within " +
                                    std::to_string(kTimeout.count() / 1000) + " seconds");
    if (job->error() == QKeychain::NoError) co_return true;
    if (absentIsFine && job->error() == QKeychain::EntryNotFound) co_return false;
    throw Keychain::Unavailable("The system keychain failed: " + job->errorString().toStdString());
}

} // namespace

QCoro::Task<std::optional<QString>> Keychain::read(QString key) {
    auto* job = new QKeychain::ReadPasswordJob(kService);
    job->setKey(key);
    if (!co_await runJob(job, true)) co_return std::nullopt;
    co_return job->textData();
}

QCoro::Task<> Keychain::write(QString key, QString secret) {
    auto* job = new QKeychain::WritePasswordJob(kService);
    job->setKey(key);
    job->setTextData(secret);
    co_await runJob(job, false);
}

QCoro::Task<> Keychain::remove(QString key) {
    auto* job = new QKeychain::DeletePasswordJob(kService);
    job->setKey(key);
    co_await runJob(job, true);
}

} // namespace parvolane::platform
