#pragma once

#include <cstdint>
#include <stdexcept>

#include <QList>
#include <QMetaType>
#include <QString>

#include <simdjson.h>

namespace parvolane {

// One entry of the account's cloud library.
struct CloudTrack {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id CONSTANT)
    Q_PROPERTY(QString title MEMBER title CONSTANT)
    Q_PROPERTY(QString filename MEMBER filename CONSTANT)
    Q_PROPERTY(qint64 sizeBytes MEMBER sizeBytes CONSTANT)
public:
    QString id;
    QString title;
    QString filename;
    qint64 sizeBytes = 0;

    // Throws json::DecodeError unless id, title, filename and uploadedAt are strings, sizeBytes an
    // integer and uploadedAt a date-time.
    static CloudTrack fromJson(simdjson::dom::object object);

    bool operator==(const CloudTrack&) const = default;
};

// The outcome of a listing.
struct CloudUsage {
    QList<CloudTrack> tracks;
    std::int64_t usedBytes = 0;
    std::int64_t quotaBytes = 0;
};

// A failed cloud operation; the message is meant for the user and is the whole text.
class CloudStorageException : public std::runtime_error {
public:
    explicit CloudStorageException(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

} // namespace parvolane

Q_DECLARE_METATYPE(parvolane::CloudTrack)
