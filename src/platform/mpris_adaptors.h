#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QStringList>
#include <QVariantMap>

#include "platform/media_controls.h"

namespace parvolane::platform {

// The MPRIS root interface (org.mpris.MediaPlayer2) over a MediaControls.
class MprisRootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)
public:
    explicit MprisRootAdaptor(MediaControls* controls);

    bool canQuit() const { return false; }
    bool canRaise() const { return true; }
    bool hasTrackList() const { return false; }
    QString identity() const { return QStringLiteral("Parvolane"); }
    QString desktopEntry() const { return m_controls->desktopEntry(); }
    QStringList supportedUriSchemes() const { return {}; }
    QStringList supportedMimeTypes() const { return {}; }

public slots:
    void Raise();
    // The program has no quit command of its own; CanQuit says so.
    void Quit() {}

private:
    MediaControls* m_controls;
};

// The MPRIS player interface (org.mpris.MediaPlayer2.Player) over a MediaControls.
class MprisPlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate WRITE setRate)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume WRITE setVolume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ canGoNext)
    Q_PROPERTY(bool CanGoPrevious READ canGoPrevious)
    Q_PROPERTY(bool CanPlay READ canPlay)
    Q_PROPERTY(bool CanPause READ canPause)
    Q_PROPERTY(bool CanSeek READ canSeek)
    Q_PROPERTY(bool CanControl READ canControl)
public:
    explicit MprisPlayerAdaptor(MediaControls* controls);

    QString playbackStatus() const;
    // The speed is the engine's own business (tempo matching); the desktop cannot change it.
    double rate() const { return 1.0; }
    void setRate(double) {}
    QVariantMap metadata() const;
    // The volume belongs to the crossfade; the desktop's mixer sets the loudness.
    double volume() const { return 1.0; }
    void setVolume(double) {}
    qlonglong position() const;
    bool canGoNext() const { return m_controls->status().canGoNext; }
    bool canGoPrevious() const { return m_controls->status().canGoPrevious; }
    bool canPlay() const { return m_controls->status().canPlay; }
    bool canPause() const { return m_controls->status().canPause; }
    bool canSeek() const { return m_controls->status().canSeek; }
    bool canControl() const { return true; }

    // The D-Bus object path that names a track in Metadata and SetPosition.
    static QDBusObjectPath trackPath(const QString& trackId);

public slots:
    void Next();
    void Previous();
    void Pause();
    void PlayPause();
    void Stop();
    void Play();
    void Seek(qlonglong offset);
    void SetPosition(const QDBusObjectPath& trackId, qlonglong position);
    // Opening files from outside is not offered (SupportedUriSchemes is empty).
    void OpenUri(const QString&) {}

signals:
    void Seeked(qlonglong position);

private:
    // Sends org.freedesktop.DBus.Properties.PropertiesChanged for what differs from the previous status.
    void announceChanges(const MediaStatus& previous);

    MediaControls* m_controls;
};

} // namespace parvolane::platform
