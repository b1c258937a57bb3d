#pragma once

#include <memory>

#include <QObject>
#include <QQmlApplicationEngine>

namespace parvolane {

// The root of the window: the QML engine with the controllers made available to every page.
class ParvolaneApp : public QObject {
    Q_OBJECT
public:
    ParvolaneApp();
    ~ParvolaneApp() override;

    // Loads the window and shows it; throws when the pages cannot be loaded.
    void show();
    QQmlApplicationEngine& engine() { return m_engine; }

private:
    QQmlApplicationEngine m_engine;
};

} // namespace parvolane
