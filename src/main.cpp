#include <clocale>

#include <QApplication>
#include <QQuickStyle>
#include <QTimer>

#include "startup.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // libmpv refuses to start under a locale whose decimal separator is not a point.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Parvolane"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    std::unique_ptr<parvolane::Application> objects;
    // Started from the loop, so that a failure can end it with a status.
    QTimer::singleShot(0, [&objects]() {
        [](std::unique_ptr<parvolane::Application>& out) -> QCoro::Task<> {
            try {
                out = co_await parvolane::startApplication();
            } catch (const std::exception& e) {
                parvolane::reportStartupFailure(e);
                QCoreApplication::exit(1);
            }
        }(objects);
    });
    return app.exec();
}
