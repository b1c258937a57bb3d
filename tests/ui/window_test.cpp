// The window driven offscreen over the real controllers, stores and analysis, with the engine on test
// players and virtual time so that transitions happen when the test says so.
#include <cmath>

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QListView>
#include <QMimeData>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/beat_analysis_service.h"
#include "app.h"
#include "library/library_service.h"
#include "library/storage_service.h"
#include "platform/user_folders.h"
#include "playback/audio_engine.h"
#include "quick_items.h"
#include "state/beat_counter.h"
#include "state/display_settings.h"
#include "state/library_controller.h"
#include "state/player_controller.h"
#include "state/practice_controller.h"
#include "state/window_placement.h"
#include "support/account_objects.h"
#include "support/await.h"
#include "support/click_track.h"
#include "support/records.h"
#include "support/temp_dir.h"
#include "support/test_player.h"
#include "support/virtual_time.h"
#include "support/window_fixture.h"

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;

class WindowTest : public WindowFixture {
protected:
    void start(QList<Track> tracks = {}, const QStringList& absent = {}) {
        startWindow(std::move(tracks), absent);
        settle();
    }

    // Runs an engine or controller step to its end on virtual time.
    void run(QCoro::Task<> task) {
        if (auto failure = runOn(time, std::move(task))) std::rethrow_exception(failure);
        settle();
    }

    // Delivers what the engine published and lays the window out again.
    void settle() {
        VirtualTime::drainEvents();
        if (window) window->grabWindow();
    }

    // Searches the visual tree, where pages and delegates live whatever their owner.
    QQuickItem* item(const char* name, QQuickItem* under = nullptr) const {
        QQuickItem* found = findItem(under ? under : window->contentItem(), QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // An item of a scrolling page, scrolled into view.
    QQuickItem* revealed(const char* name, const char* scrollerName = "settingsScroll") {
        QQuickItem* scroller = item(scrollerName);
        QQuickItem* target = item(name);
        const double y =
            target->mapToItem(scroller->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
        const double most =
            std::max(0.0, scroller->property("contentHeight").toDouble() - scroller->height());
        scroller->setProperty("contentY", std::clamp(y - scroller->height() / 3, 0.0, most));
        settle();
        return target;
    }
    QObject* shell() const { return item("homeShell"); }
    QObject* page() const { return shell()->property("page").value<QObject*>(); }
    void showPage(int index) { click(item(QStringLiteral("nav%1").arg(index).toUtf8().constData())); }
    QString text(const char* name, QQuickItem* under = nullptr) const {
        return item(name, under)->property("text").toString();
    }
    bool shown(const char* name, QQuickItem* under = nullptr) const { return item(name, under)->isVisible(); }

    // Rows of the playlist, in list order, once laid out.
    QList<QQuickItem*> rows() const {
        QList<QQuickItem*> out;
        for (int i = 0;; ++i) {
            auto* row = findItem(window->contentItem(), QStringLiteral("row%1").arg(i));
            if (!row) return out;
            out.append(row);
        }
    }

    void click(QQuickItem* target) {
        ASSERT_NE(target, nullptr);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        settle();
    }

    void waitForImports(int count) {
        const bool done =
            QTest::qWaitFor([&] { return library->count() == count && !library->isImporting(); }, 60000);
        ASSERT_TRUE(done) << "library holds " << library->count();
        settle();
    }

    // Plays the first track from `from`, skips, and runs virtual time until the fade is under way.
    void startTransition() {
        run(player->togglePlayPause());
        time.advance(1s);
        // The skip runs on by itself; the test follows the engine's state.
        auto skip = player->next();
        ASSERT_TRUE(time.advanceUntil([&] { return engine->snapshot().isTransitioning; }, 10s));
        ASSERT_TRUE(
            time.advanceUntil([&] { return engine->snapshot().crossfadeProgress.value_or(0) > 0.2; }, 10s));
        settle();
    }

    void finishTransition() {
        ASSERT_TRUE(time.advanceUntil([&] { return !engine->snapshot().isTransitioning; }, 30s));
        settle();
    }

    QString settingsFile() const {
        QFile f(path(QStringLiteral("docs/settings.kvs")));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
};

QString clickFile(const QString& path, double bpm, double seconds = 4.0) {
    ClickTrack click;
    click.seconds = seconds;
    click.sampleRate = 22050;
    click.channels = 1;
    for (double t = 0.1; t < seconds; t += 60.0 / bpm)
        click.clickTimes.push_back(t);
    writeClickTrack(path, click);
    return path;
}

TEST_F(WindowTest, EmptyLibraryShowsTheEmptyStateUntilTheFirstImport) {
    start();
    EXPECT_TRUE(shown("emptyState"));
    EXPECT_FALSE(shown("trackList"));
    EXPECT_EQ(text("emptyTitle"), "No tracks yet");
    // No current track: no transport bar, the navigation bar right under the page.
    EXPECT_FALSE(shown("miniPlayerBar"));
    EXPECT_DOUBLE_EQ(item("pageLoader")->height() + item("navigationBar")->height(), window->height());

    const QString file = clickFile(path(QStringLiteral("Cadence 120.wav")), 120);
    QMetaObject::invokeMethod(page(), "importPaths", Q_ARG(QVariant, QVariant(QStringList{file})));
    EXPECT_FALSE(item("addButton")->isEnabled()) << "add button stays usable while importing";
    EXPECT_TRUE(shown("importProgress"));
    waitForImports(1);

    EXPECT_FALSE(shown("emptyState"));
    EXPECT_TRUE(shown("trackList"));
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(text("tileTitle", rows()[0]), "Cadence 120");
    EXPECT_TRUE(item("addButton")->isEnabled());
    EXPECT_FALSE(shown("importProgress"));
    // The first track becomes current without playing; the bar appears.
    EXPECT_TRUE(shown("miniPlayerBar"));
    EXPECT_EQ(text("miniTitle"), "Cadence 120");
}

TEST_F(WindowTest, AudioFilesDroppedOnTheWindowAreImportedOnThePlaylist) {
    start();
    showPage(2);
    const QString wav = clickFile(path(QStringLiteral("Dropped.wav")), 110);
    const QString text = path(QStringLiteral("notes.txt"));
    QFile(text).open(QIODevice::WriteOnly);
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(text), QUrl::fromLocalFile(wav)});
    const QPointF centre(window->width() / 2.0, window->height() / 2.0);
    QDragEnterEvent enter(centre.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(centre, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window, &drop);
    waitForImports(1);
    // Only the audio file; the page turns to the playlist, where the import shows.
    EXPECT_EQ(library->tracks().at(0).title, "Dropped");
    EXPECT_EQ(shell()->property("currentIndex").toInt(), 0);
    EXPECT_TRUE(window->property("pendingNotices").toList().isEmpty());
    EXPECT_EQ(this->text("noticeText"), "Added 1 track; left out 1 other file that is not audio.");
}

TEST_F(WindowTest, ADroppedFolderBringsItsAudioFilesAndADropWithoutAudioSaysSo) {
    start();
    const auto dropUrls = [&](const QList<QUrl>& urls) {
        QMimeData mime;
        mime.setUrls(urls);
        const QPoint centre(window->width() / 2, window->height() / 2);
        QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(window, &enter);
        EXPECT_TRUE(enter.isAccepted()) << "every drop is taken, and highlighted";
        settle();
        EXPECT_TRUE(shown("dropHighlight"));
        QDropEvent drop(QPointF(centre), Qt::CopyAction, &mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(window, &drop);
        settle();
        EXPECT_FALSE(shown("dropHighlight"));
    };

    // Nothing to import: said in words, nothing added.
    const QString notes = path(QStringLiteral("notes.txt"));
    QFile(notes).open(QIODevice::WriteOnly);
    dropUrls({QUrl::fromLocalFile(notes)});
    EXPECT_EQ(text("noticeText"), "Nothing to import: notes.txt is not an audio file.");
    EXPECT_EQ(library->count(), 0);

    // A folder, with a subfolder: its audio files in name order, the others counted.
    QDir().mkpath(path(QStringLiteral("reps/more")));
    clickFile(path(QStringLiteral("reps/Rep 10.wav")), 100, 2.0);
    clickFile(path(QStringLiteral("reps/Rep 2.wav")), 110, 2.0);
    clickFile(path(QStringLiteral("reps/more/Rep 3.wav")), 120, 2.0);
    QFile(path(QStringLiteral("reps/cover.jpg"))).open(QIODevice::WriteOnly);
    QFile(path(QStringLiteral("reps/more/notes.txt"))).open(QIODevice::WriteOnly);
    dropUrls({QUrl::fromLocalFile(path(QStringLiteral("reps")))});
    waitForImports(3);
    QStringList titles;
    for (const Track& t : library->tracks())
        titles << t.title;
    EXPECT_EQ(titles, (QStringList{"Rep 10", "Rep 2", "Rep 3"}));
    const QString added = "Added 3 tracks; left out 2 other files that are not audio.";
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return text("noticeText") == added || window->property("pendingNotices").toList().contains(added);
        },
        10000));
}

TEST_F(WindowTest, AFailingImportAmongThreeGivesOneNoticeAndImportsTheOthers) {
    start();
    const QString first = clickFile(path(QStringLiteral("first.wav")), 100);
    const QString broken = path(QStringLiteral("cadence.mp3"));
    {
        QFile f(broken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    }
    const QString third = clickFile(path(QStringLiteral("third.wav")), 140);
    QMetaObject::invokeMethod(page(), "importPaths",
                              Q_ARG(QVariant, QVariant(QStringList{first, broken, third})));
    waitForImports(2);

    ASSERT_EQ(rows().size(), 2);
    EXPECT_EQ(text("tileTitle", rows()[0]), "first");
    EXPECT_EQ(text("tileTitle", rows()[1]), "third");
    EXPECT_TRUE(shown("notice"));
    EXPECT_EQ(text("noticeText"), "cadence.mp3 is not an audio file Parvolane can read");
    // One notice for the failure, then how many came in.
    EXPECT_EQ(window->property("pendingNotices").toList(), QVariantList{"Added 2 tracks"});
    // Files that cannot be audio say what is wrong with them, in words.
    const QString empty = path(QStringLiteral("x.mp3"));
    QFile(empty).open(QIODevice::WriteOnly);
    const QString notAudio = path(QStringLiteral("notaudio.wav"));
    {
        QFile f(notAudio);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("This is a shopping list, not a recording.\n");
    }
    QMetaObject::invokeMethod(page(), "importPaths", Q_ARG(QVariant, QVariant(QStringList{empty, notAudio})));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return window->property("pendingNotices")
                .toList()
                .contains("notaudio.wav is not an audio file Parvolane can read");
        },
        20000))
        << window->property("pendingNotices").toList().size();
    EXPECT_TRUE(window->property("pendingNotices").toList().contains("x.mp3 is empty (0 bytes)"));
    // A vanished file names the path in the import's own words.
    QMetaObject::invokeMethod(page(), "importPaths",
                              Q_ARG(QVariant, QVariant(QStringList{path(QStringLiteral("gone.wav"))})));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return window->property("pendingNotices")
                .toList()
                .contains("Could not add gone.wav: Invalid argument(s): File does not exist: " +
                          path(QStringLiteral("gone.wav")));
        },
        10000));
}

TEST_F(WindowTest, RowsShowDurationTempoAndTheCurrentTrack) {
    start({track("fifty-nine", 59999, grid(127.5, 50, 0.9)), track("sixty", 60000, grid(100, 50, 0.2)),
           track("no grid", 185000, nullptr), track("empty grid", 0, std::make_shared<BeatGrid>())});
    ASSERT_EQ(rows().size(), 4);

    struct Expected {
        const char* duration;
        bool chip;
        const char* chipText;
        bool unavailable;
    };
    const Expected expected[] = {
        {"0:59", true, "128 BPM", false},
        {"1:00", false, "", true},
        {"3:05", false, "", false},
        {"0:00", false, "", true},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text("tileDuration", rows()[i]), expected[i].duration);
        EXPECT_EQ(shown("tempoChip", rows()[i]), expected[i].chip);
        if (expected[i].chip) {
            EXPECT_EQ(text("tempoText", rows()[i]), expected[i].chipText);
        }
        EXPECT_EQ(shown("beatSyncUnavailable", rows()[i]), expected[i].unavailable);
    }

    auto marked = [&]() {
        QList<int> out;
        for (int i = 0; i < rows().size(); ++i) {
            if (item("badgeIcon", rows()[i])->property("name").toString() == "equalizer") out.append(i);
        }
        return out;
    };
    EXPECT_EQ(marked(), QList<int>{0});

    // A tap plays that row; exactly that row is marked, its title gold and bold.
    click(item("tileDuration", rows()[1]));
    ASSERT_TRUE(time.advanceUntil([&] { return engine->snapshot().currentIndex == 1; }, 5s));
    settle();
    EXPECT_EQ(marked(), QList<int>{1});
    EXPECT_EQ(item("tileTitle", rows()[1])->property("color").value<QColor>(), QColor("#E3B341"));
    EXPECT_EQ(item("tileTitle", rows()[1])->property("font").value<QFont>().weight(), QFont::Bold);
    EXPECT_EQ(item("tileTitle", rows()[0])->property("color").value<QColor>(), QColor("#F4EFE4"));

    // Removing the current row takes it away at once; with nothing current no row is marked.
    click(item("removeButton", rows()[1]));
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->count() == 3; }, 10000));
    settle();
    EXPECT_EQ(rows().size(), 3);
    EXPECT_EQ(engine->snapshot().currentIndex, -1);
    EXPECT_EQ(marked(), QList<int>{});
    // It still sounds, so the transport bar keeps showing it.
    EXPECT_TRUE(shown("miniPlayerBar"));
    EXPECT_EQ(text("miniTitle"), "sixty");
}

TEST_F(WindowTest, DraggingARowByItsHandleReordersTheLibrary) {
    start({track("a", 60000, nullptr), track("b", 60000, nullptr), track("c", 60000, nullptr)});
    auto titles = [&]() {
        QStringList out;
        for (const Track& t : library->tracks())
            out.append(t.title);
        return out;
    };
    auto drag = [&](int row, double rowsDown) {
        QQuickItem* handle = item("dragHandle", rows()[row]);
        const QPoint from = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2)).toPoint();
        const int pitch = int(rows()[1]->y() - rows()[0]->y());
        QTest::mousePress(window, Qt::LeftButton, {}, from);
        // In small steps, as a hand moves.
        const int steps = 10;
        for (int i = 1; i <= steps; ++i) {
            QTest::mouseMove(window, from + QPoint(0, int(pitch * rowsDown * i / steps)));
            settle();
        }
        QTest::mouseRelease(window, Qt::LeftButton, {}, from + QPoint(0, int(pitch * rowsDown)));
        settle();
    };

    // The first row carried below the last: the list reports old 0, new 3.
    drag(0, 2.2);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return titles() == QStringList{"b", "c", "a"};
        },
        5000))
        << titles().join(",").toStdString();
    settle();
    EXPECT_EQ(text("tileTitle", rows()[2]), "a");
    // The last carried to the top.
    drag(2, -2.2);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return titles() == QStringList{"a", "b", "c"};
        },
        5000))
        << titles().join(",").toStdString();
    settle();
    EXPECT_EQ(text("tileTitle", rows()[0]), "a");
    // A short nudge puts it back where it was.
    drag(1, 0.3);
    QTest::qWait(100);
    EXPECT_EQ(titles(), (QStringList{"a", "b", "c"}));
}

// A row carried from one end of a long list to the other is one move for the view: every other row keeps
// its delegate and only shifts by a place.
TEST_F(WindowTest, ARowCarriedAcrossALongListLeavesTheOtherRowsTheirDelegates) {
    QList<Track> tracks;
    for (int i = 0; i < 200; ++i)
        tracks.append(track(QStringLiteral("t%1").arg(i), 60000, nullptr));
    start(tracks);
    const QList<QQuickItem*> before = rows();
    ASSERT_GE(before.size(), 4);

    run(library->reorder(0, 200));
    const QList<QQuickItem*> down = rows();
    ASSERT_GE(down.size(), before.size() - 1);
    for (int r = 1; r < before.size(); ++r)
        EXPECT_EQ(down[r - 1], before[r]) << "row " << r;
    EXPECT_EQ(text("tileTitle", down[0]), "t1");

    run(library->reorder(199, 0));
    const QList<QQuickItem*> up = rows();
    ASSERT_GE(up.size(), before.size());
    for (int r = 1; r < before.size(); ++r)
        EXPECT_EQ(up[r], before[r]) << "row " << r;
    EXPECT_EQ(text("tileTitle", up[0]), "t0");
}

TEST_F(WindowTest, TransportBarFollowsThePageAndTheTransition) {
    start({track("one", 60000, grid(120, 100, 0.9)), track("two", 60000, grid(120, 100, 0.9))});
    EXPECT_TRUE(shown("miniPlayerBar"));
    showPage(1);
    EXPECT_FALSE(shown("miniPlayerBar"));
    showPage(2);
    EXPECT_TRUE(shown("miniPlayerBar"));

    startTransition();
    EXPECT_FALSE(item("miniPrevious")->isEnabled());
    EXPECT_FALSE(item("miniNext")->isEnabled());
    EXPECT_TRUE(item("miniPlayPause")->isEnabled());
    EXPECT_EQ(item("miniStatusIcon")->property("name").toString(), "sync");

    // On the now-playing page the meter stands where the transport row was, and the slider rests.
    showPage(1);
    EXPECT_TRUE(shown("crossfadeMeter"));
    EXPECT_FALSE(shown("transportRow"));
    EXPECT_FALSE(item("positionSlider")->isEnabled());
    const double progress = *engine->snapshot().crossfadeProgress;
    EXPECT_NEAR(item("fill", item("incomingBar"))->width() /
                    item("fill", item("incomingBar"))->parentItem()->width(),
                progress, 1e-9);

    finishTransition();
    EXPECT_FALSE(shown("crossfadeMeter"));
    EXPECT_TRUE(shown("transportRow"));
    EXPECT_TRUE(item("positionSlider")->isEnabled());
    EXPECT_EQ(text("title"), "two");
    showPage(0);
    EXPECT_TRUE(item("miniNext")->isEnabled());
    EXPECT_EQ(item("miniStatusIcon")->property("name").toString(), "note");
}

TEST_F(WindowTest, NowPlayingShowsTimesAndTheBeatLock) {
    for (TestPlayer* p : players)
        p->lengths[musicFile(QStringLiteral("locked"))] = 3600s;
    start({track("locked", 3600000, grid(119.6, 16, 0.5)), track("loose", 60000, grid(119.6, 16, 0.34))});
    run(player->playAtIndex(0));
    run(player->togglePlayPause()); // paused, so the position stands still
    run(player->seek(59900ms));
    // The next position poll publishes where the deck stands.
    time.advance(250ms);
    showPage(1);
    EXPECT_EQ(text("positionText"), "0:59");
    EXPECT_EQ(text("durationText"), "60:00");
    EXPECT_EQ(text("badgeText"), QStringLiteral("120 BPM \u00B7 beat-locked"));
    EXPECT_NEAR(item("positionSlider")->property("value").toDouble(), 59.9 / 3600, 1e-6);

    run(player->playAtIndex(1));
    EXPECT_EQ(text("badgeText"), "plain crossfade");
    // Space plays and pauses from anywhere in the window.
    const bool before = engine->snapshot().isPlaying;
    QTest::keyClick(window, Qt::Key_Space);
    time.advance(100ms);
    settle();
    EXPECT_NE(engine->snapshot().isPlaying, before);
}

TEST_F(WindowTest, NowPlayingWithoutATrackShowsOnlyTheHint) {
    start();
    showPage(1);
    EXPECT_TRUE(shown("emptyText"));
    EXPECT_EQ(text("emptyText"), "Add tracks to your playlist to start playing");
    EXPECT_FALSE(shown("nowPlaying"));
}

TEST_F(WindowTest, ModeChipsSetAndSave) {
    start({track("one", 60000, grid(120, 100, 0.9))});
    showPage(1);
    EXPECT_FALSE(settingsFile().contains("sequential"));
    // The selected order chip still saves its order.
    click(revealed("chipSequential", "nowPlayingScroll"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return settingsFile().contains("sequential"); }, 5000));

    struct Tap {
        const char* chip;
        RepeatMode after;
    };
    const Tap taps[] = {{"chipRepeatAll", RepeatMode::all},
                        {"chipRepeatOne", RepeatMode::one},
                        {"chipRepeatOne", RepeatMode::off},
                        {"chipRepeatAll", RepeatMode::all},
                        {"chipRepeatAll", RepeatMode::off}};
    for (const Tap& tap : taps) {
        SCOPED_TRACE(tap.chip);
        click(item(tap.chip));
        ASSERT_TRUE(QTest::qWaitFor([&] { return storage.loadRepeatMode() == tap.after; }, 5000));
        settle();
        EXPECT_EQ(engine->snapshot().repeatMode, tap.after);
        EXPECT_EQ(item("chipRepeatOne")->property("selected").toBool(), tap.after == RepeatMode::one);
        EXPECT_EQ(item("chipRepeatAll")->property("selected").toBool(), tap.after == RepeatMode::all);
    }
    click(item("chipRandom"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return storage.loadPlaybackOrder() == PlaybackOrder::random; }, 5000));
    settle();
    EXPECT_TRUE(item("chipRandom")->property("selected").toBool());
    EXPECT_FALSE(item("chipSequential")->property("selected").toBool());
}

TEST_F(WindowTest, CrossfadeSliderSavesEveryWholeStepWhileDragging) {
    start();
    showPage(2);
    EXPECT_EQ(text("crossfadeSubtitle"), "4 beats of the outgoing track");
    EXPECT_TRUE(item("tempoMatchSwitch")->property("checked").toBool());
    QQuickItem* slider = item("crossfadeSlider");
    EXPECT_DOUBLE_EQ(slider->property("value").toDouble(), 4.0);

    // Positions of whole values along the groove.
    const double left = slider->property("leftPadding").toDouble();
    const double groove = slider->property("availableWidth").toDouble();
    auto at = [&](double beats) {
        return slider->mapToScene(QPointF(left + groove * (beats - 1) / 15.0, slider->height() / 2))
            .toPoint();
    };
    QTest::mousePress(window, Qt::LeftButton, {}, at(4));
    settle();
    QList<double> saved;
    for (double beats : {4.4, 5.0, 5.3, 6.0, 7.0}) {
        QTest::mouseMove(window, at(beats));
        settle();
        saved.append(storage.loadCrossfadeBeats());
    }
    // Stored while the thumb is still held, at each whole value passed.
    EXPECT_EQ(saved, (QList<double>{4, 5, 5, 6, 7}));
    EXPECT_EQ(slider->findChild<QObject*>(QStringLiteral("crossfadeBubble"))->property("text").toString(),
              "7 beats");
    QTest::mouseRelease(window, Qt::LeftButton, {}, at(7));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return text("crossfadeSubtitle") == "7 beats of the outgoing track"; }, 5000));
    EXPECT_DOUBLE_EQ(engine->crossfadeBeats, 7.0);

    click(item("tempoMatchSwitch"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !storage.loadTempoMatchEnabled(); }, 5000));
    EXPECT_FALSE(engine->tempoMatchEnabled);
}

// "Next track enters" is kept with the other settings and honoured by the engine; the playlist's next row
// and the now-playing page say where the next track will enter.
TEST_F(WindowTest, TheEntrySettingIsSavedAndThePagesShowWhereTheNextTrackEnters) {
    start({track("one", 60000, grid(120, 100, 0.9)), track("two", 60000, grid(120, 100, 0.9))});
    const auto fmt = [](double seconds) {
        const int whole = static_cast<int>(seconds);
        return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
    };
    showPage(2);
    EXPECT_TRUE(item("chipBestMatch")->property("selected").toBool());
    EXPECT_FALSE(item("chipFirstBeat")->property("selected").toBool());

    for (const EntryPoint entry : {EntryPoint::firstBeat, EntryPoint::bestMatch}) {
        SCOPED_TRACE(nameOf(entry).toStdString());
        showPage(2);
        click(item(entry == EntryPoint::firstBeat ? "chipFirstBeat" : "chipBestMatch"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return storage.loadEntryPoint() == entry; }, 5000));
        settle();
        EXPECT_EQ(engine->entryPoint, entry);
        EXPECT_EQ(item("chipFirstBeat")->property("selected").toBool(), entry == EntryPoint::firstBeat);
        time.advance(250ms); // the next poll works the entry out again
        settle();
        const auto next = engine->nextEntry();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->index, 1);
        if (entry == EntryPoint::firstBeat) {
            EXPECT_EQ(next->seconds, 0.25);
        }
        const QString at = fmt(next->seconds);

        showPage(0);
        ASSERT_EQ(rows().size(), 2);
        EXPECT_FALSE(shown("entryText", rows()[0]));
        EXPECT_TRUE(shown("entryText", rows()[1]));
        EXPECT_EQ(text("entryText", rows()[1]), "Enters at " + at);
        showPage(1);
        EXPECT_EQ(text("nextEntryText"), "Next: two, enters at " + at);
        // The waveform marks the beat the fade leaves on.
        EXPECT_GT(next->leavesAt, 0.0);
        EXPECT_EQ(item("beatWaveform")->property("transitionBeatMs").toDouble(),
                  static_cast<double>(std::llround(next->leavesAt * 1000.0)));
    }
    // The last track has nothing after it: nothing is shown.
    run(player->playAtIndex(1));
    time.advance(250ms);
    settle();
    EXPECT_FALSE(shown("nextEntryText"));
    EXPECT_EQ(item("beatWaveform")->property("transitionBeatMs").toDouble(), -1.0);
}

TEST_F(WindowTest, TheFileDialogTakesManyFilesInAnyCaseAndTheyAreImportedInItsOrder) {
    start();
    // The default window fits a 1366x768 screen with a panel and the title bar.
    EXPECT_LE(window->width(), 1366);
    EXPECT_LE(window->height(), 768 - 48 - 32);

    const QString takes = path(QStringLiteral("takes"));
    QDir().mkpath(takes);
    clickFile(takes + QStringLiteral("/ZOOM0001.WAV"), 100);
    clickFile(takes + QStringLiteral("/cadence.wav"), 120);
    clickFile(takes + QStringLiteral("/Take 3.wav"), 140);
    for (const char* other : {"notes.txt", "e.Flac", "f.opus", "g.AIFF"}) {
        QFile f(takes + QLatin1Char('/') + QLatin1String(other));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString formats = path(QStringLiteral("formats"));
    QDir().mkpath(formats);

    auto& files = app->fileDialog();
    QSignalSpy picked(&files, &platform::AudioFileDialog::picked);
    click(item("addButton"));
    QFileDialog* dialog = files.dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog->nameFilters().size(), 2);
    EXPECT_EQ(dialog->nameFilters().last(), "All files (*)");
    dialog->setDirectory(takes);

    // Every audio file is listed, whatever the case of its extension; the text file is not.
    auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
    ASSERT_NE(view, nullptr);
    auto listed = [&]() {
        QStringList names;
        for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r)
            names.append(view->model()->index(r, 0, view->rootIndex()).data().toString());
        names.sort(Qt::CaseInsensitive);
        return names;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed().size() >= 6; }, 10000))
        << listed().join(",").toStdString();
    EXPECT_EQ(listed(),
              (QStringList{"cadence.wav", "e.Flac", "f.opus", "g.AIFF", "Take 3.wav", "ZOOM0001.WAV"}));
    // "All files" shows the rest too.
    dialog->selectNameFilter(dialog->nameFilters().last());
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed().contains("notes.txt"); }, 10000));
    dialog->selectNameFilter(dialog->nameFilters().first());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listed().contains("notes.txt"); }, 10000));
    for (const char* other : {"e.Flac", "f.opus", "g.AIFF"})
        QFile::remove(takes + QLatin1Char('/') + QLatin1String(other));
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed().size() == 3; }, 10000));

    // Ctrl+A selects all of them; Open hands them over in one go.
    view->setFocus();
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
    ASSERT_EQ(picked.size(), 1);
    const QStringList paths = picked.at(0).at(0).toStringList();
    ASSERT_EQ(paths.size(), 3);
    waitForImports(3);
    QStringList titles, expected;
    for (const Track& t : library->tracks())
        titles.append(t.filePath);
    EXPECT_EQ(titles, paths);
    EXPECT_TRUE(QTest::qWaitFor([&] { return text("noticeText") == "Added 3 tracks"; }, 5000));

    // The next opening starts where the files were taken from.
    click(item("addButton"));
    ASSERT_NE(files.dialog(), nullptr);
    EXPECT_EQ(QDir(files.dialog()->directory()).absolutePath(), QDir(takes).absolutePath());
    files.dialog()->reject();
    settle();
    EXPECT_EQ(picked.size(), 1);
}

TEST_F(WindowTest, AfterAddingTheListShowsTheFirstNewRow) {
    QList<Track> many;
    for (int i = 0; i < 30; ++i)
        many.append(track(QStringLiteral("take %1").arg(i, 2, 10, QLatin1Char('0')), 60000, nullptr));
    start(many);
    auto* list = item("trackList");
    EXPECT_EQ(list->property("contentY").toDouble(), list->property("originY").toDouble());
    const QString file = clickFile(path(QStringLiteral("New take.wav")), 120);
    QMetaObject::invokeMethod(page(), "importPaths", Q_ARG(QVariant, QVariant(QStringList{file})));
    waitForImports(31);
    ASSERT_TRUE(QTest::qWaitFor([&] { return text("noticeText") == "Added 1 track"; }, 5000));
    settle();
    QQuickItem* row = item("row30");
    ASSERT_NE(row, nullptr);
    const QRectF shownArea = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    EXPECT_TRUE(shownArea.contains(row->mapRectToScene(QRectF(0, 0, row->width(), row->height()))));
}

// In a wide window rows, sliders and cards keep a comfortable width, centred.
TEST_F(WindowTest, AWideWindowCentresItsContentAtAComfortableWidth) {
    start({track("one", 60000, grid(120, 100, 0.9))});
    window->resize(1366, 740);
    settle();
    const auto extent = [&](QQuickItem* it) {
        return it->mapRectToScene(QRectF(0, 0, it->width(), it->height()));
    };
    for (const auto& [page, name] :
         {std::pair{0, "row0"}, std::pair{1, "positionSlider"}, std::pair{2, "crossfadeSlider"}}) {
        SCOPED_TRACE(name);
        showPage(page);
        QQuickItem* it = item(name);
        ASSERT_NE(it, nullptr);
        const QRectF r = extent(it);
        EXPECT_LE(r.width(), 720);
        EXPECT_NEAR(r.center().x(), 683, 12) << "centred";
    }
}

// The window comes back where and as large as it was left.
TEST_F(WindowTest, TheWindowsPlaceAndSizeAreStoredAndRestored) {
    start({});
    {
        WindowPlacement placement(*window, storage);
        window->setGeometry(QRect(30, 40, 500, 600));
        settle();
        placement.save();
        ASSERT_TRUE(QTest::qWaitFor([&] { return storage.loadWindowGeometry() == window->geometry(); }, 5000))
            << storage.loadWindowGeometry().value_or(QRect()).width();
    }
    const QRect stored = *storage.loadWindowGeometry();
    window->setGeometry(QRect(0, 0, 400, 620));
    WindowPlacement(*window, storage).restore();
    EXPECT_EQ(window->geometry(), stored);
    // A place on a screen that is no longer there is left to the system.
    parvolane::test::await(storage.saveWindowGeometry(QRect(5000, 4000, 480, 680)));
    WindowPlacement(*window, storage).restore();
    EXPECT_EQ(window->geometry(), stored);
}

TEST_F(WindowTest, EveryPageScrollsAtTheSmallestWindowAndChipsStayPut) {
    start({track("one", 60000, grid(120, 100, 0.9))});
    window->resize(window->minimumWidth(), window->minimumHeight());
    ASSERT_EQ(window->size(), QSize(360, 560));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        settle();
        QQuickItem* nav = item("navigationBar");
        return nav->mapToScene(QPointF(0, nav->height())).y() <= 560;
    }));

    struct Case {
        int page;
        const char* scroller;
        const char* last; // the lowest control of the page
    };
    for (const Case& c :
         {Case{1, "nowPlayingScroll", "volumeSlider"}, Case{1, "nowPlayingScroll", "chipRepeatAll"},
          Case{2, "settingsScroll", "tempoHighBox"}}) {
        SCOPED_TRACE(c.last);
        showPage(c.page);
        QQuickItem* scroller = item(c.scroller);
        const double overflow = scroller->property("contentHeight").toDouble() - scroller->height();
        if (overflow > 0) scroller->setProperty("contentY", overflow);
        settle();
        QQuickItem* target = item(c.last);
        const QRectF shownArea =
            scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
        EXPECT_TRUE(target->isVisible());
        EXPECT_TRUE(
            shownArea.contains(target->mapRectToScene(QRectF(0, 0, target->width(), target->height()))))
            << "out of reach at " << overflow;
    }

    // Choosing chips moves neither the chips nor the page.
    showPage(1);
    QQuickItem* scroller = item("nowPlayingScroll");
    scroller->setProperty("contentY", scroller->property("contentHeight").toDouble() - scroller->height());
    settle();
    auto places = [&]() {
        QList<QPointF> out;
        for (const char* chip : {"chipSequential", "chipRandom", "chipRepeatOne", "chipRepeatAll"})
            out.append(item(chip)->mapToScene(QPointF(0, 0)));
        out.append(QPointF(scroller->property("contentY").toDouble(),
                           scroller->property("contentHeight").toDouble()));
        return out;
    };
    const auto before = places();
    click(item("chipRepeatOne"));
    click(item("chipRandom"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return storage.loadPlaybackOrder() == PlaybackOrder::random; }, 5000));
    settle();
    EXPECT_EQ(places(), before);
}

TEST_F(WindowTest, RemovalsCanBeUndoneAndARemovedPlayingTrackKeepsItsControls) {
    start({track("a", 60000, nullptr), track("b", 60000, nullptr), track("c", 60000, nullptr)});
    auto titles = [&]() {
        QStringList out;
        for (const Track& t : library->tracks())
            out.append(t.title);
        return out;
    };
    // A track that is not playing goes back to its place.
    click(item("removeButton", rows()[0]));
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->count() == 2; }, 5000));
    settle();
    EXPECT_EQ(text("noticeText"), "Removed a");
    ASSERT_TRUE(shown("noticeAction"));
    EXPECT_EQ(text("noticeAction"), "Undo");
    click(item("noticeAction"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->count() == 3; }, 5000));
    EXPECT_EQ(titles(), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(storage.loadLibrary().size(), 3) << "the undo is saved";
    settle();
    EXPECT_FALSE(shown("notice"));

    // The playing track keeps sounding and showing; Undo puts it back, current again.
    run(player->playAtIndex(1));
    click(item("removeButton", rows()[1]));
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->count() == 2; }, 5000));
    settle();
    EXPECT_EQ(engine->snapshot().currentIndex, -1);
    ASSERT_TRUE(shown("miniPlayerBar"));
    EXPECT_EQ(text("miniTitle"), "b");
    click(item("noticeAction"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->count() == 3; }, 5000));
    EXPECT_EQ(titles(), (QStringList{"a", "b", "c"}));
    ASSERT_TRUE(time.advanceUntil([&] { return engine->snapshot().currentIndex == 1; }, 2s));

    // Removed for good: pause and play still act on it, the now-playing page still shows it.
    click(item("removeButton", rows()[1]));
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->count() == 2; }, 5000));
    settle();
    EXPECT_EQ(text("miniTitle"), "b");
    click(item("miniPlayPause"));
    ASSERT_TRUE(time.advanceUntil([&] { return !engine->snapshot().isPlaying; }, 2s));
    click(item("miniPlayPause"));
    ASSERT_TRUE(time.advanceUntil([&] { return engine->snapshot().isPlaying; }, 2s));
    showPage(1);
    EXPECT_TRUE(shown("nowPlaying"));
    EXPECT_EQ(text("title"), "b");
    showPage(0);

    // "Next" goes on with the track that followed it.
    click(item("miniNext"));
    ASSERT_TRUE(time.advanceUntil(
        [&] { return engine->snapshot().currentTrack() && engine->snapshot().currentTrack()->title == "c"; },
        5s));
    settle();
    EXPECT_EQ(text("miniTitle"), "c");
}

TEST_F(WindowTest, DraggingToTheListsEdgeScrollsItAndTheWheelWorksDuringADrag) {
    QList<Track> many;
    for (int i = 0; i < 30; ++i)
        many.append(track(QStringLiteral("take %1").arg(i, 2, 10, QLatin1Char('0')), 60000, nullptr));
    start(many);
    auto* list = item("trackList");

    // The scroll bar stands beside the rows' handles, not over them.
    QQuickItem* bar = item("trackScrollBar");
    const QRectF barArea = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
    for (QQuickItem* row : rows()) {
        QQuickItem* handle = item("dragHandle", row);
        EXPECT_FALSE(
            barArea.intersects(handle->mapRectToScene(QRectF(0, 0, handle->width(), handle->height()))));
    }

    QQuickItem* handle = item("dragHandle", rows()[0]);
    QPoint at = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2)).toPoint();
    QTest::mousePress(window, Qt::LeftButton, {}, at);
    at += QPoint(0, 10);
    QTest::mouseMove(window, at);
    settle();

    // The wheel scrolls the list while the row is held.
    const double top = list->property("contentY").toDouble();
    QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::LeftButton, {},
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window, &wheel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->property("contentY").toDouble() > top; }, 3000));

    // Held at the bottom edge, the list runs to its end.
    const QPointF bottom = list->mapToScene(QPointF(list->width() / 2, list->height() - 8));
    for (int y = at.y(); y < int(bottom.y()); y += 40) {
        QTest::mouseMove(window, QPoint(at.x(), y));
        settle();
    }
    at = QPoint(at.x(), int(bottom.y()));
    QTest::mouseMove(window, at);
    const double end =
        list->property("originY").toDouble() + list->property("contentHeight").toDouble() - list->height();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->property("contentY").toDouble() >= end - 1; }, 10000))
        << list->property("contentY").toDouble() << " of " << end;
    QTest::mouseRelease(window, Qt::LeftButton, {}, at);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->tracks().front().title != "take 00"; }, 5000));
    // Carried far below what the window showed at the start.
    int landed = -1;
    for (int i = 0; i < library->tracks().size(); ++i)
        if (library->tracks()[i].title == "take 00") landed = i;
    EXPECT_GE(landed, 25);
}

TEST_F(WindowTest, TheVolumeScalesBothDecksAndIsSaved) {
    start({track("one", 60000, grid(120, 100, 0.9)), track("two", 60000, grid(120, 100, 0.9))});
    showPage(1);
    QQuickItem* scroller = item("nowPlayingScroll");
    scroller->setProperty("contentY", scroller->property("contentHeight").toDouble() - scroller->height());
    settle();
    QQuickItem* slider = item("volumeSlider");
    EXPECT_DOUBLE_EQ(slider->property("value").toDouble(), 1.0);
    auto clickAt = [&](QQuickItem* s, double value) {
        const double left = s->property("leftPadding").toDouble();
        const double groove = s->property("availableWidth").toDouble();
        QTest::mouseClick(window, Qt::LeftButton, {},
                          s->mapToScene(QPointF(left + groove * value, s->height() / 2)).toPoint());
        settle();
    };
    // Where a click lands depends on the handle's width: the test follows the value the slider took.
    auto setBy = [&](QQuickItem* s, double near) {
        clickAt(s, near);
        const double value = s->property("value").toDouble();
        EXPECT_NEAR(value, near, 0.1);
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return std::abs(storage.loadMasterVolume() - value) < 1e-9; }, 5000))
            << "slider at " << value << ", stored " << storage.loadMasterVolume();
        settle();
        return value;
    };
    const double half = setBy(slider, 0.5);
    EXPECT_NEAR(engine->masterVolume(), half, 1e-9);
    // The active deck plays at its full gain times the volume; the standby deck stays silent.
    EXPECT_NEAR(players[0]->volume(), half, 1e-9);
    EXPECT_DOUBLE_EQ(players[1]->volume(), 0.0);

    // During a fade both decks carry it: out² + in² is the volume squared.
    startTransition();
    const double out = players[0]->volume(), in = players[1]->volume();
    EXPECT_GT(in, 0.0);
    EXPECT_NEAR(out * out + in * in, half * half, 1e-9);
    finishTransition();
    EXPECT_NEAR(players[1]->volume(), half, 1e-9);

    // The compact bar has the same control.
    showPage(0);
    click(item("miniVolume"));
    QObject* popup =
        app->engine().rootObjects().first()->findChild<QObject*>(QStringLiteral("miniVolumePopup"));
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->property("opened").toBool(); }, 2000));
    settle();
    slider = item("volumeSlider");
    EXPECT_NEAR(slider->property("value").toDouble(), half, 1e-9);
    const double louder = setBy(slider, 0.8);
    EXPECT_NEAR(players[1]->volume(), louder, 1e-9);
}

TEST_F(WindowTest, ARowWhoseFileIsGoneSaysSoAndWhereItWasExpected) {
    start({track("here", 60000, grid(120, 100, 0.9)), track("gone", 60000, grid(120, 100, 0.9)),
           track("later", 60000, nullptr)},
          {"gone"});
    // Looked for when the playlist loads.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            settle();
            return shown("fileNotFound", rows()[1]);
        },
        5000));
    EXPECT_EQ(text("fileNotFound", rows()[1]), "File not found");
    EXPECT_FALSE(shown("tempoChip", rows()[1]));
    EXPECT_FALSE(shown("fileNotFound", rows()[0]));
    EXPECT_TRUE(shown("tempoChip", rows()[0]));

    // A tap names the file and the folder it was expected in, and plays nothing.
    click(item("tileTitle", rows()[1]));
    EXPECT_EQ(text("noticeText"), "File not found: gone.wav was expected in " +
                                      QDir::toNativeSeparators(path(QStringLiteral("music"))));
    time.advance(500ms);
    EXPECT_FALSE(engine->snapshot().isPlaying);

    // A file that vanishes while the program runs is found out when its play fails.
    QFile::remove(musicFile(QStringLiteral("later")));
    for (TestPlayer* p : players)
        p->failingPaths.insert(musicFile(QStringLiteral("later")));
    try {
        run(player->playAtIndex(2));
        ADD_FAILURE() << "a missing file played";
    } catch (const std::exception& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), "File not found: later.wav was expected in " +
                                                   QDir::toNativeSeparators(path(QStringLiteral("music"))));
    }
    settle();
    EXPECT_TRUE(shown("fileNotFound", rows()[2]));

    // Put back, the row plays again.
    QFile(musicFile(QStringLiteral("gone"))).open(QIODevice::WriteOnly);
    click(item("tileTitle", rows()[1]));
    ASSERT_TRUE(time.advanceUntil(
        [&] { return engine->snapshot().currentIndex == 1 && engine->snapshot().isPlaying; }, 5s));
    settle();
    EXPECT_FALSE(shown("fileNotFound", rows()[1]));
}

TEST_F(WindowTest, WithoutASoundDeviceOneClearMessageAndTheCurrentTrackStays) {
    for (TestPlayer* p : players)
        p->noOutput = true;
    start({track("one", 60000, nullptr), track("two", 60000, nullptr)});
    // The first track is still the current one, shown in the bar.
    EXPECT_EQ(engine->snapshot().currentIndex, 0);
    ASSERT_TRUE(shown("miniPlayerBar"));
    EXPECT_EQ(text("miniTitle"), "one");
    EXPECT_FALSE(shown("notice"));

    const QString message = "No sound device was found. Connect speakers or headphones, then try again.";
    click(item("tileTitle", rows()[1]));
    ASSERT_TRUE(time.advanceUntil([&] { return text("noticeText") == message; }, 5s));
    // Tapped again, and play pressed: the same message is not stacked up.
    click(item("tileTitle", rows()[1]));
    time.advance(1s);
    click(item("miniPlayPause"));
    time.advance(1s);
    settle();
    EXPECT_TRUE(window->property("pendingNotices").toList().isEmpty())
        << window->property("pendingNotices").toStringList().join(" | ").toStdString();
    EXPECT_EQ(text("noticeText"), message);
    // The tapped track is the current one, though silent.
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
    EXPECT_FALSE(engine->snapshot().isPlaying);
    EXPECT_EQ(text("miniTitle"), "two");
    EXPECT_EQ(item("badgeIcon", rows()[1])->property("name").toString(), "equalizer");

    // With a device back, play starts the current track.
    for (TestPlayer* p : players)
        p->noOutput = false;
    click(item("miniPlayPause"));
    ASSERT_TRUE(time.advanceUntil([&] { return engine->snapshot().isPlaying; }, 5s));
    EXPECT_EQ(engine->snapshot().currentIndex, 1);
}

// A 180 BPM cadence that the analysis listed at 60: a hit in the envelope on every third of its beats'
// period.
BeatGridPtr cadenceReadAtAThird() {
    auto g = std::make_shared<BeatGrid>(*grid(60, 40, 0.9));
    std::fill(g->onsetEnvelope.begin(), g->onsetEnvelope.end(), 0.05);
    for (double t = g->beatTimes.front(); t < g->beatTimes.back() + 1.0; t += 1.0 / 3.0)
        g->onsetEnvelope[std::size_t(std::llround(t / g->hopSeconds))] = 0.9;
    return g;
}

TEST_F(WindowTest, CountsFollowTheBeatsWithAFlashAndTheChosenPhrase) {
    for (TestPlayer* p : players)
        p->lengths[musicFile(QStringLiteral("cadence"))] = 60s;
    start({track("cadence", 60000, grid(120, 100, 0.9))});
    showPage(1);
    ASSERT_TRUE(shown("phraseCount"));
    QQuickItem* counts = item("phraseCount");
    const QString name = counts->property("Accessible.name").toString();
    run(player->togglePlayPause());
    // Beats every 0.5 s from 0.25 s: count n+1 of 8 just after beat n, from the clock between the reports.
    const int flashesBefore = counter->beatSerial();
    for (int beat = 1; beat <= 11; ++beat) {
        time.advance(500ms);
        settle();
        const double t = std::chrono::duration<double>(engine->snapshot().position).count();
        const int expected = int(std::floor((counter->positionSeconds() - 0.25) / 0.5 + 1e-9)) % 8 + 1;
        EXPECT_EQ(text("countText"), QString::number(expected)) << "at " << t;
    }
    EXPECT_GE(counter->beatSerial() - flashesBefore, 10);
    // What a screen reader is told stays the same on every count; Enter reads the count out.
    EXPECT_EQ(counts->property("Accessible.name").toString(), name);
    counts->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Return);
    settle();
    EXPECT_EQ(counts->property("spoken").toString(), QStringLiteral("Count %1 of 8").arg(text("countText")));

    // Four counts to a phrase from Settings, kept in the store.
    showPage(2);
    click(revealed("countsChip4"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return storage.loadCountsPerPhrase() == 4; }, 5000));
    showPage(1);
    time.advance(500ms);
    settle();
    EXPECT_EQ(text("countText").toInt(), int(std::floor((counter->positionSeconds() - 0.25) / 0.5)) % 4 + 1);
    int dots = 0;
    for (QQuickItem* child : item("countDots")->childItems())
        dots += child->inherits("QQuickRectangle");
    EXPECT_EQ(dots, 4);
}

TEST_F(WindowTest, TemposShowAsADrummerCountsThemOnlyWhenAsked) {
    for (TestPlayer* p : players)
        p->lengths[musicFile(QStringLiteral("cadence"))] = 60s;
    start({track("cadence", 60000, cadenceReadAtAThird())});
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(text("tempoText", rows()[0]), "60 BPM");

    showPage(2);
    EXPECT_FALSE(item("countedTempoSwitch")->property("checked").toBool());
    click(revealed("countedTempoSwitch"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return storage.loadCountedTempoShown(); }, 5000));
    settle();
    showPage(0);
    EXPECT_EQ(text("tempoText", rows()[0]), "180 BPM");
    showPage(1);
    EXPECT_EQ(text("badgeText"), QStringLiteral("180 BPM \u00B7 beat-locked"));
    // Counted at 180 too: three counts to each listed beat.
    run(player->togglePlayPause());
    for (int step = 0; step < 7; ++step) {
        time.advance(333ms);
        settle();
        EXPECT_EQ(text("countText").toInt(),
                  int(std::floor((counter->positionSeconds() - 0.25) * 3 + 1e-9)) % 8 + 1);
    }
    // The grid in the store is the analysis's.
    EXPECT_DOUBLE_EQ(storage.loadBeatGrid(library->tracks()[0].fileHash)->bpm, 60.0);

    // A range with no room for a tempo and its double is refused with a notice; the setting stays.
    showPage(2);
    QQuickItem* high = item("tempoHighBox");
    high->setProperty("value", 100);
    QMetaObject::invokeMethod(high, "valueModified");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            settle();
            return text("noticeText").contains("not one to count in");
        },
        5000));
    EXPECT_EQ(high->property("value").toInt(), 200);
    EXPECT_EQ(storage.loadCountedTempoRange().high, 200.0);
}

TEST_F(WindowTest, TheWaveformGoesToTheBeatClickedOrKeyedAndRedrawsOnlyForNewData) {
    for (TestPlayer* p : players)
        p->lengths[musicFile(QStringLiteral("cadence"))] = 50s;
    start({track("cadence", 50000, grid(120, 100, 0.9))});
    run(player->playAtIndex(0));
    run(player->togglePlayPause());
    showPage(1);
    QQuickItem* wave = item("beatWaveform");
    ASSERT_TRUE(wave->isVisible());
    const int builds = wave->property("rebuilds").toInt();
    // A click a little after the beat at 10.25 s lands on it.
    const QPointF at = wave->mapToScene(QPointF(wave->width() * 10.3 / 50.0, wave->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, at.toPoint());
    settle();
    time.advance(250ms);
    settle();
    EXPECT_NEAR(std::chrono::duration<double>(engine->snapshot().position).count(), 10.25, 0.002);
    // With the focus on it, Right goes to the next beat and Left back, not 5 s.
    QTest::keyClick(window, Qt::Key_Right);
    time.advance(250ms);
    settle();
    EXPECT_NEAR(std::chrono::duration<double>(engine->snapshot().position).count(), 10.75, 0.002);
    QTest::keyClick(window, Qt::Key_Left);
    time.advance(250ms);
    settle();
    EXPECT_NEAR(std::chrono::duration<double>(engine->snapshot().position).count(), 10.25, 0.002);
    // Moving the position never builds the waveform again.
    run(player->togglePlayPause());
    for (int i = 0; i < 5; ++i) {
        time.advance(200ms);
        settle();
    }
    EXPECT_EQ(wave->property("rebuilds").toInt(), builds);
    // A narrower window does.
    const double wide = wave->width();
    window->resize(420, window->height());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            settle();
            return wave->property("rebuilds").toInt() > builds;
        },
        5000))
        << wide << " to " << wave->width();
}

TEST_F(WindowTest, PracticeControlsWorkFromTheKeysAndThePage) {
    for (TestPlayer* p : players)
        p->lengths[musicFile(QStringLiteral("cadence"))] = 60s;
    start({track("cadence", 60000, grid(120, 100, 0.9))});
    run(player->playAtIndex(0));
    run(player->togglePlayPause());
    showPage(1);
    auto settled = [&](const std::function<bool()>& done) {
        return QTest::qWaitFor(
            [&] {
                settle();
                return done();
            },
            5000);
    };

    // - a percent slower, 0 back to 100%; the page shows the tempo heard, the compact bar the percentage.
    QTest::keyClick(window, Qt::Key_Minus);
    ASSERT_TRUE(settled([&] { return practice->tempoPercent() == 99; }));
    EXPECT_EQ(text("practiceTempoText"), QStringLiteral("Tempo 99% \u00B7 119 BPM"));
    EXPECT_EQ(text("badgeText"), QStringLiteral("119 BPM \u00B7 beat-locked"));
    showPage(0);
    EXPECT_TRUE(shown("miniTempo"));
    EXPECT_EQ(text("miniTempo"), "99%");
    showPage(1);
    QTest::keyClick(window, Qt::Key_0);
    ASSERT_TRUE(settled([&] { return practice->tempoPercent() == 100; }));
    showPage(0);
    EXPECT_FALSE(shown("miniTempo"));
    showPage(1);

    // [ starts a loop at the beat nearest the position; a length of 8 counts ends it; the waveform shows it.
    run(player->seek(10300ms));
    time.advance(250ms);
    settle();
    QTest::keyClick(window, Qt::Key_BracketLeft);
    ASSERT_TRUE(settled([&] { return practice->hasLoop() || practice->loopStartMs() > 0; }));
    EXPECT_EQ(practice->loopStartMs(), 10250);
    click(revealed("loopCounts8", "nowPlayingScroll"));
    ASSERT_TRUE(settled([&] { return practice->hasLoop() && practice->loopEndMs() == 14250; }));
    EXPECT_TRUE(item("beatWaveform")->property("hasLoop").toBool());
    EXPECT_EQ(item("beatWaveform")->property("loopEndMs").toDouble(), 14250.0);
    EXPECT_TRUE(text("loopText").startsWith("Loop 0:10.2 \u2013 0:14.2")) << text("loopText").toStdString();
    click(revealed("loopClearButton", "nowPlayingScroll"));
    ASSERT_TRUE(settled([&] { return !practice->hasLoop(); }));

    // Count-in, click and the trainer from their controls.
    EXPECT_FALSE(shown("clickVolumeSlider"));
    click(revealed("countIn4", "nowPlayingScroll"));
    ASSERT_TRUE(settled([&] { return practice->countIn() == 4; }));
    // The count-in sounds at the click's volume: its labelled slider shows with the click still off.
    EXPECT_TRUE(shown("clickVolumeSlider"));
    EXPECT_EQ(text("clickVolumeText"), QStringLiteral("Click volume 50%"));
    click(revealed("clickSwitch", "nowPlayingScroll"));
    ASSERT_TRUE(settled([&] { return practice->clickEnabled(); }));
    click(revealed("trainerButton", "nowPlayingScroll"));
    ASSERT_TRUE(settled([&] { return practice->trainerActive(); }));
    EXPECT_EQ(practice->tempoPercent(), 70);
    EXPECT_EQ(text("trainerText"), practice->trainerText());
    click(revealed("trainerButton", "nowPlayingScroll"));
    ASSERT_TRUE(settled([&] { return !practice->trainerActive(); }));
}

} // namespace
} // namespace parvolane::test
