/*
 * Installs a process-wide Qt message handler for the object's lifetime and records, under a mutex,
 * the warnings of one category. The handler is a plain function, so it finds the live collector
 * through a static pointer. No message is passed on to the previous handler.
 */
#pragma once

#include <utility>

#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>
#include <QtGlobal>

namespace parvolane::test {

// Collects the warnings of one logging category ("parvolane.engine") while it lives.
class LoggedWarnings {
public:
    explicit LoggedWarnings(QString category) : m_category(std::move(category)) {
        instance() = this;
        m_previous = qInstallMessageHandler(&LoggedWarnings::handle);
    }
    ~LoggedWarnings() {
        // The earlier handler is restored before the pointer the handler reads is cleared.
        qInstallMessageHandler(m_previous);
        instance() = nullptr;
    }
    QStringList messages() const {
        QMutexLocker lock(&m_mutex);
        return m_messages;
    }

private:
    static LoggedWarnings*& instance() {
        static LoggedWarnings* current = nullptr;
        return current;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        LoggedWarnings* self = instance();
        if (self && type == QtWarningMsg && context.category &&
            QLatin1String(context.category) == self->m_category) {
            QMutexLocker lock(&self->m_mutex);
            self->m_messages << message;
        }
    }

    QString m_category;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_messages;
};

} // namespace parvolane::test
