#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A small HTTP/1.1 client over a plain socket, so that tests can also send what no proper client would.
namespace parvolane::server::test {

struct HttpAnswer {
    int status = 0;                             // 0: the connection ended without an answer
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
};

struct HttpRequest {
    std::string method = "GET";
    std::string path = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    // The body is sent as these pieces one after another (views into the caller's memory).
    std::vector<std::string_view> body;
    bool contentLength = true; // false: no Content-Length header (the body runs until the socket is shut)
};

HttpAnswer send(std::uint16_t port, const HttpRequest& request, int timeoutSeconds = 60);
// Sends exactly these bytes and reads the answer.
HttpAnswer sendRaw(std::uint16_t port, std::string_view bytes, int timeoutSeconds = 60);

// Connects and sends these bytes without reading anything; the caller closes the returned socket.
int sendOnly(std::uint16_t port, std::string_view bytes);
// Sends more bytes on a socket of sendOnly, reads the answer and closes the socket.
HttpAnswer finish(int fd, std::string_view bytes);

// A multipart/form-data body: title part, then file part, with the given boundary; the file bytes are a piece
// of their own so that large files are not copied.
struct Multipart {
    std::string boundary = "pvtestboundary7MA4YWxkTrZu0gW";
    std::string head; // everything before the file bytes
    std::string_view file;
    std::string tail; // after the file bytes
    std::string contentType() const { return "multipart/form-data; boundary=" + boundary; }
    std::vector<std::string_view> pieces() const { return {head, file, tail}; }
};
Multipart multipart(std::string_view title, std::string_view filename, std::string_view file);

// Deterministic bytes of every value 0..255, as a file to upload.
std::string fileBytes(std::size_t size, unsigned seed = 1);

} // namespace parvolane::server::test
