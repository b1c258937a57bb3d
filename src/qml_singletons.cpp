/*
 * Hands each QML singleton to its engine: every create looks up the ParvolaneApp behind that
 * engine, takes the matching controller it already holds, and marks it as owned by C++ before
 * returning it, so the engine's garbage collector leaves it alone.
 */
#include "qml_singletons.h"

#include <QJSEngine>

#include "app.h"

namespace parvolane {

namespace {
// The controllers belong to startup; the engine must never delete them.
template <typename T> T* keptByCpp(T* object) {
    // Ownership is set on the object itself, so the mark holds for every engine it is handed to.
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}
} // namespace

// The JavaScript engine argument is unused: the QML engine alone leads to the owning app.
LibraryController* LibraryControllerSingleton::create(QQmlEngine* engine, QJSEngine*) {
    return keptByCpp(&ParvolaneApp::of(engine).library());
}

PlayerController* PlayerControllerSingleton::create(QQmlEngine* engine, QJSEngine*) {
    return keptByCpp(&ParvolaneApp::of(engine).player());
}

PracticeController* PracticeSingleton::create(QQmlEngine* engine, QJSEngine*) {
    return keptByCpp(&ParvolaneApp::of(engine).practice());
}

DisplaySettings* DisplaySettingsSingleton::create(QQmlEngine* engine, QJSEngine*) {
    return keptByCpp(&ParvolaneApp::of(engine).display());
}

BeatCounter* BeatCounterSingleton::create(QQmlEngine* engine, QJSEngine*) {
    return keptByCpp(&ParvolaneApp::of(engine).counter());
}

platform::AudioFileDialog* AudioFileDialogSingleton::create(QQmlEngine* engine, QJSEngine*) {
    return keptByCpp(&ParvolaneApp::of(engine).fileDialog());
}

AuthController* AuthControllerSingleton::create(QQmlEngine* engine, QJSEngine*) {
    return keptByCpp(&ParvolaneApp::of(engine).auth());
}

CloudController* CloudControllerSingleton::create(QQmlEngine* engine, QJSEngine*) {
    return keptByCpp(&ParvolaneApp::of(engine).cloud());
}

} // namespace parvolane
