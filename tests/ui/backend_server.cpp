#include "backend_server.h"

#include <stdexcept>

#include <csignal>

#include <sys/prctl.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>

namespace parvolane::test {

BackendServer::BackendServer(const QString& dataFolder, quint16 port)
    : m_process(std::make_unique<QProcess>()) {
    m_process->setProgram(QStringLiteral(PARVOLANE_SERVER_BIN));
    // The cheapest password hashing libsodium allows: cost is not under test here. One server serves a whole
    // test program, whose tests register more accounts from 127.0.0.1 than the hourly limit allows.
    m_process->setArguments({QStringLiteral("--data"), dataFolder, QStringLiteral("--listen"),
                             QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--argon2-passes"),
                             QStringLiteral("1"), QStringLiteral("--argon2-memory-kib"), QStringLiteral("8"),
                             QStringLiteral("--access-log"), QStringLiteral("off"),
                             QStringLiteral("--registrations-per-address"), QStringLiteral("1000")});
    m_process->setStandardErrorFile(QDir(dataFolder).filePath(QStringLiteral("server.log")));
    // The server ends with the test program, also when that one crashes.
    m_process->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process->start();
    // "listening on http://127.0.0.1:PORT"; a sanitizer build over a fresh database is slow to start.
    const QDeadlineTimer deadline(60000);
    QByteArray line;
    while (!line.contains('\n') && !deadline.hasExpired() && m_process->state() != QProcess::NotRunning) {
        m_process->waitForReadyRead(200);
        line += m_process->readAllStandardOutput();
    }
    const auto match = QRegularExpression(QStringLiteral("^listening on http://127\\.0\\.0\\.1:(\\d+)"))
                           .match(QString::fromUtf8(line));
    if (!match.hasMatch()) {
        stop();
        throw std::runtime_error("parvolane-server did not start: " + line.toStdString());
    }
    m_port = quint16(match.captured(1).toUInt());
}

BackendServer::~BackendServer() {
    stop();
}

void BackendServer::stop() {
    if (m_process->state() == QProcess::NotRunning) return;
    m_process->terminate();
    if (!m_process->waitForFinished(30000)) m_process->kill();
    m_process->waitForFinished();
}

HeldResponder::HeldResponder() {
    if (!m_server.listen(QHostAddress::LocalHost)) throw std::runtime_error("cannot listen");
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(&m_server);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // The requests here have small bodies that arrive with their headers.
                if (!socket->property("seen").toBool() && socket->peek(1 << 16).contains("\r\n\r\n")) {
                    socket->setProperty("seen", true);
                    m_waiting.append(socket);
                }
            });
        }
    });
}

int HeldResponder::waiting() const {
    return int(m_waiting.size());
}

void HeldResponder::answer(int status, const QByteArray& json) {
    if (m_waiting.isEmpty()) throw std::logic_error("no request is waiting");
    QTcpSocket* socket = m_waiting.takeFirst();
    socket->write("HTTP/1.1 " + QByteArray::number(status) +
                  " Answer\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(json.size()) + "\r\n\r\n" + json);
    socket->disconnectFromHost();
}

} // namespace parvolane::test
