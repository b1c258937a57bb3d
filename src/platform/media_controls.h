#pragma once

#include <chrono>
#include <memory>

#include <QElapsedTimer>
#include <QObject>
#include <QString>

namespace parvolane::platform {

// What the desktop's media controls (panel, lock screen, headset buttons) show about the player.
struct MediaStatus {
    enum class Playback { stopped, playing, paused };
    using Duration = std::chrono::microseconds;

    Playback playback = Playback::stopped;
    QString trackId; // the current track's id; empty when there is none
    QString title;
    Duration length{0};
    Duration position{0};
    bool canGoNext = false;
    bool canGoPrevious = false;
    bool canPlay = false;
    bool canPause = false;
    bool canSeek = false;

    bool operator==(const MediaStatus&) const = default;
};

// The desktop's media controls: shows the player's status and passes the user's commands on as signals.
// One backend per system, chosen by the build: MPRIS on the session bus (org.mpris.MediaPlayer2.parvolane,
// media_controls_mpris.cpp); on Windows the keyboard's media keys as WM_APPCOMMAND messages
// (media_controls_win.cpp); none elsewhere (media_controls_none.cpp).
class MediaControls : public QObject {
    Q_OBJECT
public:
    using Duration = std::chrono::microseconds;

    // desktopEntry: the base name of the program's .desktop file, so panels show its name and icon.
    explicit MediaControls(QString desktopEntry, QObject* parent = nullptr);
    ~MediaControls() override;

    // Connects to the system's media controls (MPRIS: takes the player's name on the session bus). Throws
    // std::runtime_error with the system's reason when it cannot (no session bus, the name taken).
    void connectToDesktop();

    const MediaStatus& status() const { return m_status; }
    // Publishes a new status; the desktop hears only what changed. A position that does not follow from
    // the last one (a seek, a new track) is announced as a jump.
    void setStatus(const MediaStatus& status);
    // The position as of now, advanced since the last status while playing.
    Duration currentPosition() const;
    const QString& desktopEntry() const { return m_desktopEntry; }

signals:
    void playPauseRequested();
    void playRequested();
    void pauseRequested();
    void stopRequested();
    void nextRequested();
    void previousRequested();
    // A move of the position by this much, forward or back.
    void seekRequested(std::chrono::microseconds offset);
    // A move to this position within the track with this id; ignored by the player for another track.
    void setPositionRequested(QString trackId, std::chrono::microseconds position);
    void raiseRequested();

    // For the backend: what changed, and a jump of the position.
    void statusChanged(const parvolane::platform::MediaStatus& previous);
    void positionJumped(std::chrono::microseconds position);

private:
    class Backend;

    QString m_desktopEntry;
    MediaStatus m_status;
    QElapsedTimer m_sinceStatus;
    std::unique_ptr<Backend> m_backend;
};

} // namespace parvolane::platform
