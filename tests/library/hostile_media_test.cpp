#include <sys/inotify.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "library_fixture.h"
#include "platform/audio_decoder.h"
#include "platform/media_guard.h"
#include "platform/mpv_audio_player.h"
#include "platform/pcm_window.h"

using namespace parvolane;
using namespace parvolane::test;

namespace {

// Files named as audio whose content is a playlist that names other media: a local file beside them and an
// address on this machine. Whatever reads them must refuse them and open neither.
class HostileMediaTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("target"))));
        clickWav(QStringLiteral("target/take.wav"));
        ASSERT_TRUE(m_server.listen(QHostAddress::LocalHost));
        m_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(m_watch, 0);
        ASSERT_GE(inotify_add_watch(m_watch, QFile::encodeName(path(QStringLiteral("target"))).constData(),
                                    IN_OPEN | IN_ACCESS),
                  0);
    }
    void TearDown() override {
        if (m_watch >= 0) ::close(m_watch);
        LibraryTest::TearDown();
    }

    QString write(const QString& name, const QByteArray& text) {
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return f.fileName();
    }
    QByteArray hls(const QByteArray& entry) const {
        return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n" +
               entry + "\n#EXT-X-ENDLIST\n";
    }
    // Whether the local target was opened, or the address reached, since the last call.
    bool somethingElseOpened() {
        char buffer[4096];
        bool opened = false;
        while (::read(m_watch, buffer, sizeof buffer) > 0)
            opened = true;
        QCoreApplication::processEvents();
        if (m_server.waitForNewConnection(50) || m_server.hasPendingConnections()) {
            opened = true;
            delete m_server.nextPendingConnection();
        }
        return opened;
    }

    QTcpServer m_server;
    int m_watch = -1;
};

TEST_F(HostileMediaTest, PlaylistsNamedAsAudioFailToImportAndOpenNothingElse) {
    const QByteArray address = "http://127.0.0.1:" + QByteArray::number(m_server.serverPort()) + "/take.ts";
    const struct {
        const char* name;
        QByteArray content;
        bool toolFollows; // FFmpeg itself keeps a local playlist from naming network addresses
    } cases[] = {
        {"local.mp3", hls("target/take.wav"), true},
        {"network.mp3", hls(address), false},
        {"joined.mp3", "ffconcat version 1.0\nfile 'target/take.wav'\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = write(QString::fromLatin1(c.name), c.content);
        ASSERT_FALSE(somethingElseOpened());
        // The fixture is sound: the ffmpeg tool, left to its defaults, follows the file elsewhere.
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
            env.remove(QString::fromLatin1(proxy));
        probe.setProcessEnvironment(env);
        probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("quiet"), file});
        probe.waitForFinished(30000);
        EXPECT_EQ(somethingElseOpened(), c.toolFollows);

        try {
            await(library->addTrack(file));
            ADD_FAILURE() << "imported";
        } catch (const UnsafeMediaError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string(c.name) + " is not an audio file"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(library->tracks().isEmpty());
        EXPECT_FALSE(library->isImporting());
        EXPECT_THROW(decodeToWav(file, path(QStringLiteral("out.wav"))), UnsafeMediaError);
        EXPECT_FALSE(QFile::exists(path(QStringLiteral("out.wav"))));
        EXPECT_THROW(decodePcmWindow(file, 0.0, 0.05), UnsafeMediaError);
        MpvAudioPlayer deck(QStringLiteral("null"));
        EXPECT_THROW(await(deck.load(file)), UnsafeMediaError);
        EXPECT_FALSE(somethingElseOpened());
    }
    // The guard keeps real audio: a WAV and an MP3 still import.
    const QString mp3 = path(QStringLiteral("real.mp3"));
    ASSERT_EQ(runFfmpeg({"-i", path(QStringLiteral("target/take.wav")), "-codec:a", "libmp3lame", mp3}).first,
              0);
    await(library->addTrack(mp3));
    EXPECT_EQ(library->tracks().size(), 1);
}

// The demuxers the decoder and the decks may use.
TEST(MediaGuard, AllowedDemuxersLeaveOutThoseThatOpenOtherInputs) {
    const QStringList allowed =
        QString::fromStdString(media_guard::allowedDemuxers()).split(QLatin1Char(','));
    for (const char* kept : {"mp3", "wav", "ogg", "flac", "aac", "mov"})
        EXPECT_TRUE(allowed.contains(QLatin1String(kept))) << kept;
    for (const char* refused : {"hls", "concat", "image2", "sdp", "rtsp"})
        EXPECT_FALSE(allowed.contains(QLatin1String(refused))) << refused;
}

} // namespace
