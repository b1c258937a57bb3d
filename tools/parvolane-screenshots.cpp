// Starts the program's objects in the order of its startup (with the decks playing to mpv's null output,
// which keeps real time on machines without a sound card), imports the given audio files through the
// playlist's controller, plays the second one and saves a picture of each page into a folder, then one of the
// practice panel with the click and count-in on, one of a removal's notice with its Undo and one of the
// smallest window: the README's screenshots. With a server, also the cloud page signed in, the login page and
// the register page.
//
//   parvolane-screenshots [--server URL] OUTPUT_FOLDER AUDIO_FILE...
//
// Run it with HOME pointed at a scratch folder (the stores go into its Documents folder) and on a display
// (docs/screenshots.sh uses Xvfb).
#include <algorithm>
#include <clocale>
#include <cstdio>

#include <QApplication>
#include <QCoroTimer>
#include <QDir>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include "account/auth_service.h"
#include "account/backend_base_url.h"
#include "account/cloud_storage_service.h"
#include "analysis/beat_analysis_service.h"
#include "app.h"
#include "library/library_service.h"
#include "library/storage_service.h"
#include "platform/clock.h"
#include "playback/audio_engine.h"
#include "startup.h"
#include "state/auth_controller.h"
#include "state/beat_counter.h"
#include "state/cloud_controller.h"
#include "state/display_settings.h"
#include "state/library_controller.h"
#include "state/player_controller.h"
#include "state/practice_controller.h"

namespace {

using namespace std::chrono_literals;

QCoro::Task<> pause(std::chrono::milliseconds span) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(span);
    co_await timer;
}

QQuickItem* findItem(QQuickItem* under, const QString& name) {
    for (QQuickItem* child : under->childItems()) {
        if (child->objectName() == name) return child;
        if (QQuickItem* found = findItem(child, name)) return found;
    }
    return nullptr;
}

bool save(QQuickWindow* window, const QString& outputFolder, const char* name) {
    const QString path = QDir(outputFolder).filePath(QString::fromLatin1(name));
    if (!window->grabWindow().save(path)) {
        std::fprintf(stderr, "Could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Opens one of the pages that go over the window and gives it, once it stands.
QCoro::Task<QQuickItem*> openPage(QQuickWindow* window, const char* file, QVariantMap properties = {}) {
    QVariant page;
    QMetaObject::invokeMethod(
        window, "openPage", Q_RETURN_ARG(QVariant, page),
        Q_ARG(QVariant, QStringLiteral("qrc:/qt/qml/Parvolane/screens/%1").arg(QLatin1String(file))),
        Q_ARG(QVariant, properties));
    co_await pause(900ms);
    co_return page.value<QQuickItem*>();
}

void type(QQuickItem* page, const char* field, const QString& text) {
    if (QQuickItem* f = findItem(page, QString::fromLatin1(field)))
        if (QQuickItem* input = findItem(f, QStringLiteral("input"))) input->setProperty("text", text);
}

// The account pages against the server at `server`: a section leader's account made from another device,
// signed in here with two tracks uploaded; then the login page and the register page with an error.
QCoro::Task<bool> accountPages(parvolane::Application& objects, QQuickWindow* window, QString server,
                               QString outputFolder) {
    using namespace parvolane;
    const QString email = QStringLiteral("section.leader@band.example");
    const QString password = QStringLiteral("drumline-2026");
    try {
        BackendBaseUrl otherUrl;
        AuthService otherDevice(otherUrl);
        co_await otherDevice.registerAccount(email, password, QUrl(server));
        co_await objects.auth->loginAsync(email, password, server);
        const QList<Track> tracks = objects.library->tracks();
        for (int i : {0, 2})
            if (i < tracks.size())
                co_await objects.cloud->uploadLocalFileAsync(tracks[i].filePath, tracks[i].title);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "The account could not be set up: %s\n", e.what());
        co_return false;
    }
    co_await openPage(window, "CloudScreen.qml");
    co_await pause(1500ms);
    if (!save(window, outputFolder, "cloud.png")) co_return false;

    QQuickItem* login = co_await openPage(window, "LoginScreen.qml");
    type(login, "emailField", email);
    type(login, "passwordField", password);
    co_await pause(300ms);
    if (!save(window, outputFolder, "login.png")) co_return false;

    QQuickItem* registration = co_await openPage(window, "RegisterScreen.qml");
    type(registration, "emailField", QStringLiteral("snare.two@band.example"));
    type(registration, "passwordField", QStringLiteral("flam"));
    type(registration, "confirmField", QStringLiteral("flam"));
    QMetaObject::invokeMethod(registration, "submit");
    co_await pause(300ms);
    co_return save(window, outputFolder, "register.png");
}

QCoro::Task<int> run(QString outputFolder, QStringList files, QString server) {
    using namespace parvolane;
    auto objects = std::make_unique<Application>();
    try {
        objects->storage = std::make_unique<StorageService>();
        co_await objects->storage->init();
        objects->analysis = std::make_unique<BeatAnalysisService>();
        objects->libraryService = std::make_unique<LibraryService>(*objects->storage, *objects->analysis);
        objects->engine = std::make_unique<AudioEngine>(AudioEngine::mpvPlayerFactory(QStringLiteral("null")),
                                                        TimeSource::system());
        objects->library = std::make_unique<LibraryController>(*objects->libraryService);
        objects->player =
            std::make_unique<PlayerController>(*objects->engine, *objects->library, *objects->storage);
        objects->practice = std::make_unique<PracticeController>(*objects->engine, *objects->storage);
        co_await objects->library->init();
        co_await objects->player->init();
        objects->backendBaseUrl = std::make_unique<BackendBaseUrl>();
        objects->authService = std::make_unique<AuthService>(*objects->backendBaseUrl);
        objects->cloudService = std::make_unique<CloudStorageService>(*objects->backendBaseUrl);
        objects->auth = std::make_unique<AuthController>(*objects->authService, *objects->storage);
        objects->cloud = std::make_unique<CloudController>(*objects->cloudService, *objects->auth);
        co_await objects->auth->init();
        objects->display = std::make_unique<DisplaySettings>(*objects->storage, *objects->library->rows());
        objects->counter = std::make_unique<BeatCounter>(*objects->player, *objects->display);
        objects->app = std::make_unique<ParvolaneApp>(*objects->library, *objects->player, *objects->practice,
                                                      *objects->auth, *objects->cloud, *objects->display,
                                                      *objects->counter);
        objects->app->show();
    } catch (const std::exception& e) {
        reportStartupFailure(e);
        co_return 1;
    }
    for (const QString& file : files) {
        try {
            co_await objects->library->addTrack(file);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Could not add %s: %s\n", qPrintable(file), e.what());
        }
    }
    QQuickWindow* window = objects->app->window();
    QQuickItem* shell = findItem(window->contentItem(), QStringLiteral("homeShell"));
    if (!shell) {
        std::fprintf(stderr, "The window has no shell\n");
        co_return 1;
    }
    // Started, not awaited: the pictures are taken while it plays.
    auto started = std::make_shared<bool>(false);
    if (objects->library->count() > 1) {
        [](parvolane::PlayerController& player, std::shared_ptr<bool> done) -> QCoro::Task<> {
            try {
                co_await player.playAtIndex(1);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Could not play: %s\n", e.what());
            }
            *done = true;
        }(*objects->player, started);
    }
    // A slow machine (or a sanitizer build) takes its time to start the deck.
    for (int waited = 0; waited < 60 && !*started; ++waited)
        co_await pause(500ms);
    co_await pause(1000ms);
    if (!*started) {
        std::fprintf(stderr, "The player has not started\n");
        co_return 1;
    }
    // Halfway through the playing track, so the position slider shows it.
    co_await objects->player->seek(std::chrono::milliseconds(objects->player->durationMs() / 2));
    // A loop of 16 counts from just before the position, so the now-playing page shows it on the waveform.
    try {
        const qint64 from = objects->player->durationMs() / 2 - 2000;
        co_await objects->practice->setLoopStartAt(from);
        co_await objects->practice->setLoopCounts(16, from);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Could not set the loop: %s\n", e.what());
    }

    const struct {
        int index;
        const char* name;
    } pages[] = {{0, "playlist.png"}, {1, "now-playing.png"}, {2, "settings.png"}};
    QDir().mkpath(outputFolder);
    for (const auto& page : pages) {
        shell->setProperty("currentIndex", page.index);
        co_await pause(700ms);
        if (!save(window, outputFolder, page.name)) co_return 1;
    }

    // The practice panel with the click and a count-in of 4 on, scrolled into view on the now-playing page.
    try {
        co_await objects->practice->setCountIn(4);
        co_await objects->practice->setClick(true, 1, 0.6);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Could not set the click: %s\n", e.what());
    }
    shell->setProperty("currentIndex", 1);
    co_await pause(700ms);
    QQuickItem* scroller = findItem(window->contentItem(), QStringLiteral("nowPlayingScroll"));
    QQuickItem* clickSwitch = findItem(window->contentItem(), QStringLiteral("clickSwitch"));
    if (scroller && clickSwitch) {
        auto* content = scroller->property("contentItem").value<QQuickItem*>();
        const double bottom = content ? content->mapFromItem(clickSwitch, QPointF(0, 0)).y() : 0.0;
        const double most = scroller->property("contentHeight").toDouble() - scroller->height();
        scroller->setProperty("contentY",
                              std::clamp(bottom + 160.0 - scroller->height(), 0.0, std::max(0.0, most)));
    }
    co_await pause(700ms);
    if (!save(window, outputFolder, "practice-panel.png")) co_return 1;
    if (scroller) scroller->setProperty("contentY", 0.0);

    // A removal's notice with its Undo: the fourth row (not the playing one) is removed by its button.
    shell->setProperty("currentIndex", 0);
    co_await pause(700ms);
    if (QQuickItem* row = findItem(window->contentItem(), QStringLiteral("row3"))) {
        if (QQuickItem* remove = findItem(row, QStringLiteral("removeButton")))
            QMetaObject::invokeMethod(remove, "clicked");
    }
    co_await pause(700ms);
    if (!save(window, outputFolder, "removal-undo.png")) co_return 1;
    if (QQuickItem* undo = findItem(window->contentItem(), QStringLiteral("noticeAction")))
        QMetaObject::invokeMethod(undo, "clicked");

    // The smallest window: the now-playing page scrolls instead of hiding its lower controls.
    const QSize size = window->size();
    window->resize(window->minimumSize());
    shell->setProperty("currentIndex", 1);
    co_await pause(900ms);
    if (!save(window, outputFolder, "small-window.png")) co_return 1;
    window->resize(size);
    shell->setProperty("currentIndex", 0);
    co_await pause(700ms);

    if (!server.isEmpty()) {
        const bool saved = co_await accountPages(*objects, window, server, outputFolder);
        if (!saved) co_return 1;
    }
    co_return 0;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Parvolane"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    QStringList args = QApplication::arguments().mid(1);
    QString server;
    if (args.size() >= 2 && args[0] == QLatin1String("--server")) {
        args.removeFirst();
        server = args.takeFirst();
    }
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: parvolane-screenshots [--server URL] OUTPUT_FOLDER AUDIO_FILE...\n");
        return 2;
    }
    const QString output = args.takeFirst();
    int status = 1;
    QTimer::singleShot(0, [&]() {
        [](QString out, QStringList files, QString backend, int& result) -> QCoro::Task<> {
            result = co_await run(out, files, backend);
            QCoreApplication::exit(result);
        }(output, args, server, status);
    });
    app.exec();
    return status;
}
