#pragma once

#include <QObject>
#include <QQmlApplicationEngine>

#include "platform/audio_file_dialog.h"

class QQuickWindow;

namespace parvolane {

class LibraryController;
class PlayerController;
class PracticeController;
class AuthController;
class CloudController;
class DisplaySettings;
class BeatCounter;

// The root of the window: the QML engine whose pages take the controllers from here, as the singletons of
// the module "Parvolane" (qml_singletons.h).
class ParvolaneApp : public QObject {
    Q_OBJECT
public:
    ParvolaneApp(LibraryController& library, PlayerController& player, PracticeController& practice,
                 AuthController& auth, CloudController& cloud, DisplaySettings& display,
                 BeatCounter& counter);
    ~ParvolaneApp() override;

    // Loads the window and shows it; throws when the pages cannot be loaded.
    void show();

    QQmlApplicationEngine& engine() { return m_engine; }
    // The window once shown, else null.
    QQuickWindow* window() const;
    // The app that made `engine`; throws std::logic_error for any other engine.
    static ParvolaneApp& of(QQmlEngine* engine);

    LibraryController& library() const { return m_library; }
    PlayerController& player() const { return m_player; }
    PracticeController& practice() const { return m_practice; }
    platform::AudioFileDialog& fileDialog() { return m_fileDialog; }
    AuthController& auth() const { return m_auth; }
    CloudController& cloud() const { return m_cloud; }
    DisplaySettings& display() const { return m_display; }
    BeatCounter& counter() const { return m_counter; }

private:
    LibraryController& m_library;
    PlayerController& m_player;
    PracticeController& m_practice;
    platform::AudioFileDialog m_fileDialog;
    AuthController& m_auth;
    CloudController& m_cloud;
    DisplaySettings& m_display;
    BeatCounter& m_counter;
    QQmlApplicationEngine m_engine;
};

} // namespace parvolane
