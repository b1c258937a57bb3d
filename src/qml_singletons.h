#pragma once

#include <QObject>
#include <QQmlEngine>

#include "platform/audio_file_dialog.h"
#include "state/auth_controller.h"
#include "state/beat_counter.h"
#include "state/cloud_controller.h"
#include "state/display_settings.h"
#include "state/library_controller.h"
#include "state/player_controller.h"
#include "state/practice_controller.h"
#include "state/transfer_list_model.h"
#include "state/value_list_model.h"
#include "state/window_requests.h"
#include "widgets/beat_waveform.h"

namespace parvolane {

// The controllers as the singletons of the QML module "Parvolane". Each engine takes them from the
// ParvolaneApp that made it, so one window after another can be built over fresh controllers.

struct LibraryControllerSingleton {
    Q_GADGET
    QML_FOREIGN(parvolane::LibraryController)
    QML_NAMED_ELEMENT(LibraryController)
    QML_SINGLETON
public:
    static LibraryController* create(QQmlEngine* engine, QJSEngine*);
};

struct PlayerControllerSingleton {
    Q_GADGET
    QML_FOREIGN(parvolane::PlayerController)
    QML_NAMED_ELEMENT(PlayerController)
    QML_SINGLETON
public:
    static PlayerController* create(QQmlEngine* engine, QJSEngine*);
};

struct PracticeSingleton {
    Q_GADGET
    QML_FOREIGN(parvolane::PracticeController)
    QML_NAMED_ELEMENT(Practice)
    QML_SINGLETON
public:
    static PracticeController* create(QQmlEngine* engine, QJSEngine*);
};

struct DisplaySettingsSingleton {
    Q_GADGET
    QML_FOREIGN(parvolane::DisplaySettings)
    QML_NAMED_ELEMENT(DisplaySettings)
    QML_SINGLETON
public:
    static DisplaySettings* create(QQmlEngine* engine, QJSEngine*);
};

struct BeatCounterSingleton {
    Q_GADGET
    QML_FOREIGN(parvolane::BeatCounter)
    QML_NAMED_ELEMENT(BeatCounter)
    QML_SINGLETON
public:
    static BeatCounter* create(QQmlEngine* engine, QJSEngine*);
};

// The waveform item, made by the pages.
struct BeatWaveformType {
    Q_GADGET
    QML_FOREIGN(parvolane::BeatWaveform)
    QML_NAMED_ELEMENT(BeatWaveform)
};

struct AudioFileDialogSingleton {
    Q_GADGET
    QML_FOREIGN(parvolane::platform::AudioFileDialog)
    QML_NAMED_ELEMENT(AudioFileDialog)
    QML_SINGLETON
public:
    static platform::AudioFileDialog* create(QQmlEngine* engine, QJSEngine*);
};

struct AuthControllerSingleton {
    Q_GADGET
    QML_FOREIGN(parvolane::AuthController)
    QML_NAMED_ELEMENT(AuthController)
    QML_SINGLETON
public:
    static AuthController* create(QQmlEngine* engine, QJSEngine*);
};

struct CloudControllerSingleton {
    Q_GADGET
    QML_FOREIGN(parvolane::CloudController)
    QML_NAMED_ELEMENT(CloudController)
    QML_SINGLETON
public:
    static CloudController* create(QQmlEngine* engine, QJSEngine*);
};

// Made afresh for each engine, which owns it: it holds no state of its own.
struct WindowRequestsSingleton {
    Q_GADGET
    QML_FOREIGN(parvolane::WindowRequests)
    QML_NAMED_ELEMENT(WindowRequests)
    QML_SINGLETON
public:
    static WindowRequests* create(QQmlEngine*, QJSEngine*) { return new WindowRequests; }
};

// The list models the controllers hand the pages, known by type (and their Qt bases) so that qmllint
// checks the pages that read them.
struct AbstractItemModelType {
    Q_GADGET
    QML_FOREIGN(QAbstractItemModel)
    QML_ANONYMOUS
};

struct AbstractListModelType {
    Q_GADGET
    QML_FOREIGN(QAbstractListModel)
    QML_ANONYMOUS
};

struct PlaylistModelType {
    Q_GADGET
    QML_FOREIGN(parvolane::PlaylistModel)
    QML_ANONYMOUS
};

struct ValueListModelType {
    Q_GADGET
    QML_FOREIGN(parvolane::ValueListModel)
    QML_ANONYMOUS
};

struct TransferListModelType {
    Q_GADGET
    QML_FOREIGN(parvolane::TransferListModel)
    QML_ANONYMOUS
};

} // namespace parvolane
