/*
 * Turns a typed server address into the base URL that backend requests are built on, or throws
 * InvalidBackendUrl with a message for the user.
 */
#include "account/backend_base_url.h"

#include <QHostAddress>

namespace parvolane {

namespace {
// True for localhost in any letter case, or for a literal IP address in the loopback range. Any
// other host name is false, because nothing is resolved.
bool isLoopback(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}
} // namespace

QUrl BackendBaseUrl::parse(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) throw InvalidBackendUrl("Enter the address of the server");
    // StrictMode makes malformed percent escapes or invalid characters produce an invalid URL,
    // which the next check rejects.
    QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) {
        throw InvalidBackendUrl(
            "The server address must be a full address such as https://music.example.org");
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http")) {
        if (!isLoopback(url.host())) {
            throw InvalidBackendUrl("The server address must start with https:// (plain http:// only for "
                                    "a server on this computer)");
        }
    } else if (scheme != QLatin1String("https")) {
        throw InvalidBackendUrl("The server address must start with https://");
    }
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        throw InvalidBackendUrl("The server address must not hold a user name, a query or a fragment");
    }
    url.setScheme(scheme);
    QString path = url.path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path, QUrl::StrictMode);
    return url;
}

} // namespace parvolane
