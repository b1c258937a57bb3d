#pragma once

#include <QCoroTask>
#include <QObject>

namespace parvolane {

class PlayerController;
namespace platform {
class MediaControls;
struct MediaStatus;
} // namespace platform

// Joins the player to the desktop's media controls: every notification of the player updates what the
// controls show, and their commands (media keys, panel, lock screen, playerctl) drive the player.
class MediaSession : public QObject {
    Q_OBJECT
public:
    MediaSession(PlayerController& player, platform::MediaControls& controls, QObject* parent = nullptr);

    // What the controls should show for the player's current snapshot.
    platform::MediaStatus status() const;

    // Pauses and goes back to the start of the current track; the controls show "Stopped" until playback
    // starts again or the track changes.
    QCoro::Task<> stop();

    // The window's own stop key does the same through the pages; its mediaStopped() signal tells this
    // session, so that the controls show "Stopped" for it too.
    void followWindow(QObject* window);

signals:
    // A command from the controls failed; the text is the failure's.
    void commandFailed(const QString& error);

private Q_SLOTS:
    void markStopped();

private:
    void publish();
    // Runs a command to its end; its failure is reported, never lost.
    void run(QCoro::Task<> command);

    PlayerController& m_player;
    platform::MediaControls& m_controls;
    // A stop waits for the player to stand still; it ends when playback starts again.
    bool m_stopPending = false;
    bool m_stopped = false;
    QString m_stoppedTrackId;
};

} // namespace parvolane
