/*
 * Opens loopback TCP connections with send and receive time-outs, writes requests byte for byte
 * and reads whatever comes back until the server closes. send builds the head from an HttpRequest
 * and always adds Connection: close, so readAnswer can read to the end of the stream instead of
 * following lengths. sendRaw, sendOnly and finish let tests write malformed or partial requests
 * and complete them later on the same socket. multipart and fileBytes build upload bodies whose
 * file bytes stay in the caller's memory.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace parvolane::server::test {

namespace {

// Returns -1 if the connection fails; otherwise the time-out bounds each single recv and send on
// the socket, not the whole exchange.
int connectTo(std::uint16_t port, int timeoutSeconds) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may write only part of the view; MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of SIGPIPE, and false means the server stopped taking bytes.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until close, error or time-out, then parses; the status stays 0 when the bytes do not
// start with HTTP/1. or contain no blank line ending the head.
HttpAnswer readAnswer(int fd) {
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        raw.append(buf, static_cast<std::size_t>(n));
    HttpAnswer answer;
    const auto end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return answer;
    // The code starts at byte 9, right after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
    answer.status = std::stoi(raw.substr(9, 3));
    std::size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        const auto next = raw.find("\r\n", line);
        const std::string header = raw.substr(line, next - line);
        const auto colon = header.find(':');
        std::string name = header.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = header.substr(colon + 1);
        // Only leading spaces are stripped; a repeated header name keeps its last value.
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        answer.headers[name] = value;
        line = next + 2;
    }
    // Everything after the first head, including any further responses read on the same
    // connection.
    answer.body = raw.substr(end + 4);
    return answer;
}

} // namespace

HttpAnswer send(std::uint16_t port, const HttpRequest& request, int timeoutSeconds) {
    const int fd = connectTo(port, timeoutSeconds);
    if (fd < 0) return {};
    std::size_t length = 0;
    for (auto piece : request.body)
        length += piece.size();
    std::string head =
        request.method + " " + request.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : request.headers)
        head += name + ": " + value + "\r\n";
    // An empty POST still gets "Content-Length: 0", while a GET without a body gets no length at
    // all.
    if (request.contentLength && (length > 0 || request.method == "POST"))
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "\r\n";
    bool sent = sendAll(fd, head);
    for (auto piece : request.body)
        sent = sent && sendAll(fd, piece);
    // The server may answer early and close; what it sent is read either way.
    if (!request.contentLength) shutdown(fd, SHUT_WR);
    HttpAnswer answer = readAnswer(fd);
    ::close(fd);
    return answer;
}

HttpAnswer sendRaw(std::uint16_t port, std::string_view bytes, int timeoutSeconds) {
    const int fd = connectTo(port, timeoutSeconds);
    if (fd < 0) return {};
    // A failed write is ignored so that an answer the server sent before closing is still read.
    sendAll(fd, bytes);
    HttpAnswer answer = readAnswer(fd);
    ::close(fd);
    return answer;
}

int sendOnly(std::uint16_t port, std::string_view bytes) {
    // A fixed 60-second time-out, since the caller keeps the socket for a long trickle.
    const int fd = connectTo(port, 60);
    if (fd >= 0) sendAll(fd, bytes);
    return fd;
}

HttpAnswer finish(int fd, std::string_view bytes) {
    sendAll(fd, bytes);
    HttpAnswer answer = readAnswer(fd);
    ::close(fd);
    return answer;
}

Multipart multipart(std::string_view title, std::string_view filename, std::string_view file) {
    Multipart m;
    m.head = "--" + m.boundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n" +
             std::string(title) + "\r\n--" + m.boundary +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(filename) +
             "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    m.file = file;
    m.tail = "\r\n--" + m.boundary + "--\r\n";
    return m;
}

std::string fileBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The seed is scrambled so that nearby seeds start far apart; each step is a linear
    // congruential update and only its top 8 bits become a byte.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
    }
    // Lines and boundary-like text inside the file must come through unchanged.
    const std::string tricky = "\r\n--pvtestboundary7MA4YWxkTrZu0gX\r\n--\r\n\r\n";
    // The text is 41 bytes, so for 1000 bytes it replaces bytes 500 to 540; its boundary-like line
    // differs from the default Multipart boundary in its last character.
    if (size > 2 * tricky.size()) bytes.replace(size / 2, tricky.size(), tricky);
    return bytes;
}

} // namespace parvolane::server::test
