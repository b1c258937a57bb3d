#include "startup.h"

#include <cstdio>

#include <QGuiApplication>
#include <QMessageBox>

#include "app.h"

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
} // namespace

QCoro::Task<std::unique_ptr<Application>> startApplication() {
    auto objects = std::make_unique<Application>();
    objects->app = std::make_unique<ParvolaneApp>();
    objects->app->show();
    co_return objects;
}

void reportStartupFailure(const std::exception& error) {
    const QString message = QStringLiteral("Parvolane could not start. %1").arg(QString::fromUtf8(error.what()));
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
    // Without a screen (offscreen or minimal platform) nobody could close the box, so only the console speaks.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        QMessageBox::critical(nullptr, QStringLiteral("Parvolane"), message);
    }
}

} // namespace parvolane
