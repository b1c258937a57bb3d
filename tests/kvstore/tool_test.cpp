/*
 * Runs the store's command-line tool as its own process against store files built through the
 * StoreTest fixture, and checks its report and exit code. The run helper starts the tool with a
 * command and a path, waits up to a minute, and returns the exit code with standard output read as
 * UTF-8. Neither command may change the file it reads.
 */
#include <QProcess>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace parvolane::test {
namespace {

class StoreTool : public StoreTest {
protected:
    // The tool's folder comes in at build time, so the test runs the binary that was just built,
    // not one found on PATH.
    std::pair<int, QString> run(const QString& command, const QString& file) {
        QProcess tool;
        tool.start(QStringLiteral(PARVOLANE_TOOLS_DIR "/parvolane-store"), {command, file});
        EXPECT_TRUE(tool.waitForFinished(60000));
        return {tool.exitCode(), QString::fromUtf8(tool.readAllStandardOutput())};
    }
};

TEST_F(StoreTool, DumpsFramesStopAndLiveEntriesOfAHeldStoreWithoutTouchingIt) {
    auto box = open();
    put(*box, "tempoMatch", Value::flag(true));
    put(*box, "zeta", Value::text("z"));
    put(*box, "alpha", Value::number(2.5));
    remove(*box, "tempoMatch");
    // Three extra bytes are too few to hold a frame, so replay must stop exactly where they begin,
    // which is bytes.size() - 3.
    const QByteArray bytes = readBytes(dataFile()) + QByteArray("\x30\x00\x00", 3);
    writeBytes(dataFile(), bytes);

    const auto [code, out] = run(QStringLiteral("dump"), dataFile());
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(out.contains(QStringLiteral("frame at 0, length 22, key \"tempoMatch\": flag true")))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("key \"tempoMatch\": deletion")));
    EXPECT_TRUE(out.contains(QStringLiteral("replay stops at byte %1").arg(bytes.size() - 3)));
    EXPECT_TRUE(out.contains(QStringLiteral("fewer than 4 bytes remain")));
    // Only the text after "live entries" is searched, because the frame listing above it still
    // names the removed key. The live entries appear in insertion order (zeta before alpha), not
    // sorted.
    const auto live = out.mid(out.indexOf(QStringLiteral("live entries")));
    EXPECT_TRUE(live.contains(QStringLiteral("\"zeta\" = text \"z\"\n  \"alpha\" = number 2.5")))
        << live.toStdString();
    EXPECT_FALSE(live.contains(QStringLiteral("tempoMatch")));
    EXPECT_EQ(readBytes(dataFile()), bytes);
}

TEST_F(StoreTool, CheckTellsCleanRepairAndUnreadable) {
    {
        auto box = open();
        put(*box, "k", Value::text("v"));
    }
    const QByteArray good = readBytes(dataFile());
    EXPECT_EQ(run(QStringLiteral("check"), dataFile()).first, 0);
    // Five trailing bytes copied from the file's own start make a damaged tail, which check
    // reports with exit code 1; it does not truncate that tail.
    writeBytes(dataFile(), good + good.left(5));
    EXPECT_EQ(run(QStringLiteral("check"), dataFile()).first, 1);
    EXPECT_EQ(readBytes(dataFile()), good + good.left(5));
    // A file that does not exist gives exit code 2, unlike a damaged one.
    EXPECT_EQ(run(QStringLiteral("check"), path(QStringLiteral("missing.kvs"))).first, 2);
}

} // namespace
} // namespace parvolane::test
