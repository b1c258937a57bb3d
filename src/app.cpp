#include "app.h"

#include <mutex>
#include <stdexcept>

#include <QCoroQml>
#include <QFontDatabase>
#include <QQuickWindow>

#include "models/cloud_track.h"
#include "models/device_session.h"
#include "state/beat_counter.h"
#include "state/enter_key.h"
#include "state/practice_controller.h"

// Generated with the module "Parvolane"; see registerTypes.
void qml_register_types_Parvolane();

namespace parvolane {

namespace {
const char* const appProperty = "parvolaneApp";

// The bundled fonts: Roboto for text, the Material icon font for the icons (widgets/Icon.qml).
void loadFonts() {
    for (const char* font : {"MaterialIcons-Regular", "Roboto-Regular", "Roboto-Medium", "Roboto-Bold"}) {
        if (QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/%1.ttf").arg(QLatin1String(font))) < 0)
            throw std::runtime_error(std::string("The bundled font ") + font + " could not be loaded");
    }
}

// Once per process. The module "Parvolane" registers itself when imported; naming its registration
// keeps that object file in the link, as the library is static.
void registerTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        volatile auto moduleRegistration = &qml_register_types_Parvolane;
        Q_UNUSED(moduleRegistration);
        loadFonts();
        QCoro::Qml::registerTypes();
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
    m_engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

ParvolaneApp& ParvolaneApp::of(QQmlEngine* engine) {
    auto* app = qobject_cast<ParvolaneApp*>(engine->property(appProperty).value<QObject*>());
    if (!app) throw std::logic_error("A QML engine without its ParvolaneApp");
    return *app;
}

ParvolaneApp::~ParvolaneApp() = default;

void ParvolaneApp::show() {
    m_engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Parvolane/Main.qml")));
    if (m_engine.rootObjects().isEmpty()) throw std::runtime_error("The window could not be loaded");
    EnterKey::install(window());
}

QQuickWindow* ParvolaneApp::window() const {
    const auto roots = m_engine.rootObjects();
    return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
}

} // namespace parvolane
