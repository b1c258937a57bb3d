/*
 * Drives the real library stack through the LibraryTest fixture: imports of WAV, FLAC and MP3
 * files, titles taken from paths and tags, recordings and encodes that were cut short, analysis
 * shared by content hash, batches with their progress and failure notices, and changes of order
 * that must survive a restart. Files are made by writing click tracks or by running ffmpeg. Each
 * import is awaited through the controller, and the stored library and grids are then checked
 * against it. restart() rebuilds every service over the same store files, so anything seen after
 * it must have come from disk.
 */
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "library_fixture.h"

using namespace parvolane;
using namespace parvolane::test;

// The title is the last path part, split on either slash or backslash, with only the final
// extension removed. A name that starts with a dot keeps it, and a path that ends in a separator
// gives an empty title.
TEST(LibraryTitle, FromPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"D:\\Music\\Drum line.final.wav", "Drum line.final"},
        {"/home/user/cadence", "cadence"},
        {"/a/cadence.take2.mp3", "cadence.take2"},
        {"/a/.hidden", ".hidden"},
        {"noext", "noext"},
        {"/a/b/", ""},
        {"mixed/sep\\x.y.ogg", "x.y"},
    };
    for (auto [path, title] : cases)
        EXPECT_EQ(LibraryService::titleFromPath(path), QString(title)) << path;
}

TEST_F(LibraryTest, ImportGivesAnAnalysedTrackStoredWithItsGrid) {
    const QString file = clickWav(QStringLiteral("Cadence 1.take.wav"));
    QSignalSpy spy(library.get(), &LibraryController::changed);
    std::vector<bool> importingAtNotify;
    // Each changed signal records the importing flag at that moment. The expected {true, false}
    // means exactly two notifications: one when the import starts and one after it ends.
    QObject::connect(library.get(), &LibraryController::changed,
                     [&] { importingAtNotify.push_back(library->isImporting()); });

    await(library->addTrack(file));

    EXPECT_EQ(importingAtNotify, (std::vector<bool>{true, false}));
    ASSERT_EQ(library->tracks().size(), 1);
    const Track t = library->tracks().front();
    // The id must be a lowercase version-4 UUID: the third group starts with 4 and the fourth
    // starts with 8, 9, a or b.
    EXPECT_TRUE(QRegularExpression(
                    QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(t.id)
                    .hasMatch())
        << t.id.toStdString();
    EXPECT_EQ(t.filePath, file);
    EXPECT_EQ(t.title, QStringLiteral("Cadence 1.take"));
    // A WAV without an artist tag gets this fixed artist text.
    EXPECT_EQ(t.artist, QStringLiteral("Imported track"));
    EXPECT_NEAR(static_cast<double>(t.durationMs), 2000.0, 30.0);
    // The hash is the lowercase hex SHA-256 of the file's bytes, the same value the fixture's
    // sha256 helper computes.
    EXPECT_EQ(t.fileHash, sha256(file));
    ASSERT_TRUE(t.beatGrid);
    // The grid is saved under the content hash, apart from the track list, so storage can return
    // it by hash alone.
    ASSERT_TRUE(storage->loadBeatGrid(t.fileHash));
    EXPECT_EQ(*storage->loadBeatGrid(t.fileHash), *t.beatGrid);
    EXPECT_EQ(storage->loadLibrary().size(), 1);
}

TEST_F(LibraryTest, ARecordingCutShortIsImportedAsFarAsItGoesAndSaidSo) {
    // Two seconds planned, the recorder stopped after about 1.3: the header still declares two.
    const QString file = clickWav(QStringLiteral("ZOOM0001.WAV"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // 44 header bytes plus 1.3 s of 16-bit stereo at 44100 Hz (44100 * 4 * 13 / 10 = 229320
    // bytes), plus 3 bytes that make up less than one 4-byte frame. The header still declares 2 s.
    ASSERT_TRUE(f.resize(44 + 44100 * 4 * 13 / 10 + 3));
    f.close();
    QSignalSpy told(library.get(), &LibraryController::recordingCutShort);

    await(library->addTrack(file));
    ASSERT_EQ(library->tracks().size(), 1);
    const Track t = library->tracks().front();
    // The duration comes from the data that is present, not from the header, and the 3-byte
    // partial frame adds nothing, so it is exactly 1300 ms.
    EXPECT_EQ(t.durationMs, 1300);
    ASSERT_TRUE(t.beatGrid);
    EXPECT_GT(t.beatGrid->beatTimes.size(), 0u);
    EXPECT_LT(t.beatGrid->beatTimes.back(), 1.3);
    ASSERT_EQ(told.size(), 1);
    // The time is written as minutes and whole seconds, so 1.3 s shows as 0:01.
    EXPECT_EQ(
        told.at(0).at(0).toString(),
        QStringLiteral("ZOOM0001.WAV was cut short: the recording stops at 0:01, and that part plays."));

    // A whole file says nothing.
    await(library->addTrack(clickWav(QStringLiteral("whole.wav"))));
    // The count stays at one because a complete WAV sends no cut-short signal.
    EXPECT_EQ(told.size(), 1);
}

// An encoded file cut short after its header was written (a copy that stopped): the header claims 20 s. The
// track's length is what decodes, so that its transition comes before its sound ends.
TEST_F(LibraryTest, AnEncodedFileCutShortTakesItsDecodedLength) {
    const QString wav = path(QStringLiteral("long.wav"));
    writePcm16Wav(wav, 2, 44100, clickTrack(2, 44100, 20.0, 120.0));
    const QString flac = path(QStringLiteral("full.flac"));
    ASSERT_EQ(runFfmpeg({"-i", wav, "-codec:a", "flac", flac}).first, 0);
    QFile full(flac);
    ASSERT_TRUE(full.open(QIODevice::ReadOnly));
    const QByteArray bytes = full.readAll();
    const QString cut = path(QStringLiteral("cut.flac"));
    // Only the first half of the FLAC bytes is kept, so the header still claims 20 s while about
    // half of the audio decodes.
    writeFile(cut, bytes.left(bytes.size() / 2).toStdString());

    await(library->addTrack(cut));
    ASSERT_EQ(library->tracks().size(), 1);
    const Track t = library->tracks().front();
    ASSERT_TRUE(t.beatGrid);
    // The bounds are loose because half of the compressed bytes need not hold exactly half of the
    // audio.
    EXPECT_LT(t.durationMs, 15000);
    EXPECT_GT(t.durationMs, 3000);
    // The duration must match the analysed length within 1 ms, which ties it to what decoded
    // rather than to the header.
    EXPECT_NEAR(static_cast<double>(t.durationMs), t.beatGrid->analysedSeconds() * 1000.0, 1.0);

    // The whole file keeps the length it has.
    await(library->addTrack(flac));
    EXPECT_NEAR(static_cast<double>(library->tracks()[1].durationMs), 20000.0, 100.0);
}

TEST_F(LibraryTest, SameContentTwiceSharesOneAnalysis) {
    const QString file = clickWav(QStringLiteral("a.wav"));
    await(library->addTrack(file));
    const QString hash = library->tracks().front().fileHash;

    // A marker grid under the hash: a second analysis would replace it.
    BeatGrid marker;
    marker.bpm = 99.0;
    // A bpm of 99 cannot come from analysing the 120 BPM click, so finding it on the second track
    // proves the stored grid was reused by hash.
    await(storage->saveBeatGrid(hash, marker));
    await(library->addTrack(file));

    ASSERT_EQ(library->tracks().size(), 2);
    const Track second = library->tracks()[1];
    // Each import gets a fresh id, even when the file and its hash are the same.
    EXPECT_NE(second.id, library->tracks()[0].id);
    EXPECT_EQ(second.fileHash, hash);
    EXPECT_EQ(second.beatGrid->bpm, 99.0);
}

TEST_F(LibraryTest, CompressedFileImports) {
    const QString wav = clickWav(QStringLiteral("src.wav"));
    const QString mp3 = path(QStringLiteral("rep.mp3"));
    ASSERT_EQ(
        runFfmpeg({"-y", "-loglevel", "error", "-i", wav, "-codec:a", "libmp3lame", "-b:a", "128k", mp3})
            .first,
        0);
    await(library->addTrack(mp3));
    ASSERT_EQ(library->tracks().size(), 1);
    EXPECT_EQ(library->tracks().front().title, QStringLiteral("rep"));
    // The lower bound leaves room for the MP3's length to differ a little from the 2 s source.
    EXPECT_GT(library->tracks().front().durationMs, 1900);
    EXPECT_TRUE(library->tracks().front().beatGrid);
}

// Tags name a track where a file has them (Vorbis comments in FLAC, ID3 in MP3); a given title wins.
TEST_F(LibraryTest, TitleAndArtistComeFromTheFilesTags) {
    const QString wav = clickWav(QStringLiteral("src.wav"));
    const QString flac = path(QStringLiteral("warmup132.flac"));
    const QString mp3 = path(QStringLiteral("cadence.mp3"));
    ASSERT_EQ(runFfmpeg({"-y", "-loglevel", "error", "-i", wav, "-metadata", "title=Warmup 132", "-metadata",
                         "artist=Blue Devils Snares", flac})
                  .first,
              0);
    ASSERT_EQ(runFfmpeg({"-y", "-loglevel", "error", "-i", wav, "-codec:a", "libmp3lame", "-metadata",
                         "title=Street Beat 100", mp3})
                  .first,
              0);
    await(library->addTrack(flac));
    await(library->addTrack(mp3));
    // A title passed in wins over the path; here the WAV has no tags to compete with.
    await(library->addTrack(wav, QStringLiteral("From the cloud")));
    ASSERT_EQ(library->tracks().size(), 3);
    EXPECT_EQ(library->tracks()[0].title, QStringLiteral("Warmup 132"));
    EXPECT_EQ(library->tracks()[0].artist, QStringLiteral("Blue Devils Snares"));
    EXPECT_EQ(library->tracks()[1].title, QStringLiteral("Street Beat 100"));
    // The MP3 has a title tag but no artist tag, so its artist falls back to the default.
    EXPECT_EQ(library->tracks()[1].artist, QStringLiteral("Imported track")) << "no artist tag";
    EXPECT_EQ(library->tracks()[2].title, QStringLiteral("From the cloud"));
}

// A batch is imported two at a time but lands in the given order; a failure takes no place.
TEST_F(LibraryTest, ABatchKeepsItsOrderAndReportsEachFailure) {
    QStringList files;
    for (int i = 0; i < 5; ++i)
        files << clickWav(QStringLiteral("take%1.wav").arg(i), i);
    const QString junk = path(QStringLiteral("junk.wav"));
    {
        QFile f(junk);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, 'j'));
    }
    // The unreadable file sits at index 2, so the six results are checked by position.
    files.insert(2, junk);
    QStringList progress;
    QObject::connect(library.get(), &LibraryController::importStateChanged, [&] {
        progress << QStringLiteral("%1/%2 %3")
                        .arg(library->importNumber())
                        .arg(library->importTotal())
                        .arg(library->importFileName());
    });
    // One result per input, in input order; an empty string means that file was imported.
    const QStringList failures = await(library->addTracks(files));
    ASSERT_EQ(failures.size(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(failures[i].isEmpty(), i != 2) << i << failures[i].toStdString();
    EXPECT_EQ(failures[2], "junk.wav is not an audio file Parvolane can read");
    QStringList titles;
    for (const Track& t : library->tracks())
        titles << t.title;
    // The titles come out in input order even though two files import at once, and the junk file
    // leaves no gap.
    EXPECT_EQ(titles, (QStringList{"take0", "take1", "take2", "take3", "take4"}));
    // The first report is 0/6 with no name; after that each count n carries the n-th input's file
    // name. The reset to 0/0 with an empty name marks the end.
    EXPECT_EQ(progress, (QStringList{"0/6 ", "1/6 take0.wav", "2/6 take1.wav", "3/6 junk.wav",
                                     "4/6 take2.wav", "5/6 take3.wav", "6/6 take4.wav", "0/0 "}));
    EXPECT_FALSE(library->isImporting());
    EXPECT_EQ(storage->loadLibrary().size(), 5);
}

// A page's import: each failure and the outcome told as notices, the new rows named, one import at a time.
TEST_F(LibraryTest, ImportFilesTellsWhatCameInAndWhatDidNot) {
    await(library->addTrack(clickWav(QStringLiteral("first.wav"))));
    const QString junk = path(QStringLiteral("junk.wav"));
    {
        QFile f(junk);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, 'j'));
    }
    QSignalSpy notices(library.get(), &LibraryController::notice);
    QSignalSpy finished(library.get(), &LibraryController::importFinished);
    QCoro::Task<> running = library->importFilesAsync(
        {clickWav(QStringLiteral("a.wav"), 3), junk, clickWav(QStringLiteral("b.wav"), 1)}, 2);
    // A second import while this one runs is refused, and says so.
    await(library->importFilesAsync({clickWav(QStringLiteral("c.wav"), 2)}));
    await(std::move(running));
    QStringList texts;
    for (const QList<QVariant>& n : notices)
        texts << n.at(0).toString();
    EXPECT_EQ(texts, (QStringList{"An import is running; add these when it has finished.",
                                  "junk.wav is not an audio file Parvolane can read",
                                  "Added 2 tracks; left out 2 other files that are not audio."}));
    ASSERT_EQ(finished.size(), 1);
    // The two values are 1 and 2: one track was there before, and two came in.
    EXPECT_EQ(finished[0], (QList<QVariant>{1, 2}));
    EXPECT_EQ(library->count(), 3);
    EXPECT_EQ(library->importTotal(), 0);
}

TEST(ImportNotices, NameTheFileOnceAndCountWhatCameIn) {
    // Only the file names are used; the folder part never appears in a notice.
    const QStringList two{QStringLiteral("/m/a.wav"), QStringLiteral("/m/b.wav")};
    const struct {
        QStringList failures;
        int leftOut;
        QStringList notices;
    } cases[] = {
        {{"", ""}, 0, {"Added 2 tracks"}},
        {{"", "b.wav is empty (0 bytes)"},
         1,
         {"b.wav is empty (0 bytes)", "Added 1 track; left out 1 other file that is not audio."}},
        // A failure that does not name the file gets the name put in front.
        {{"Disk full", ""}, 0, {"Could not add a.wav: Disk full", "Added 1 track"}},
        {{"Disk full", "Disk full"},
         3,
         {"Could not add a.wav: Disk full", "Could not add b.wav: Disk full",
          "Left out 3 other files that are not audio."}},
        {{"Disk full", "Disk full"}, 0, {"Could not add a.wav: Disk full", "Could not add b.wav: Disk full"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LibraryController::importNotices(two, c.failures, c.leftOut), c.notices)
            << c.failures.join(u'|').toStdString() << " " << c.leftOut;
}

// What cannot be imported says so in words naming the file, and nothing is added.
TEST_F(LibraryTest, EmptyAndNonAudioFilesFailInWords) {
    const QString empty = path(QStringLiteral("x.mp3"));
    // The QFile is a temporary, so the file is created with zero bytes and closed at once.
    QFile(empty).open(QIODevice::WriteOnly);
    const QString text = path(QStringLiteral("notaudio.wav"));
    {
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("Snares: 4 reps, then the cadence.\n").repeated(200));
    }
    const struct {
        QString file;
        std::string words;
    } cases[] = {{empty, "x.mp3 is empty (0 bytes)"},
                 {text, "notaudio.wav is not an audio file Parvolane can read"}};
    for (const auto& c : cases) {
        try {
            await(library->addTrack(c.file));
            ADD_FAILURE() << c.words;
        } catch (const ImportError& e) {
            // The message is compared whole, so the file name and wording must match exactly.
            EXPECT_EQ(e.what(), c.words);
        }
    }
    EXPECT_TRUE(library->tracks().isEmpty());
}

TEST_F(LibraryTest, FailedImportsLeaveListAndStoresUntouched) {
    await(library->addTrack(clickWav(QStringLiteral("keep.wav"))));
    const auto before = storage->loadLibrary();
    QFile junk(path(QStringLiteral("not audio.mp3")));
    junk.open(QIODevice::WriteOnly);
    junk.write("this is not an audio file at all\n");
    junk.close();

    const QString missing = path(QStringLiteral("missing.wav"));
    try {
        await(library->addTrack(missing));
        FAIL() << "import of a missing file succeeded";
    } catch (const std::invalid_argument& e) {
        // A missing file fails earlier than the audio check, with its own exception type and text
        // that ends with the full path.
        EXPECT_EQ(QString::fromUtf8(e.what()), "Invalid argument(s): File does not exist: " + missing);
    }
    EXPECT_ANY_THROW(await(library->addTrack(junk.fileName())));

    EXPECT_FALSE(library->isImporting());
    EXPECT_EQ(titles(), QStringList{"keep"});
    EXPECT_EQ(storage->loadLibrary(), before);
    // The junk file must not leave both a decoded copy in the cache and a grid under its hash.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("cache/")) + sha256(junk.fileName()) + ".wav") &&
                 storage->loadBeatGrid(sha256(junk.fileName())));
}

TEST_F(LibraryTest, OrderSurvivesRestartsAfterReorderAndRemoval) {
    for (int i = 0; i < 4; ++i)
        await(library->addTrack(clickWav(QStringLiteral("t%1.wav").arg(i), i)));
    restart();
    EXPECT_EQ(titles(), (QStringList{"t0", "t1", "t2", "t3"}));

    // Moving index 3 to 0 gives t3 t0 t1 t2.
    await(library->reorder(3, 0)); // last to the top
    // The target counts positions before the track is taken out, so moving t0 down from 1 to 3
    // lands it at index 2.
    await(library->reorder(1, 3)); // t0 below t2: inserted at 2
    EXPECT_EQ(titles(), (QStringList{"t3", "t1", "t0", "t2"}));
    // Both moves leave the order as it is, yet each must still send changed exactly once.
    for (auto [from, to] : {std::pair{1, 1}, std::pair{1, 2}}) {
        QSignalSpy spy(library.get(), &LibraryController::changed);
        await(library->reorder(from, to));
        EXPECT_EQ(spy.count(), 1);
        EXPECT_EQ(titles(), (QStringList{"t3", "t1", "t0", "t2"}));
    }
    await(library->removeTrack(library->tracks()[1].id));
    QSignalSpy spy(library.get(), &LibraryController::changed);
    await(library->removeTrack(QStringLiteral("no-such-id")));
    // Removing an id that is not in the list still sends one changed signal.
    EXPECT_EQ(spy.count(), 1);

    restart();
    EXPECT_EQ(titles(), (QStringList{"t3", "t0", "t2"}));
    // The grids come back after a restart because they are loaded again by each track's hash.
    for (const Track& t : library->tracks())
        EXPECT_TRUE(t.beatGrid) << t.title.toStdString();
}

// A list long enough that the lists it replaces are freed off the loop: the rows follow every change and
// the order survives a restart.
TEST_F(LibraryTest, ALongListsRowsFollowEveryChange) {
    QList<Track> tracks;
    // The 1500 tracks share one path and a made-up hash and have no grid; they are written
    // straight to storage and then loaded by a restart.
    for (int i = 0; i < 1500; ++i)
        tracks.append(Track{LibraryService::newUuidV4(), path(QStringLiteral("x.wav")),
                            QStringLiteral("T%1").arg(i), QStringLiteral("Imported track"), 1000,
                            QString(64, 'b'), nullptr});
    await(storage->saveLibrary(tracks));
    restart();
    const auto rowIds = [&] {
        QStringList out;
        const PlaylistModel* rows = library->rows();
        for (int r = 0; r < rows->rowCount(); ++r)
            out << rows->data(rows->index(r), PlaylistModel::TrackIdRole).toString();
        return out;
    };
    const auto ids = [&] {
        QStringList out;
        for (const Track& t : library->tracks())
            out << t.id;
        return out;
    };

    // A target equal to the count moves the first track to the very end.
    await(library->reorder(0, 1500));
    EXPECT_EQ(library->tracks().last().title, "T0");
    EXPECT_EQ(rowIds(), ids());
    const QString middle = library->tracks()[700].id;
    await(library->removeTrack(middle));
    EXPECT_EQ(library->count(), 1499);
    EXPECT_EQ(rowIds(), ids());
    // The restored track goes back to the index it was removed from, not to the end.
    await(library->restoreTrack(middle));
    EXPECT_EQ(library->tracks()[700].id, middle);
    EXPECT_EQ(rowIds(), ids());

    const QStringList before = ids();
    // Work still queued on the global thread pool is allowed to finish before the services are
    // torn down.
    QThreadPool::globalInstance()->waitForDone();
    restart();
    EXPECT_EQ(ids(), before);
    EXPECT_EQ(rowIds(), before);
}

TEST_F(LibraryTest, OverlappingChangesEndWithTheLastList) {
    await(library->addTrack(clickWav(QStringLiteral("first.wav"))));
    const QString firstId = library->tracks().front().id;
    const QString second = clickWav(QStringLiteral("second.wav"), 1);
    const QString third = clickWav(QStringLiteral("third.wav"), 2);

    // Two imports and a removal in flight at once, as a cloud download during a page import would do.
    auto run = [&]() -> QCoro::Task<> {
        auto a = library->addTrack(second);
        auto b = library->addTrack(third);
        // All three operations start before any is awaited, and they are awaited in a different
        // order from the one they started in.
        auto c = library->removeTrack(firstId);
        co_await std::move(c);
        co_await std::move(a);
        co_await std::move(b);
    };
    await(run());

    QStringList got = titles();
    // The two imports may finish in either order, so the titles are sorted before comparing; the
    // stored list must still match the in-memory order exactly.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (QStringList{"second", "third"}));
    QStringList stored;
    for (const Track& t : storage->loadLibrary())
        stored << t.title;
    EXPECT_EQ(stored, titles());
    restart();
    EXPECT_EQ(titles().size(), 2);
}
