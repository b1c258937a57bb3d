#include "startup.h"

#include <cstdio>

#include <QGuiApplication>
#include <QMessageBox>
#include <QQuickWindow>

#include "account/auth_service.h"
#include "account/backend_base_url.h"
#include "account/cloud_storage_service.h"
#include "analysis/beat_analysis_service.h"
#include "app.h"
#include "library/library_service.h"
#include "library/storage_service.h"
#include "platform/logging.h"
#include "platform/media_controls.h"
#include "playback/audio_engine.h"
#include "state/auth_controller.h"
#include "state/beat_counter.h"
#include "state/cloud_controller.h"
#include "state/display_settings.h"
#include "state/library_controller.h"
#include "state/media_session.h"
#include "state/player_controller.h"
#include "state/practice_controller.h"
#include "state/window_placement.h"

namespace parvolane {

Application::Application() = default;
Application::~Application() = default;

namespace {
// Runs one step and names it in the failure, so the user learns what could not be done.
template <typename F> auto step(const QString& name, F&& f) -> decltype(f()) {
    try {
        co_return co_await f();
    } catch (const StartupError&) {
        throw;
    } catch (const std::exception& e) {
        throw StartupError(name, QString::fromUtf8(e.what()));
    }
}
void showNotice(ParvolaneApp& app, const QString& text) {
    if (QQuickWindow* window = app.window())
        QMetaObject::invokeMethod(window, "showNotice", Q_ARG(QVariant, QVariant(text)));
}
void clearDecodeCache(const BeatAnalysisService& analysis) {
    try {
        analysis.clearDecodeCache();
    } catch (const std::exception& e) {
        qCWarning(lcAnalysis) << "The decode cache could not be cleared:" << e.what();
    }
}
// Media keys, the panel's and lock screen's player controls. Without them the program still runs, so a
// failure is a console line, not the end of the start.
void connectMediaControls(Application& a) {
    a.mediaControls = std::make_unique<platform::MediaControls>(QStringLiteral(PARVOLANE_APP_ID));
    a.mediaSession = std::make_unique<MediaSession>(*a.player, *a.mediaControls);
    if (QQuickWindow* window = a.app->window()) a.mediaSession->followWindow(window);
    QObject::connect(a.mediaControls.get(), &platform::MediaControls::raiseRequested, [app = a.app.get()] {
        if (QQuickWindow* window = app->window()) {
            window->show();
            window->raise();
            window->requestActivate();
        }
    });
    QObject::connect(a.mediaSession.get(), &MediaSession::commandFailed,
                     [app = a.app.get()](const QString& e) { showNotice(*app, e); });
    try {
        a.mediaControls->connectToDesktop();
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "The media controls could not be registered (%s); media keys and the desktop's player "
                     "controls may not work as expected.\n",
                     e.what());
        std::fflush(stderr);
    }
}
} // namespace

QCoro::Task<std::unique_ptr<Application>> startApplication() {
    auto a = std::make_unique<Application>();
    a->storage = std::make_unique<StorageService>();
    co_await step(QStringLiteral("Opening the local stores"), [&] { return a->storage->init(); });

    a->analysis = std::make_unique<BeatAnalysisService>();
    // The stores' locks are ours, so no other copy of the program decodes into the cache now.
    clearDecodeCache(*a->analysis);
    a->libraryService = std::make_unique<LibraryService>(*a->storage, *a->analysis);
    // The server is the user's own, restored by the account's init; empty until then.
    a->backendBaseUrl = std::make_unique<BackendBaseUrl>();
    a->authService = std::make_unique<AuthService>(*a->backendBaseUrl);
    a->cloudService = std::make_unique<CloudStorageService>(*a->backendBaseUrl);
    co_await step(QStringLiteral("Starting the audio engine"), [&]() -> QCoro::Task<> {
        a->engine = std::make_unique<AudioEngine>();
        co_return;
    });
    a->library = std::make_unique<LibraryController>(*a->libraryService);
    a->player = std::make_unique<PlayerController>(*a->engine, *a->library, *a->storage);
    a->practice = std::make_unique<PracticeController>(*a->engine, *a->storage);
    a->auth = std::make_unique<AuthController>(*a->authService, *a->storage);
    a->cloud = std::make_unique<CloudController>(*a->cloudService, *a->auth);
    a->display = std::make_unique<DisplaySettings>(*a->storage, *a->library->rows());
    a->counter = std::make_unique<BeatCounter>(*a->player, *a->display);

    co_await step(QStringLiteral("Loading the library"), [&] { return a->library->init(); });
    co_await step(QStringLiteral("Restoring the player"), [&] { return a->player->init(); });
    co_await step(QStringLiteral("Restoring the account"), [&] { return a->auth->init(); });

    a->app = std::make_unique<ParvolaneApp>(*a->library, *a->player, *a->practice, *a->auth, *a->cloud,
                                            *a->display, *a->counter);
    co_await step(QStringLiteral("Opening the window"), [&]() -> QCoro::Task<> {
        a->app->show();
        // Owned by the window.
        (new WindowPlacement(*a->app->window(), *a->storage))->restore();
        co_return;
    });
    connectMediaControls(*a);
    a->storage->setWriteFailureHandler(
        [app = a->app.get()](const QString& error) { showNotice(*app, error); });
    // Where the user left off is stored as the program ends, however it ends (Ctrl+Q, the window closed).
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, a->player.get(),
                     &PlayerController::saveResumePoint);
    for (const StoreRepair& repair : a->storage->repairs())
        showNotice(*a->app, repair.notice());
    // Grids lost with a damaged store come back from the files; the window does not wait for them.
    a->library->analyseMissingGrids();
    co_return a;
}

void reportStartupFailure(const std::exception& error) {
    const QString message =
        QStringLiteral("Parvolane could not start. %1").arg(QString::fromUtf8(error.what()));
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
    // Without a screen (offscreen or minimal platform) nobody could close the box, so only the console
    // speaks.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        QMessageBox::critical(nullptr, QStringLiteral("Parvolane"), message);
    }
}

} // namespace parvolane
