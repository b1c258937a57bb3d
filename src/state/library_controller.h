#pragma once

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QVariantList>

#include "models/track.h"

namespace parvolane {

class LibraryService;

// The observable playlist: the library's tracks in order and whether an import runs.
class LibraryController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList trackList READ trackList NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(bool isImporting READ isImporting NOTIFY changed)
public:
    explicit LibraryController(LibraryService& service, QObject* parent = nullptr);

    QCoro::Task<> init();
    QList<Track> tracks() const { return m_tracks; }
    bool isImporting() const { return m_isImporting; }

    QCoro::Task<> addTrack(QString path);
    QCoro::Task<> removeTrack(QString id);
    QCoro::Task<> reorder(int oldPosition, int newPosition);

    // For the pages: each resolves to "" on success or the failure's text.
    Q_INVOKABLE QCoro::QmlTask tryAddTrack(const QString& path);
    Q_INVOKABLE QCoro::QmlTask tryRemoveTrack(const QString& id);
    Q_INVOKABLE QCoro::QmlTask tryReorder(int oldPosition, int newPosition);

    QVariantList trackList() const;
    int count() const { return static_cast<int>(m_tracks.size()); }

signals:
    // "Notify listeners": every change of the list or of the importing flag.
    void changed();

private:
    LibraryService& m_service;
    QList<Track> m_tracks;
    bool m_isImporting = false;
};

} // namespace parvolane
