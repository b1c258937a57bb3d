#pragma once

#include <memory>
#include <stdexcept>

#include <QString>
#include <QCoroTask>

namespace parvolane {

class ParvolaneApp;

// A failed startup step: what the program was doing, and the error that stopped it.
class StartupError : public std::runtime_error {
public:
    StartupError(QString step, const QString& error)
        : std::runtime_error((step + QStringLiteral(": ") + error).toStdString()), m_step(std::move(step)) {}
    const QString& step() const { return m_step; }

private:
    QString m_step;
};

// Every long-lived object of the program, made once by startup and kept until the process ends.
struct Application {
    Application();
    ~Application();

    std::unique_ptr<ParvolaneApp> app;
};

// Runs the startup sequence, each step awaited, and shows the window. Throws StartupError.
QCoro::Task<std::unique_ptr<Application>> startApplication();

// The program's answer to a failed start: a console line and, where a screen exists, a message box.
void reportStartupFailure(const std::exception& error);

} // namespace parvolane
