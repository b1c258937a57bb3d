#pragma once

#include <stdexcept>
#include <string>

#include <QMetaType>
#include <QString>

#include <simdjson.h>

#include "models/date_time.h"

namespace parvolane {

// The outcome of a successful login or registration.
struct AuthResult {
    QString token;
    QString email; // as sent, not read from the answer
};

// A failed account operation; the message is meant for the user and is the whole text.
class AuthException : public std::runtime_error {
public:
    explicit AuthException(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// One signed-in device of the account.
struct DeviceSession {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id CONSTANT)
    Q_PROPERTY(QString deviceName MEMBER deviceName CONSTANT)
    // lastSeenAt in local time and words: "Today 09:26", "Yesterday 18:02", "12 Dec 09:26".
    Q_PROPERTY(QString lastSeenText READ lastSeenText CONSTANT)
    // The session this device is signed in with.
    Q_PROPERTY(bool isCurrent MEMBER isCurrent CONSTANT)
public:
    QString id;
    QString deviceName;
    DateTime lastSeenAt;
    bool isCurrent = false;

    QString lastSeenText() const { return lastSeenWords(lastSeenAt, QDateTime::currentDateTime()); }
    // The words for `when` as seen at local time `now`.
    static QString lastSeenWords(const DateTime& when, const QDateTime& now);

    // Throws json::DecodeError unless id, deviceName, createdAt and lastSeenAt are strings and both
    // date-times parse. `current` is optional (servers that do not tell leave no session marked).
    static DeviceSession fromJson(simdjson::dom::object object);

    bool operator==(const DeviceSession&) const = default;
};

} // namespace parvolane

Q_DECLARE_METATYPE(parvolane::DeviceSession)
