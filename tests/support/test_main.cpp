#include <clocale>

#include <QApplication>
#include <gmock/gmock.h>

// Every test program runs on a real Qt application object so that the event loop, timers and pages work.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Tests never reach the session bus of whoever runs them (their keychain, their media controls);
    // those that need a bus start a private one.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/parvolane-tests-have-no-session-bus");
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
