/*
 * Runs the parvolane-store tool as a child process over store files built through the StoreTest
 * fixture, then checks its exit code and standard output. The dump command is checked for its
 * frame listings, where replay stops and the live entries. The check command is checked for its
 * exit codes. Each test also confirms that the tool left the file bytes unchanged.
 */
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include "kvstore/store_fixture.h"

namespace parvolane::test {
namespace {

class StoreTool : public StoreTest {
protected:
    // An option, when given, is placed before the command and file; the tool gets a minute to
    // finish.
    std::pair<int, QString> run(const QString& command, const Path& file, const QString& option = {}) {
        QProcess tool;
        QStringList args{command, QString::fromStdString(utf8(file))};
        if (!option.isEmpty()) args.prepend(option);
        tool.start(QStringLiteral(PARVOLANE_TOOLS_DIR "/parvolane-store"), args);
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
    // Three trailing bytes are too few for a length field, so replay must stop right before them,
    // at bytes.size() - 3.
    const std::string bytes = readBytes(dataFile()) + std::string("\x30\x00\x00", 3);
    writeBytes(dataFile(), bytes);

    const auto [code, out] = run(QStringLiteral("dump"), dataFile());
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(out.contains(QStringLiteral("frame at 0, length 22, key \"tempoMatch\": flag true")))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("key \"tempoMatch\": deletion")));
    EXPECT_TRUE(out.contains(QStringLiteral("replay stops at byte %1").arg(bytes.size() - 3)));
    EXPECT_TRUE(out.contains(QStringLiteral("fewer than 4 bytes remain")));
    const auto live = out.mid(out.indexOf(QStringLiteral("live entries")));
    // Live entries are listed in the order they were written, with the deleted key gone.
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
    const std::string good = readBytes(dataFile());
    // Exit codes are 0 for a whole file, 1 for one that opening would repair (here, one with a
    // five-byte partial frame at the end), and 2 for a file that cannot be read.
    EXPECT_EQ(run(QStringLiteral("check"), dataFile()).first, 0);
    writeBytes(dataFile(), good + good.substr(0, 5));
    EXPECT_EQ(run(QStringLiteral("check"), dataFile()).first, 1);
    EXPECT_EQ(readBytes(dataFile()), good + good.substr(0, 5));
    EXPECT_EQ(run(QStringLiteral("check"), path("missing.kvs")).first, 2);
}

// The library and grid stores go on after a damaged frame when the program opens them; the tool reads
// them the same way, and either way for any file when told.
TEST_F(StoreTool, ReadsDamageAsTheProgramOpensTheStore) {
    // The file size after each put marks where that frame ends, so the damage can be aimed inside
    // the second frame.
    std::uintmax_t firstEnd = 0, secondEnd = 0;
    {
        auto box = open();
        put(*box, "one", Value::text("first track"));
        firstEnd = fileSize(dataFile());
        put(*box, "two", Value::text("second track"));
        secondEnd = fileSize(dataFile());
        put(*box, "three", Value::text("third track"));
    }
    std::string bytes = readBytes(dataFile());
    // Flips one bit halfway between the ends of the first and second frames, which lands inside
    // the frame for two.
    bytes[(firstEnd + secondEnd) / 2] = static_cast<char>(bytes[(firstEnd + secondEnd) / 2] ^ 0x10);
    const Path library = path("library.kvs");
    const Path settings = path("settings.kvs");
    writeBytes(library, bytes);
    writeBytes(settings, bytes);

    // By default the library store resumes past the damage and the settings store cuts there;
    // --resume and --cut override that, and third tells whether the entry after the damage
    // survives.
    const struct {
        Path file;
        QString option;
        bool third;
        QString says;
    } cases[] = {
        {library, {}, true, QStringLiteral("(1 entry lost) and keep the frames behind them")},
        {settings, {}, false, QStringLiteral("opening would cut the file there (2 entries lost)")},
        {settings, QStringLiteral("--resume"), true, QStringLiteral("(1 entry lost)")},
        {library, QStringLiteral("--cut"), false, QStringLiteral("opening would cut the file there")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.file) + " " + c.option.toStdString());
        const auto [code, out] = run(QStringLiteral("dump"), c.file, c.option);
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(out.contains(c.says)) << out.toStdString();
        const auto live = out.mid(out.indexOf(QStringLiteral("live entries")));
        EXPECT_TRUE(live.contains(QStringLiteral("\"one\"")));
        EXPECT_FALSE(live.contains(QStringLiteral("\"two\"")));
        EXPECT_EQ(live.contains(QStringLiteral("\"three\" = text \"third track\"")), c.third)
            << out.toStdString();
        // check reports 1 in every case, since opening would change the file either way.
        EXPECT_EQ(run(QStringLiteral("check"), c.file, c.option).first, 1);
    }
    EXPECT_EQ(readBytes(library), bytes);
}

} // namespace
} // namespace parvolane::test
