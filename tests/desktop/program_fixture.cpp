/*
 * Prepares each desktop test: the shared private bus and sound server, a scratch home, a library
 * of synthetic click tracks written through the application's own storage code, and the program
 * started as a child with that environment. makeLibrary must run before startProgram so that the
 * program sees the tracks on its first load. TearDown ends the program before the next test
 * begins.
 */
#include "program_fixture.h"

#include <QDir>
#include <QFile>

#include "library/storage_service.h"
#include "models/beat_grid.h"
#include "models/track.h"
#include "support/await.h"
#include "support/click_track.h"
#include "support/user_folders_override.h"

namespace parvolane::test {

namespace {
constexpr int kRate = 22050;
constexpr double kSeconds = 40.0;
constexpr double kBeat = 0.5; // 120 BPM

BeatGrid clickGrid() {
    BeatGrid grid;
    grid.bpm = 120.0;
    grid.confidence = 0.9;
    // A 512-sample hop at 22050 Hz makes each envelope frame about 23.2 ms, so 40 s gives 1722
    // frames.
    grid.hopSeconds = 512.0 / kRate;
    grid.onsetEnvelope.assign(static_cast<size_t>(kSeconds / grid.hopSeconds), 0.0);
    // The bound stops just short of 40 s, giving 80 beats from 0 to 39.5 s; the beat at 0.5 s
    // marks frame 21 (0.5 / 0.0232 = 21.5, truncated).
    for (double t = 0.0; t < kSeconds - 0.01; t += kBeat) {
        grid.beatTimes.push_back(t);
        grid.beatStrength.push_back(1.0);
        const auto frame = static_cast<size_t>(t / grid.hopSeconds);
        if (frame < grid.onsetEnvelope.size()) grid.onsetEnvelope[frame] = 1.0;
    }
    return grid;
}
} // namespace

void ProgramOnBus::SetUp() {
    PrivateSessionBus::get().startSoundServer();
    QDir().mkpath(home() + QStringLiteral("/Documents"));
}

void ProgramOnBus::TearDown() {
    // Terminate first for an orderly shutdown; kill only after 10 s without an exit.
    if (m_program.state() != QProcess::NotRunning) {
        m_program.terminate();
        if (!m_program.waitForFinished(10000)) m_program.kill();
        m_program.waitForFinished(5000);
    }
}

QProcessEnvironment ProgramOnBus::environment() const {
    QProcessEnvironment env = PrivateSessionBus::get().environmentFor(home());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

void ProgramOnBus::makeLibrary(int count) {
    {
        // The inner braces end this override and the storage object before makeLibrary returns,
        // ahead of the program opening the same stores.
        const UserFoldersOverride folders{home() + QStringLiteral("/Documents"),
                                          home() + QStringLiteral("/.local/share/Parvolane")};
        StorageService storage;
        await(storage.init());
        ClickTrack click;
        click.sampleRate = kRate;
        click.channels = 1;
        click.seconds = kSeconds;
        // The same 0.5 s spacing as clickGrid, so the stored grid lines up with the clicks in the
        // audio.
        for (double t = 0.0; t < kSeconds - 0.01; t += kBeat)
            click.clickTimes.push_back(t);
        const BeatGrid grid = clickGrid();
        QList<Track> tracks;
        for (int i = 0; i < count; ++i) {
            const QString letter = QString(QChar(u'A' + i));
            Track track;
            track.id = QStringLiteral("00000000-0000-4000-8000-00000000000%1").arg(i);
            track.filePath = path(QStringLiteral("cadence-%1.wav").arg(letter));
            track.title = QStringLiteral("Cadence ") + letter;
            track.durationMs = static_cast<std::int64_t>(kSeconds * 1000);
            // Sixty-three zeros plus the index give each track a distinct 64-character hash while
            // i has one digit; the beat grid is stored under that hash.
            track.fileHash = QString(63, QLatin1Char('0')) + QString::number(i);
            writeClickTrack(track.filePath, click);
            await(storage.saveBeatGrid(track.fileHash, grid));
            tracks.push_back(track);
        }
        await(storage.saveLibrary(tracks));
    }
}

void ProgramOnBus::startProgram() {
    m_program.setProcessEnvironment(environment());
    // The program's standard error goes straight to the test's own, while its standard output
    // stays inside the QProcess.
    m_program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_program.start(QStringLiteral(PARVOLANE_TOOLS_DIR "/../src/parvolane"), {});
    ASSERT_TRUE(m_program.waitForStarted(10000));
}

} // namespace parvolane::test
