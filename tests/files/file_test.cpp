// The platform's file API, on the rules its contract states for every system.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/temp_folder.h"
#include "platform/file.h"

namespace parvolane::test {
namespace {

using platform::File;
using platform::FileError;
using platform::OpenMode;

#ifdef _WIN32
// The expected outcome of replacing a file that is held open.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

class FileTest : public TempFolderTest {
protected:
    // The buffer is sized from size() and then cut to the count readAt returns, so a short read
    // leaves no trailing zeros.
    static std::string readAll(const std::filesystem::path& file) {
        File f(file, OpenMode::readOnly);
        std::string out(f.size(), '\0');
        out.resize(f.readAt(0, out.data(), out.size()));
        return out;
    }
    static void write(const std::filesystem::path& file, const std::string& bytes) {
        // createTruncate drops any earlier, longer contents before the write.
        File f(file, OpenMode::createTruncate);
        f.writeAt(0, bytes.data(), bytes.size());
    }
};

TEST_F(FileTest, PositionalReadsAndWritesAreBinaryAndByteExact) {
    const auto file = path("n\xc3\xa4me \xe2\x99\xab.bin"); // a name outside every ANSI code page
    // The two adjacent literals keep \x1a from absorbing the following "e" as a hex digit, and the
    // explicit 26 keeps the embedded NUL and "zero"; LF, CRLF and Ctrl-Z are bytes a text-mode
    // file would alter.
    const std::string bytes("line\nfeed\r\nctrl-z\x1a"
                            "end\0zero",
                            26);
    {
        File f(file, OpenMode::createOrOpen);
        f.writeAt(0, bytes.data(), bytes.size());
        // Writing 4 bytes at offset 30 grows the file to 34 bytes, which is bytes.size() plus 8.
        f.writeAt(bytes.size() + 4, "tail", 4); // past the end: the gap reads as zeros
        EXPECT_EQ(f.size(), bytes.size() + 8);
        char part[4];
        // Four bytes asked for at offset 32 return only the 2 before the end.
        EXPECT_EQ(f.readAt(bytes.size() + 6, part, 4), 2u); // short only at the end
        // Cutting back to 26 bytes removes the gap and the tail, so the file must read back as
        // exactly bytes.
        f.truncate(bytes.size());
        f.flush();
    }
    EXPECT_EQ(readAll(file), bytes);
    EXPECT_TRUE(platform::exists(file));
    // Converting to UTF-8 and back must yield the same path, non-ASCII name included.
    EXPECT_EQ(platform::pathFromUtf8(platform::utf8Path(file)), file);
}

TEST_F(FileTest, OpenModesRefuseWhatTheyMust) {
    // readWrite does not create a missing file, and createNew refuses an existing one.
    EXPECT_THROW(File(path("absent"), OpenMode::readWrite), FileError);
    write(path("there"), "x");
    EXPECT_THROW(File(path("there"), OpenMode::createNew), FileError);
    try {
        File(path("absent"), OpenMode::readOnly);
        ADD_FAILURE() << "opened";
    } catch (const FileError& e) {
        // The error message must name the path in UTF-8.
        EXPECT_NE(std::string(e.what()).find(platform::utf8Path(path("absent"))), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(platform::remove(path("there")));
    // remove reports false when there was nothing to delete.
    EXPECT_FALSE(platform::remove(path("there")));
}

TEST_F(FileTest, ReplaceTakesTheNewContentsOnceTheTargetIsClosed) {
    write(path("data"), "old");
    write(path("copy"), "new contents");
    platform::replace(path("copy"), path("data"));
    EXPECT_EQ(readAll(path("data")), "new contents");
    // replace moves the copy over the target and leaves no copy behind.
    EXPECT_FALSE(platform::exists(path("copy")));
    platform::syncFolder(path());
}

// Why the store closes its data file before replacing it: Windows refuses a rename over an open file.
TEST_F(FileTest, ReplacingAnOpenTargetFailsOnWindowsOnly) {
    write(path("data"), "old");
    write(path("copy"), "new");
    // held keeps the target open while the replace is attempted.
    File held(path("data"), OpenMode::readWrite);
    bool replaced = true;
    try {
        platform::replace(path("copy"), path("data"));
    } catch (const FileError&) {
        replaced = false;
    }
    EXPECT_EQ(replaced, !kWindows);
    held.close();
    // Once the target is closed, the retried replace must succeed on every system.
    if (!replaced) platform::replace(path("copy"), path("data"));
    EXPECT_EQ(readAll(path("data")), "new");
}

TEST_F(FileTest, ASecondLockOfTheSameFileFailsUntilTheFirstIsGone) {
    auto first = std::make_unique<platform::FileLock>(path("s.lock"));
    try {
        platform::FileLock second(path("s.lock"));
        ADD_FAILURE() << "locked twice";
    } catch (const FileError& e) {
        // lockHeld lets a caller tell a held lock apart from other open failures.
        EXPECT_TRUE(e.lockHeld()) << e.what();
    }
    first.reset();
    // Destroying the first lock releases it, so a fresh lock succeeds.
    EXPECT_NO_THROW(platform::FileLock again(path("s.lock")));
}

} // namespace
} // namespace parvolane::test
