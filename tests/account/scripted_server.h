#pragma once

#include <chrono>
#include <deque>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace parvolane::test {

// A plain-HTTP server on a free loopback port that records each request's exact bytes and answers with
// exact scripted bytes, one scripted answer per request in order.
class ScriptedServer : public QObject {
    Q_OBJECT
public:
    struct Answer {
        QByteArray bytes;       // written once the whole request has arrived
        QByteArray stalledTail; // written only after `stall` (never when the client gave up)
        std::chrono::milliseconds stall{0};
        bool neverAnswer = false;     // keeps the connection open and silent
        bool answerAtHeaders = false; // answers as soon as the request's headers arrived
    };

    ScriptedServer();
    ~ScriptedServer() override;

    QUrl baseUrl() const;
    void script(Answer answer) { m_script.push_back(std::move(answer)); }
    // Shorthand: a complete answer with Content-Length and Connection: close.
    void answer(int status, const QByteArray& body, const QByteArray& contentType = "application/json");
    static QByteArray response(int status, const QByteArray& body, const QByteArray& contentType);

    // Every request received so far (head and body), in order.
    const QList<QByteArray>& requests() const { return m_requests; }
    QByteArray lastRequest() const { return m_requests.isEmpty() ? QByteArray() : m_requests.last(); }
    // The request line of request `i`, e.g. "GET /cloud/tracks HTTP/1.1".
    QByteArray requestLine(qsizetype i) const;
    // The value of a header of request `i`, empty when absent.
    QByteArray header(qsizetype i, const QByteArray& name) const;
    QByteArray body(qsizetype i) const;

private:
    void onConnection();
    void onData(QTcpSocket* socket);

    QTcpServer m_server;
    std::deque<Answer> m_script;
    QList<QByteArray> m_requests;
    QList<QPointer<QTcpSocket>> m_sockets;
};

} // namespace parvolane::test
