/*
 * A test HTTP server on loopback that accumulates each connection's bytes in a "request" property
 * on the socket. Once the head and its Content-Length body have arrived, it records the request
 * and takes the next scripted Answer from the front of the queue. When that Answer has
 * answerAtHeaders set, it acts as soon as the head is in. Requests are recorded, and answers
 * handed out, in the order requests become ready, not the order connections open. Every answer
 * written here ends by closing the connection, whether at once or after a stall.
 */
#include "scripted_server.h"

#include <QTimer>

namespace parvolane::test {

ScriptedServer::ScriptedServer() {
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedServer::onConnection);
    // Port 0 lets the system pick a free port, which baseUrl() reports.
    if (!m_server.listen(QHostAddress::LocalHost, 0)) qFatal("The scripted server cannot listen");
}

ScriptedServer::~ScriptedServer() {
    // Entries are QPointers, so sockets already deleted are null and skipped.
    for (const auto& s : std::as_const(m_sockets))
        if (s) s->abort();
}

QUrl ScriptedServer::baseUrl() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

QByteArray ScriptedServer::response(int status, const QByteArray& body, const QByteArray& contentType) {
    // For example, response(200, "{}", "application/json") gives a 200 status line, that
    // Content-Type, Content-Length 2 and Connection: close, then "{}".
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\n";
    if (!contentType.isEmpty()) out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

void ScriptedServer::answer(int status, const QByteArray& body, const QByteArray& contentType) {
    script({response(status, body, contentType)});
}

void ScriptedServer::onConnection() {
    // Drains every pending connection, since one signal can stand for several.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // Parented to the server, so it is deleted with it.
        socket->setParent(this);
        m_sockets.append(socket);
        socket->setProperty("request", QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
    }
}

void ScriptedServer::onData(QTcpSocket* socket) {
    // Bytes keep accumulating even after an answer, so the recorder set up for answerAtHeaders can
    // copy the full body.
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    if (socket->property("answered").toBool()) return;
    const qsizetype headEnd = request.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    const QList<QByteArray> lines = request.left(headEnd).split('\n');
    qsizetype length = 0;
    for (const QByteArray& line : lines) {
        // Skips the 15 characters of "content-length:". Lines keep their '\r', which trimmed()
        // removes. Without the header the length stays 0, so the head alone counts as whole.
        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
    }
    // For example, a head ending at offset 100 with length 10 needs at least 114 bytes (100 + 4 +
    // 10).
    const bool whole = request.size() >= headEnd + 4 + length;
    const bool atHeaders = !m_script.empty() && m_script.front().answerAtHeaders;
    if (!whole && !atHeaders) return;
    socket->setProperty("answered", true);
    if (atHeaders) {
        // The rest of the body keeps arriving; record it as it comes.
        const qsizetype index = m_requests.size();
        m_requests.append(request);
        // Connected after the onData handler, so it runs after onData has stored the newest bytes,
        // and keeps this request's record current.
        connect(socket, &QTcpSocket::readyRead, this,
                [this, socket, index] { m_requests[index] = socket->property("request").toByteArray(); });
    } else {
        m_requests.append(request);
    }
    if (m_script.empty()) {
        // Past the end of the script, every request gets a 500 JSON error instead of hanging.
        socket->write(response(500, "{\"error\":\"No scripted answer\"}", "application/json"));
        socket->disconnectFromHost();
        return;
    }
    Answer answer = std::move(m_script.front());
    m_script.pop_front();
    // The answer is used up but nothing is written, and the socket stays open.
    if (answer.neverAnswer) return;
    socket->write(answer.bytes);
    // Writes the first part now and the tail after the stall, only if the socket still exists and
    // is connected.
    if (answer.stall.count() > 0) {
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(answer.stall, this, [guard, tail = answer.stalledTail] {
            if (!guard || guard->state() != QAbstractSocket::ConnectedState) return;
            guard->write(tail);
            guard->disconnectFromHost();
        });
        return;
    }
    socket->disconnectFromHost();
}

QByteArray ScriptedServer::requestLine(qsizetype i) const {
    const QByteArray& r = m_requests.at(i);
    return r.left(r.indexOf("\r\n"));
}

QByteArray ScriptedServer::header(qsizetype i, const QByteArray& name) const {
    const QByteArray& r = m_requests.at(i);
    const QList<QByteArray> lines = r.left(r.indexOf("\r\n\r\n")).split('\n');
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        // The name matches case-insensitively, and the first matching header wins.
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

QByteArray ScriptedServer::body(qsizetype i) const {
    const QByteArray& r = m_requests.at(i);
    return r.mid(r.indexOf("\r\n\r\n") + 4);
}

} // namespace parvolane::test
