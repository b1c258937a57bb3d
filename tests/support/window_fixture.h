#pragma once

#include <memory>
#include <vector>

#include <QList>
#include <QStringList>

#include "analysis/beat_analysis_service.h"
#include "library/storage_service.h"
#include "models/track.h"
#include "support/temp_dir.h"
#include "support/user_folders_override.h"
#include "support/virtual_time.h"

class QQuickWindow;

namespace parvolane {
class AudioEngine;
class BeatCounter;
class DisplaySettings;
class LibraryController;
class LibraryService;
class ParvolaneApp;
class PlayerController;
class PracticeController;
} // namespace parvolane

namespace parvolane::test {

struct AccountObjects;
class TestPlayer;

// The window over the real controllers, stores and analysis, with the engine on test players and virtual
// time; the user's folders in the test's own folder.
class WindowFixture : public TempDirTest {
protected:
    WindowFixture();
    ~WindowFixture() override;

    // Where a track named `name` keeps its file.
    QString musicFile(const QString& name) const;
    // Stores the tracks (with their grids) as a previous run would have, then starts like the program and
    // shows the window. Each track's file is made under music/ (the test players play it) unless its
    // title is listed in `absent`.
    void startWindow(QList<Track> tracks = {}, const QStringList& absent = {});

    // First made, last gone: everything below reads the folders.
    UserFoldersOverride folders{path(QStringLiteral("docs")), path(QStringLiteral("data"))};
    VirtualTime time;
    std::vector<TestPlayer*> players;
    std::unique_ptr<AudioEngine> engine;
    StorageService storage;
    BeatAnalysisService analysis{path(QStringLiteral("cache"))};
    std::unique_ptr<LibraryService> service;
    std::unique_ptr<LibraryController> library;
    std::unique_ptr<PlayerController> player;
    std::unique_ptr<PracticeController> practice;
    std::unique_ptr<AccountObjects> account;
    std::unique_ptr<DisplaySettings> display;
    std::unique_ptr<BeatCounter> counter;
    std::unique_ptr<ParvolaneApp> app;
    QQuickWindow* window = nullptr;
};

} // namespace parvolane::test
