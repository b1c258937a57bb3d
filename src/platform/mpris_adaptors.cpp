/*
 * Implements the MPRIS root and player interfaces over MediaControls. Properties read the current
 * status, and commands from the desktop become MediaControls signals. Commands are dropped when
 * the status does not allow them. When the status changes, MediaControls emits statusChanged with
 * the previous status. announceChanges compares that with the new one and sends PropertiesChanged
 * for the fields that differ. A position jump becomes the Seeked signal. The position itself is
 * never announced, only read on request.
 */
#include "platform/mpris_adaptors.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>

#include "platform/logging.h"

namespace parvolane::platform {

namespace {
const QString kObjectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");

QString playbackName(MediaStatus::Playback playback) {
    switch (playback) {
    case MediaStatus::Playback::playing:
        return QStringLiteral("Playing");
    case MediaStatus::Playback::paused:
        return QStringLiteral("Paused");
    case MediaStatus::Playback::stopped:
        break;
    }
    // Stopped also covers any value outside the three named states.
    return QStringLiteral("Stopped");
}
} // namespace

MprisRootAdaptor::MprisRootAdaptor(MediaControls* controls)
    : QDBusAbstractAdaptor(controls), m_controls(controls) {}

void MprisRootAdaptor::Raise() {
    emit m_controls->raiseRequested();
}

MprisPlayerAdaptor::MprisPlayerAdaptor(MediaControls* controls)
    : QDBusAbstractAdaptor(controls), m_controls(controls) {
    // Only the adaptor's own emits reach the bus; no signal of MediaControls is forwarded
    // automatically.
    setAutoRelaySignals(false);
    connect(controls, &MediaControls::statusChanged, this, &MprisPlayerAdaptor::announceChanges);
    connect(controls, &MediaControls::positionJumped, this,
            [this](std::chrono::microseconds position) { emit Seeked(position.count()); });
}

QDBusObjectPath MprisPlayerAdaptor::trackPath(const QString& trackId) {
    // MPRIS's fixed path meaning that there is no current track.
    if (trackId.isEmpty())
        return QDBusObjectPath(QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack"));
    // A track id may hold characters an object path cannot; its digest cannot.
    const QByteArray digest = QCryptographicHash::hash(trackId.toUtf8(), QCryptographicHash::Sha1).toHex();
    // The hex SHA-1 digest is always 40 characters, so every track id maps to a path of the same
    // length. The same id always gives the same path, which SetPosition relies on.
    return QDBusObjectPath(QStringLiteral("/org/parvolane/track/t") + QString::fromLatin1(digest));
}

QString MprisPlayerAdaptor::playbackStatus() const {
    return playbackName(m_controls->status().playback);
}

QVariantMap MprisPlayerAdaptor::metadata() const {
    const MediaStatus& s = m_controls->status();
    // With no track, Metadata is an empty map.
    if (s.trackId.isEmpty()) return {};
    return {
        {QStringLiteral("mpris:trackid"), QVariant::fromValue(trackPath(s.trackId))},
        {QStringLiteral("mpris:length"), QVariant::fromValue(qlonglong(s.length.count()))},
        {QStringLiteral("xesam:title"), s.title},
    };
}

qlonglong MprisPlayerAdaptor::position() const {
    // Taken from currentPosition, so while playing it includes the time since the last status.
    return m_controls->currentPosition().count();
}

void MprisPlayerAdaptor::Next() {
    if (canGoNext()) emit m_controls->nextRequested();
}
void MprisPlayerAdaptor::Previous() {
    if (canGoPrevious()) emit m_controls->previousRequested();
}
void MprisPlayerAdaptor::Pause() {
    if (canPause()) emit m_controls->pauseRequested();
}
void MprisPlayerAdaptor::PlayPause() {
    // Passed on if the status allows either direction, because it cannot tell which one the player
    // will do.
    if (canPause() || canPlay()) emit m_controls->playPauseRequested();
}
void MprisPlayerAdaptor::Stop() {
    // Not gated by any flag, because the status has no flag for stopping.
    emit m_controls->stopRequested();
}
void MprisPlayerAdaptor::Play() {
    if (canPlay()) emit m_controls->playRequested();
}
void MprisPlayerAdaptor::Seek(qlonglong offset) {
    if (canSeek()) emit m_controls->seekRequested(std::chrono::microseconds(offset));
}
void MprisPlayerAdaptor::SetPosition(const QDBusObjectPath& trackId, qlonglong position) {
    const MediaStatus& s = m_controls->status();
    // Stale requests (for a track no longer current) and positions outside the track are ignored.
    if (!canSeek() || trackId != trackPath(s.trackId) || position < 0 || position > s.length.count()) return;
    emit m_controls->setPositionRequested(s.trackId, std::chrono::microseconds(position));
}

void MprisPlayerAdaptor::announceChanges(const MediaStatus& previous) {
    const MediaStatus& now = m_controls->status();
    QVariantMap changed;
    // PlaybackStatus and Metadata are read through the getters, so the values sent match what a
    // property read returns.
    if (now.playback != previous.playback) changed.insert(QStringLiteral("PlaybackStatus"), playbackStatus());
    // Any change of id, title or length resends the whole Metadata map.
    if (now.trackId != previous.trackId || now.title != previous.title || now.length != previous.length)
        changed.insert(QStringLiteral("Metadata"), metadata());
    if (now.canGoNext != previous.canGoNext) changed.insert(QStringLiteral("CanGoNext"), now.canGoNext);
    if (now.canGoPrevious != previous.canGoPrevious)
        changed.insert(QStringLiteral("CanGoPrevious"), now.canGoPrevious);
    if (now.canPlay != previous.canPlay) changed.insert(QStringLiteral("CanPlay"), now.canPlay);
    if (now.canPause != previous.canPause) changed.insert(QStringLiteral("CanPause"), now.canPause);
    if (now.canSeek != previous.canSeek) changed.insert(QStringLiteral("CanSeek"), now.canSeek);
    if (changed.isEmpty()) return;
    // Without a session bus the desktop cannot hear anything; that was said once, at registration.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage signal = QDBusMessage::createSignal(
        kObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
    // The list of invalidated properties is empty because every changed value is sent in full.
    signal << kPlayerInterface << changed << QStringList();
    // A failed send is only logged; the status is already stored and can still be read by the
    // desktop.
    if (!bus.send(signal))
        qCWarning(lcMpris) << "The desktop was not told of the player's change:" << changed.keys();
}

} // namespace parvolane::platform
