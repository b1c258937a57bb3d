#include <QTest>
#include <gtest/gtest.h>

#include "platform/mpv_audio_player.h"
#include "support/await.h"
#include "support/click_track.h"
#include "support/temp_dir.h"

using namespace parvolane;
using namespace parvolane::test;

namespace {
class DeckReload : public TempDirTest {};
} // namespace

// The engine stops a deck and loads it again at once (playing a chosen track, or after a failed load).
TEST_F(DeckReload, LoadRightAfterStopOrAFailedLoadCompletes) {
    const QString file = path(QStringLiteral("a.wav"));
    writeClickTrack(file, ClickTrack{.seconds = 2.0, .clickTimes = {0.5, 1.0}});
    MpvAudioPlayer player(QStringLiteral("null"));
    await(player.load(file));
    await(player.play());
    QTest::qWait(50);
    player.stop();
    await(player.load(file));
    EXPECT_EQ(player.processingState(), ProcessingState::ready);

    EXPECT_ANY_THROW(await(player.load(path(QStringLiteral("missing.wav")))));
    await(player.load(file));
    await(player.play());
    EXPECT_TRUE(QTest::qWaitFor([&] { return player.position() > std::chrono::milliseconds(20); }, 3000));
}
