#include <QDir>

#include <gtest/gtest.h>

#include "library_fixture.h"

using namespace parvolane;
using namespace parvolane::test;

namespace {

class DamagedStoreTest : public LibraryTest {
protected:
    QString storeFile(const char* name) const { return path(QStringLiteral("Documents/%1.kvs").arg(name)); }

    // Changes one byte a little after `marker` (a key) in a store file.
    void damageAfter(const char* store, const QString& marker, qsizetype distance) {
        QFile file(storeFile(store));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        const qsizetype at = bytes.indexOf(marker.toUtf8());
        ASSERT_GE(at, 0) << marker.toStdString();
        bytes[at + marker.size() + distance] = static_cast<char>(bytes[at + marker.size() + distance] ^ 0x21);
        file.seek(0);
        file.write(bytes);
    }
};

// One damaged frame loses only its own entry in the library and the grid stores; the window is told, and
// grids that are gone come back from the files that still hold the imported content.
TEST_F(DamagedStoreTest, DamagedFramesLoseOnlyTheirEntriesAndLostGridsAreAnalysedAgain) {
    for (int i = 0; i < 5; ++i)
        await(library->addTrack(clickWav(QStringLiteral("t%1.wav").arg(i), i)));
    const QList<Track> before = library->tracks();
    close();

    damageAfter("library", before[2].id, 30);          // track t2 is lost
    damageAfter("beat_grids", before[0].fileHash, 20); // t0: analysed again
    damageAfter("beat_grids", before[3].fileHash, 20); // t3: its file is gone
    damageAfter("beat_grids", before[4].fileHash, 20); // t4: its file holds other audio now
    QFile::remove(before[3].filePath);
    clickWav(QStringLiteral("t4.wav"), 9);

    open();
    EXPECT_EQ(titles(), (QStringList{"t0", "t1", "t3", "t4"}));
    const QList<StoreRepair> repairs = storage->repairs();
    ASSERT_EQ(repairs.size(), 2);
    EXPECT_EQ(repairs[0].store, "library");
    EXPECT_EQ(repairs[0].lostEntries, 1);
    EXPECT_EQ(repairs[1].store, "beat_grids");
    EXPECT_EQ(repairs[1].lostEntries, 3);
    for (const StoreRepair& r : repairs) {
        EXPECT_TRUE(QFile::exists(r.keptCopy)) << r.keptCopy.toStdString();
        EXPECT_TRUE(r.notice().contains(r.store + " store")) << r.notice().toStdString();
        EXPECT_TRUE(r.notice().contains(r.keptCopy)) << r.notice().toStdString();
    }
    EXPECT_TRUE(repairs[0].notice().contains("1 entry was lost"));
    EXPECT_TRUE(repairs[1].notice().contains("3 entries were lost"));

    QList<bool> hasGrid;
    for (const Track& t : library->tracks())
        hasGrid << static_cast<bool>(t.beatGrid);
    EXPECT_EQ(hasGrid, (QList<bool>{false, true, false, false}));

    EXPECT_EQ(await(library->analyseMissingGrids()), 1);
    const Track again = library->tracks()[0];
    ASSERT_TRUE(again.beatGrid);
    EXPECT_EQ(*again.beatGrid, *before[0].beatGrid);
    EXPECT_FALSE(library->tracks()[2].beatGrid);
    EXPECT_FALSE(library->tracks()[3].beatGrid);

    // Repaired files open cleanly, with the grid stored again.
    restart();
    EXPECT_TRUE(storage->repairs().isEmpty());
    EXPECT_TRUE(library->tracks()[0].beatGrid);
    EXPECT_EQ(titles(), (QStringList{"t0", "t1", "t3", "t4"}));
}

TEST_F(DamagedStoreTest, DecodedCopiesGoOnceTheGridIsStoredAndLeftoversAtStart) {
    const QString wav = clickWav(QStringLiteral("src.wav"));
    const QString mp3 = path(QStringLiteral("rep.mp3"));
    ASSERT_EQ(runFfmpeg({"-i", wav, "-codec:a", "libmp3lame", "-b:a", "128k", mp3}).first, 0);
    await(library->addTrack(mp3));
    ASSERT_TRUE(library->tracks().front().beatGrid);
    const QDir cache(analysis->cacheDir());
    EXPECT_EQ(cache.entryList(QDir::Files), QStringList{});

    // What a stop in the middle of decodes leaves: a whole copy and a half-written one.
    for (const char* name : {"0123.wav", "4567.wav.Xy12Ab"}) {
        QFile f(cache.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("RIFF");
    }
    EXPECT_EQ(analysis->clearDecodeCache(), 2);
    EXPECT_EQ(cache.entryList(QDir::Files), QStringList{});
    EXPECT_EQ(BeatAnalysisService(path(QStringLiteral("no such folder"))).clearDecodeCache(), 0);
}

} // namespace
