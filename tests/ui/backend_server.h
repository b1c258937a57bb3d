#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

namespace parvolane::test {

// A parvolane-server process over SQLite in `dataFolder`, on plain HTTP at 127.0.0.1 (port 0: a free
// one). Stopped when this goes away.
class BackendServer {
public:
    explicit BackendServer(const QString& dataFolder, quint16 port = 0);
    ~BackendServer();

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    quint16 port() const { return m_port; }
    void stop();

private:
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

// A server that takes requests and answers only when the test says, for the states in between.
class HeldResponder {
public:
    HeldResponder();

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    // Requests whose headers have arrived and that have had no answer yet.
    int waiting() const;
    // Answers the oldest waiting request with `status` and a JSON body.
    void answer(int status, const QByteArray& json);
    // Stops listening: later requests find no server.
    void close() { m_server.close(); }

private:
    QTcpServer m_server;
    QList<QTcpSocket*> m_waiting;
};

} // namespace parvolane::test
