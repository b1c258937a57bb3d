#include "app.h"

#include <mutex>
#include <stdexcept>

#include <QCoroQml>
#include <QFontDatabase>
#include <QQuickWindow>

#include "models/cloud_track.h"
#include "models/device_session.h"
#include "state/auth_controller.h"
#include "state/beat_counter.h"
#include "state/cloud_controller.h"
#include "state/display_settings.h"
#include "state/enter_key.h"
#include "state/library_controller.h"
#include "state/player_controller.h"
#include "state/practice_controller.h"
#include "widgets/beat_waveform.h"

namespace parvolane {

namespace {
const char* const appProperty = "parvolaneApp";

// The app that made the asking engine.
ParvolaneApp& appOf(QQmlEngine* engine) {
    auto* app = qobject_cast<ParvolaneApp*>(engine->property(appProperty).value<QObject*>());
    if (!app) throw std::logic_error("A QML engine without its ParvolaneApp");
    return *app;
}

// The controllers belong to startup; the engine must never delete them.
template <typename T> T* keptByCpp(T* object) {
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}

// The bundled fonts: Roboto for text, the Material icon font for the icons (widgets/Icon.qml).
void loadFonts() {
    for (const char* font : {"MaterialIcons-Regular", "Roboto-Regular", "Roboto-Medium", "Roboto-Bold"}) {
        if (QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/%1.ttf").arg(QLatin1String(font))) < 0)
            throw std::runtime_error(std::string("The bundled font ") + font + " could not be loaded");
    }
}

// Registered once per process. Each engine asks its own app for the controllers, so one window after
// another can be built over fresh controllers (the tests do).
void registerTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        loadFonts();
        QCoro::Qml::registerTypes();
        qmlRegisterSingletonType<LibraryController>(
            "Parvolane", 1, 0, "LibraryController",
            [](QQmlEngine* engine, QJSEngine*) { return keptByCpp(&appOf(engine).library()); });
        qmlRegisterSingletonType<PlayerController>(
            "Parvolane", 1, 0, "PlayerController",
            [](QQmlEngine* engine, QJSEngine*) { return keptByCpp(&appOf(engine).player()); });
        qmlRegisterSingletonType<PracticeController>(
            "Parvolane", 1, 0, "Practice",
            [](QQmlEngine* engine, QJSEngine*) { return keptByCpp(&appOf(engine).practice()); });
        qmlRegisterSingletonType<platform::AudioFileDialog>(
            "Parvolane", 1, 0, "AudioFileDialog",
            [](QQmlEngine* engine, QJSEngine*) { return keptByCpp(&appOf(engine).fileDialog()); });
        qmlRegisterSingletonType<AuthController>(
            "Parvolane", 1, 0, "AuthController",
            [](QQmlEngine* engine, QJSEngine*) { return keptByCpp(&appOf(engine).auth()); });
        qmlRegisterSingletonType<CloudController>(
            "Parvolane", 1, 0, "CloudController",
            [](QQmlEngine* engine, QJSEngine*) { return keptByCpp(&appOf(engine).cloud()); });
        qmlRegisterSingletonType<DisplaySettings>(
            "Parvolane", 1, 0, "DisplaySettings",
            [](QQmlEngine* engine, QJSEngine*) { return keptByCpp(&appOf(engine).display()); });
        qmlRegisterSingletonType<BeatCounter>(
            "Parvolane", 1, 0, "BeatCounter",
            [](QQmlEngine* engine, QJSEngine*) { return keptByCpp(&appOf(engine).counter()); });
        qmlRegisterType<BeatWaveform>("Parvolane", 1, 0, "BeatWaveform");
        qRegisterMetaType<CloudTrack>();
        qRegisterMetaType<DeviceSession>();
    });
}
} // namespace

ParvolaneApp::ParvolaneApp(LibraryController& library, PlayerController& player, PracticeController& practice,
                           AuthController& auth, CloudController& cloud, DisplaySettings& display,
                           BeatCounter& counter)
    : m_library(library), m_player(player), m_practice(practice), m_auth(auth), m_cloud(cloud),
      m_display(display), m_counter(counter) {
    // The counts move on at the tempo heard.
    const auto followTempo = [this] { m_counter.setPlaybackRate(m_practice.tempoPercent() / 100.0); };
    connect(&m_practice, &PracticeController::settingsChanged, &m_counter, followTempo);
    followTempo();
    registerTypes();
    m_engine.setProperty(appProperty, QVariant::fromValue<QObject*>(this));
}

ParvolaneApp::~ParvolaneApp() = default;

void ParvolaneApp::show() {
    m_engine.load(QUrl(QStringLiteral("qrc:/Main.qml")));
    if (m_engine.rootObjects().isEmpty()) throw std::runtime_error("The window could not be loaded");
    EnterKey::install(window());
}

QQuickWindow* ParvolaneApp::window() const {
    const auto roots = m_engine.rootObjects();
    return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
}

} // namespace parvolane
