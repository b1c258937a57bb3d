#pragma once

#include <memory>
#include <stdexcept>

#include <QCoroTask>
#include <QString>

namespace parvolane {

class ParvolaneApp;
class StorageService;
class BeatAnalysisService;
class LibraryService;
class AudioEngine;
class LibraryController;
class PlayerController;
class PracticeController;
class MediaSession;
class BackendBaseUrl;
class AuthService;
class CloudStorageService;
class AuthController;
class CloudController;
class DisplaySettings;
class BeatCounter;
namespace platform {
class MediaControls;
}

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

    std::unique_ptr<StorageService> storage;
    std::unique_ptr<BeatAnalysisService> analysis;
    std::unique_ptr<LibraryService> libraryService;
    std::unique_ptr<BackendBaseUrl> backendBaseUrl;
    std::unique_ptr<AuthService> authService;
    std::unique_ptr<CloudStorageService> cloudService;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<LibraryController> library;
    std::unique_ptr<PlayerController> player;
    std::unique_ptr<PracticeController> practice;
    std::unique_ptr<AuthController> auth;
    std::unique_ptr<CloudController> cloud;
    std::unique_ptr<DisplaySettings> display;
    std::unique_ptr<BeatCounter> counter;
    std::unique_ptr<ParvolaneApp> app;
    std::unique_ptr<platform::MediaControls> mediaControls;
    std::unique_ptr<MediaSession> mediaSession;
};

// Runs the startup sequence, each step awaited, and shows the window. Throws StartupError naming the step.
QCoro::Task<std::unique_ptr<Application>> startApplication();

// The program's answer to a failed start: a console line and, where a screen exists, a message box.
void reportStartupFailure(const std::exception& error);

} // namespace parvolane
