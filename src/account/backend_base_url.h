#pragma once

#include <stdexcept>

#include <QString>
#include <QUrl>

namespace parvolane {

// An address that cannot serve as the backend's base URL; the message says why.
class InvalidBackendUrl : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Where the backend is: the user's own server, chosen at login. Both backend clients read it at each
// request, so a new login elsewhere takes effect at once. Empty until one is set.
class BackendBaseUrl {
public:
    BackendBaseUrl() = default;
    explicit BackendBaseUrl(QUrl url) : m_url(std::move(url)) {}

    const QUrl& get() const { return m_url; }
    void set(QUrl url) { m_url = std::move(url); }

    // The base URL that a typed address means: absolute https, or plain http for this computer only
    // (127.0.0.0/8, ::1, localhost), without query, fragment or user info, a trailing slash dropped.
    // Throws InvalidBackendUrl otherwise.
    static QUrl parse(const QString& text);

private:
    QUrl m_url;
};

} // namespace parvolane
