// The program's own start over a damaged library: the window tells which store was repaired, how many
// entries were lost and where the damaged bytes were kept.
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "app.h"
#include "kvstore/frame.h"
#include "library/library_service.h"
#include "library/storage_service.h"
#include "quick_items.h"
#include "startup.h"
#include "state/library_controller.h"
#include "support/await.h"
#include "support/temp_dir.h"
#include "support/user_folders_override.h"

namespace parvolane::test {
namespace {

// Each test gets its own temporary folder, so a damaged store never leaks into another test.
class RepairNotice : public TempDirTest {
protected:
    UserFoldersOverride folders{path(QStringLiteral("docs")), path(QStringLiteral("data"))};
    // Held as a member so the started application and its window stay alive through every check
    // below.
    std::unique_ptr<Application> started;
};

TEST_F(RepairNotice, ADamagedLibraryIsNamedInTheWindowWithTheLostEntryAndTheKeptBytes) {
    {
        // Scoped so this storage is gone before the file is edited and the program opens it.
        StorageService storage;
        await(storage.init());
        QList<Track> tracks;
        for (const char* title : {"Cadence", "Rep one", "Rep two"})
            tracks.append(Track{LibraryService::newUuidV4(), path(QStringLiteral("music/x.wav")),
                                QString::fromUtf8(title), QStringLiteral("Imported track"), 1000,
                                QString(64, 'a'), nullptr});
        await(storage.saveLibrary(tracks));
    }
    // One byte flipped in the middle of the second track's frame.
    const QString file = path(QStringLiteral("docs/library.kvs"));
    QFile data(file);
    ASSERT_TRUE(data.open(QIODevice::ReadWrite));
    QByteArray bytes = data.readAll();
    kvstore::FrameScanner scanner(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    kvstore::Frame frame;
    ASSERT_TRUE(scanner.next(frame));
    // The second call leaves `frame` on the second track's frame; the first is skipped.
    ASSERT_TRUE(scanner.next(frame));
    // Example: a frame at offset 100 with length 60 gives byte 130.
    const auto middle = static_cast<qsizetype>(frame.offset + frame.length / 2);
    // One flipped bit keeps the file's length, so the frames after it stay in place and only this
    // one fails.
    bytes[middle] = static_cast<char>(bytes[middle] ^ 0x04);
    // readAll left the position at the end; rewinding makes the write overwrite in place.
    data.seek(0);
    data.write(bytes);
    data.close();

    started = await(startApplication());
    QQuickWindow* window = started->app->window();
    ASSERT_NE(window, nullptr);
    // Three saved, one frame damaged: two tracks survive.
    EXPECT_EQ(started->library->count(), 2);

    const QStringList kept =
        QDir(path(QStringLiteral("docs"))).entryList({QStringLiteral("library.kvs.damaged-*")}, QDir::Files);
    // The damaged bytes are kept beside the store, in exactly one copy.
    ASSERT_EQ(kept.size(), 1);
    QQuickItem* notice = findItem(window->contentItem(), QStringLiteral("notice"));
    ASSERT_NE(notice, nullptr);
    const QString text = notice->property("text").toString();
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(text.contains(QStringLiteral("The library store was damaged and has been repaired")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("1 entry was lost"))) << text.toStdString();
    // The notice gives the kept copy's full path.
    EXPECT_TRUE(text.contains(path(QStringLiteral("docs/")) + kept.first())) << text.toStdString();
}

} // namespace
} // namespace parvolane::test
