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
    // The page's text form of lastSeenAt.
    Q_PROPERTY(QString lastSeenText READ lastSeenText CONSTANT)
public:
    QString id;
    QString deviceName;
    DateTime lastSeenAt;

    QString lastSeenText() const { return lastSeenAt.toText(); }

    // Throws json::DecodeError unless id, deviceName, createdAt and lastSeenAt are strings and both
    // date-times parse.
    static DeviceSession fromJson(simdjson::dom::object object);

    bool operator==(const DeviceSession&) const = default;
};

} // namespace parvolane

Q_DECLARE_METATYPE(parvolane::DeviceSession)
