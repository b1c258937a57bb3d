#pragma once

#include <memory>

#include <QCryptographicHash>
#include <QFile>

#include "analysis/beat_analysis_service.h"
#include "library/library_service.h"
#include "library/storage_service.h"
#include "state/library_controller.h"
#include "support/await.h"
#include "support/media_files.h"
#include "support/temp_dir.h"
#include "support/user_folders_override.h"

namespace parvolane::test {

// The real library stack over store files in a temporary Documents folder.
class LibraryTest : public TempDirTest {
protected:
    UserFoldersOverride folders{path(QStringLiteral("Documents")), path(QStringLiteral("AppData"))};

    void SetUp() override { open(); }
    void TearDown() override { close(); }

    // Builds the services and controller afresh, as a new start of the program does.
    void open() {
        storage = std::make_unique<StorageService>();
        await(storage->init());
        analysis = std::make_unique<BeatAnalysisService>(path(QStringLiteral("cache")));
        service = std::make_unique<LibraryService>(*storage, *analysis);
        library = std::make_unique<LibraryController>(*service);
        await(library->init());
    }
    void close() {
        library.reset();
        service.reset();
        analysis.reset();
        storage.reset();
    }
    void restart() {
        close();
        open();
    }

    // A 2-second 120 BPM click track; `variant` changes the content, so the file hash too.
    QString clickWav(const QString& name, int variant = 0) {
        const QString file = path(name);
        writePcm16Wav(file, 2, 44100, clickTrack(2, 44100, 2.0 + variant * 0.25, 120.0));
        return file;
    }

    static QString sha256(const QString& file) {
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        return QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
    }

    QStringList titles() const {
        QStringList out;
        for (const Track& t : library->tracks())
            out << t.title;
        return out;
    }

    std::unique_ptr<StorageService> storage;
    std::unique_ptr<BeatAnalysisService> analysis;
    std::unique_ptr<LibraryService> service;
    std::unique_ptr<LibraryController> library;
};

} // namespace parvolane::test
