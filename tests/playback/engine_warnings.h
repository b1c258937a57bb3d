/*
 * Installs a Qt message handler for the object's lifetime that keeps the warning-level messages of
 * the "parvolane.engine" category. The handler is a plain function, so it finds the live collector
 * through a function-local static pointer. Other messages are dropped rather than passed to the
 * previous handler, which the destructor restores.
 */
#pragma once

#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>
#include <QtGlobal>

namespace parvolane::test {

// Collects the warnings of the engine's logging category while it lives.
class EngineWarnings {
public:
    EngineWarnings() {
        instance() = this;
        m_previous = qInstallMessageHandler(&EngineWarnings::handle);
    }
    ~EngineWarnings() {
        qInstallMessageHandler(m_previous);
        instance() = nullptr;
    }
    QStringList messages() const {
        QMutexLocker lock(&m_mutex);
        return m_messages;
    }

private:
    // Holds one collector at a time; constructing a second one points the handler at the newer
    // object.
    static EngineWarnings*& instance() {
        static EngineWarnings* current = nullptr;
        return current;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        EngineWarnings* self = instance();
        if (self && type == QtWarningMsg && context.category &&
            QLatin1String(context.category) == "parvolane.engine") {
            // The handler can be called from any thread that logs, so the list is only touched
            // under the mutex.
            QMutexLocker lock(&self->m_mutex);
            self->m_messages << message;
        }
    }

    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_messages;
};

} // namespace parvolane::test
