// The window driven by the keyboard alone, and what a screen reader is told: over the real controllers
// and stores, with the engine on test players and virtual time.
#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "analysis/beat_analysis_service.h"
#include "app.h"
#include "library/library_service.h"
#include "library/storage_service.h"
#include "platform/media_controls.h"
#include "platform/user_folders.h"
#include "playback/audio_engine.h"
#include "quick_items.h"
#include "state/beat_counter.h"
#include "state/display_settings.h"
#include "state/library_controller.h"
#include "state/media_session.h"
#include "state/player_controller.h"
#include "state/practice_controller.h"
#include "support/account_objects.h"
#include "support/await.h"
#include "support/qt_print.h"
#include "support/records.h"
#include "support/temp_dir.h"
#include "support/test_player.h"
#include "support/virtual_time.h"
#include "support/window_fixture.h"

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;

class KeyboardTest : public WindowFixture {
protected:
    // Three tracks: a reliable grid, an unreliable one, none at all.
    void start() {
        startWindow({track(QStringLiteral("Cadence A"), 185000, grid(127.5, 50, 0.9)),
                     track(QStringLiteral("Cadence B"), 59999, grid(100, 20, 0.2)),
                     track(QStringLiteral("Cadence C"), 60000, nullptr)});
        ASSERT_NE(window, nullptr);
        window->resize(480, 780);
        window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        settle();
    }

    void settle() {
        time.advance(50ms);
        VirtualTime::drainEvents();
        window->grabWindow();
    }
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
        // Keys without a character (media keys) go with an empty text, which keyClick cannot make.
        if (k >= Qt::Key_Back && k <= Qt::Key_MediaLast)
            QTest::sendKeyEvent(QTest::Click, window, k, QString(), modifiers);
        else
            QTest::keyClick(window, k, modifiers);
        settle();
    }
    QString focused() const {
        QQuickItem* item = window->activeFocusItem();
        return item ? item->objectName() : QString();
    }
    QQuickItem* item(const QString& name) const { return findItem(window->contentItem(), name); }
    int pageIndex() const { return item(QStringLiteral("homeShell"))->property("currentIndex").toInt(); }
    QStringList titles() const {
        QStringList out;
        for (const Track& t : library->tracks())
            out << t.title;
        return out;
    }
    // Tabs until `name` (or an item inside it) has the focus; false when a whole round does not reach it.
    bool tabTo(const QString& name) {
        QStringList passed;
        for (int i = 0; i < 20 && !hasFocus(name); ++i) {
            key(Qt::Key_Tab);
            passed << focused();
        }
        if (!hasFocus(name)) ADD_FAILURE() << "Tab passed " << passed.join(u' ').toStdString();
        return hasFocus(name);
    }
    // Waits for the pages to stand still (a page's transition runs on the real clock).
    void awaitPages(int depth) {
        QQuickItem* stack = item(QStringLiteral("pageStack"));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                settle();
                return stack->property("depth").toInt() == depth && !stack->property("busy").toBool();
            },
            5000))
            << stack->property("depth").toInt();
    }
    bool hasFocus(const QString& name) const {
        QQuickItem* it = item(name);
        return it && it->hasActiveFocus();
    }
};

TEST_F(KeyboardTest, TabReachesEveryControlInOrderWithAVisibleRing) {
    start();
    QStringList order;
    for (int i = 0; i < 10; ++i) {
        key(Qt::Key_Tab);
        order << focused();
        // Buttons show the ring for keyboard focus.
        if (QQuickItem* ring = findItem(window->activeFocusItem(), QStringLiteral("focusRing"))) {
            EXPECT_TRUE(ring->isVisible()) << focused().toStdString();
        }
    }
    // The list hands its focus to the selected row.
    EXPECT_EQ(order, (QStringList{"addButton", "row0", "miniPrevious", "miniPlayPause", "miniNext",
                                  "miniVolume", "nav0", "nav1", "nav2", "addButton"}));
    key(Qt::Key_Backtab);
    EXPECT_EQ(focused(), "nav2");
}

// Whatever controls a page holds, now or later, Tab reaches each of them. (Rows are reached through
// their list, which takes the arrows, Enter and Delete.)
TEST_F(KeyboardTest, TabReachesEveryControlOnEveryPage) {
    start();
    const QSet<QAccessible::Role> controlRoles = {
        QAccessible::Button, QAccessible::PageTab,   QAccessible::CheckBox, QAccessible::RadioButton,
        QAccessible::Slider, QAccessible::SpinBox,   QAccessible::ComboBox, QAccessible::EditableText,
        QAccessible::List,   QAccessible::ButtonMenu};
    const auto isControl = [&](QQuickItem* item) {
        // A page reads as a page tab too, but is a container.
        if (item->inherits("QQuickPage")) return false;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
        return a && controlRoles.contains(a->role());
    };
    const auto inList = [](QQuickItem* item) {
        for (QQuickItem* p = item->parentItem(); p; p = p->parentItem())
            if (p->inherits("QQuickListView")) return true;
        return false;
    };
    const auto label = [](QQuickItem* item) {
        const QString name = QAccessible::queryAccessibleInterface(item)->text(QAccessible::Name);
        return (item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className())
                                             : item->objectName()) +
               QStringLiteral(" \"") + name + QLatin1Char('"');
    };
    for (int page : {0, 1, 2}) {
        SCOPED_TRACE(page);
        key(Qt::Key(Qt::Key_1 + page), Qt::ControlModifier);
        QSet<QQuickItem*> controls;
        std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
            if (!item->isVisible() || !item->isEnabled()) return;
            if (isControl(item) && !inList(item)) controls.insert(item);
            for (QQuickItem* child : item->childItems())
                collect(child);
        };
        collect(window->contentItem());
        ASSERT_FALSE(controls.isEmpty());

        QSet<QQuickItem*> reached;
        for (int i = 0; i < 40; ++i) {
            key(Qt::Key_Tab);
            for (QQuickItem* it = window->activeFocusItem(); it; it = it->parentItem()) {
                if (controls.contains(it)) {
                    reached.insert(it);
                    break;
                }
            }
        }
        QStringList missed;
        for (QQuickItem* control : std::as_const(controls))
            if (!reached.contains(control)) missed << label(control);
        EXPECT_TRUE(missed.isEmpty()) << "not reached by Tab: " << missed.join(u", ").toStdString();
    }
}

// Each row: keys pressed on the playlist's list (after the first row is selected), and what follows.
struct ListCase {
    const char* name;
    std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;
    QStringList titles;
    int playing; // index of the current track, with playback running; -1: first track loaded, paused
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class PlaylistKeys : public KeyboardTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(PlaylistKeys, ActOnTheSelectedRow) {
    const ListCase& c = GetParam();
    start();
    ASSERT_TRUE(tabTo(QStringLiteral("trackList")));
    for (const auto& [k, modifiers] : c.keys)
        key(k, modifiers);
    ASSERT_TRUE(time.advanceUntil([&] { return titles() == c.titles; }, 5s))
        << titles().join(u',').toStdString();
    if (c.playing < 0) {
        EXPECT_FALSE(player->isPlaying());
    } else {
        ASSERT_TRUE(time.advanceUntil([&] { return player->isPlaying(); }, 5s));
        EXPECT_EQ(player->currentIndex(), c.playing);
    }
    EXPECT_TRUE(hasFocus(QStringLiteral("trackList"))) << "the list keeps the focus";
}

const Qt::KeyboardModifiers none = Qt::NoModifier;
INSTANTIATE_TEST_SUITE_P(
    Table, PlaylistKeys,
    ::testing::Values(
        ListCase{"EnterPlaysTheSelectedRow",
                 {{Qt::Key_Down, none}, {Qt::Key_Return, none}},
                 {"Cadence A", "Cadence B", "Cadence C"},
                 1},
        ListCase{"DeleteRemovesIt",
                 {{Qt::Key_Down, none}, {Qt::Key_Delete, none}},
                 {"Cadence A", "Cadence C"},
                 -1},
        ListCase{"AltDownMovesItDown",
                 {{Qt::Key_Down, Qt::AltModifier}},
                 {"Cadence B", "Cadence A", "Cadence C"},
                 -1},
        ListCase{"AltUpMovesItUp",
                 {{Qt::Key_Down, none}, {Qt::Key_Down, none}, {Qt::Key_Up, Qt::AltModifier}},
                 {"Cadence A", "Cadence C", "Cadence B"},
                 -1},
        ListCase{"AltUpOnTheFirstRowStays",
                 {{Qt::Key_Up, Qt::AltModifier}},
                 {"Cadence A", "Cadence B", "Cadence C"},
                 -1},
        ListCase{"TheSelectionFollowsAMovedRow",
                 {{Qt::Key_Down, Qt::AltModifier}, {Qt::Key_Down, Qt::AltModifier}, {Qt::Key_Return, none}},
                 {"Cadence B", "Cadence C", "Cadence A"},
                 2},
        ListCase{"SpaceOnTheListTogglesPlay",
                 {{Qt::Key_Space, none}},
                 {"Cadence A", "Cadence B", "Cadence C"},
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyboardTest, ShortcutsSwitchPagesSeekAndDriveTheTransport) {
    start();
    key(Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(pageIndex(), 1);
    key(Qt::Key_3, Qt::ControlModifier);
    EXPECT_EQ(pageIndex(), 2);
    key(Qt::Key_2, Qt::ControlModifier);

    // Left and Right seek 5 seconds on the now-playing page.
    // A second press before the position is reported again goes on from the first one's target.
    key(Qt::Key_Right);
    key(Qt::Key_Right);
    EXPECT_TRUE(time.advanceUntil([&] { return player->positionMs() == 10000; }, 2s)) << player->positionMs();
    key(Qt::Key_Left);
    EXPECT_TRUE(time.advanceUntil([&] { return player->positionMs() == 5000; }, 2s)) << player->positionMs();

    // Media keys while the window has the focus.
    key(Qt::Key_MediaTogglePlayPause);
    ASSERT_TRUE(time.advanceUntil([&] { return player->isPlaying(); }, 5s));
    key(Qt::Key_MediaPause);
    ASSERT_TRUE(time.advanceUntil([&] { return !player->isPlaying(); }, 5s));
    key(Qt::Key_MediaPlay);
    ASSERT_TRUE(time.advanceUntil([&] { return player->isPlaying(); }, 5s));
    key(Qt::Key_MediaNext);
    ASSERT_TRUE(
        time.advanceUntil([&] { return player->currentIndex() == 1 && !player->isTransitioning(); }, 30s));
    key(Qt::Key_MediaPrevious);
    ASSERT_TRUE(
        time.advanceUntil([&] { return player->currentIndex() == 0 && !player->isTransitioning(); }, 30s));
    key(Qt::Key_MediaStop);
    ASSERT_TRUE(time.advanceUntil([&] { return !player->isPlaying() && player->positionMs() == 0; }, 5s));

    key(Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(pageIndex(), 0);
}

// The desktop's media controls (not on a bus here) follow what the window's keys do.
TEST_F(KeyboardTest, MediaControlsShowAStopByTheWindowsKeyUntilPlaybackStartsAgain) {
    start();
    platform::MediaControls controls(QStringLiteral("org.parvolane.Parvolane"));
    MediaSession session(*player, controls);
    session.followWindow(window);
    using Playback = platform::MediaStatus::Playback;
    const auto shows = [&](Playback playback) {
        return time.advanceUntil([&] { return controls.status().playback == playback; }, 5s);
    };

    key(Qt::Key_Space);
    ASSERT_TRUE(shows(Playback::playing));
    key(Qt::Key_MediaStop);
    ASSERT_TRUE(shows(Playback::stopped));
    EXPECT_EQ(player->positionMs(), 0);

    // Played and paused again from the window: paused, no longer stopped.
    key(Qt::Key_Space);
    ASSERT_TRUE(shows(Playback::playing));
    key(Qt::Key_Space);
    EXPECT_TRUE(shows(Playback::paused));

    // The same after a stop from the controls.
    key(Qt::Key_Space);
    ASSERT_TRUE(shows(Playback::playing));
    emit controls.stopRequested();
    ASSERT_TRUE(shows(Playback::stopped));
    key(Qt::Key_MediaPlay);
    ASSERT_TRUE(shows(Playback::playing));
    key(Qt::Key_MediaPause);
    EXPECT_TRUE(shows(Playback::paused));
}

// A track removed from the list while it plays goes on playing; the desktop's controls keep showing it.
TEST_F(KeyboardTest, MediaControlsShowARemovedTrackThatStillPlays) {
    start();
    platform::MediaControls controls(QStringLiteral("org.parvolane.Parvolane"));
    MediaSession session(*player, controls);
    key(Qt::Key_Space);
    ASSERT_TRUE(time.advanceUntil([&] { return player->isPlaying(); }, 5s));
    ASSERT_TRUE(tabTo(QStringLiteral("trackList")));
    key(Qt::Key_Delete);
    ASSERT_TRUE(time.advanceUntil([&] { return titles().size() == 2; }, 5s));
    time.advance(1s);
    const platform::MediaStatus shown = controls.status();
    EXPECT_EQ(shown.title, "Cadence A");
    EXPECT_EQ(shown.playback, platform::MediaStatus::Playback::playing);
    EXPECT_GT(shown.length, std::chrono::microseconds(0));
}

TEST_F(KeyboardTest, SpaceGoesToAFocusedButtonInsteadOfTheTransport) {
    start();
    ASSERT_TRUE(tabTo(QStringLiteral("nav2")));
    key(Qt::Key_Space);
    EXPECT_EQ(pageIndex(), 2) << "Space pressed the focused destination";
    EXPECT_FALSE(player->isPlaying());
}

TEST_F(KeyboardTest, EnterPressesTheFocusedControlEscLeavesPagesF11AndCtrlQ) {
    start();
    ASSERT_TRUE(tabTo(QStringLiteral("nav2")));
    key(Qt::Key_Return);
    EXPECT_EQ(pageIndex(), 2) << "Return pressed the focused destination";
    EXPECT_FALSE(player->isPlaying());

    // The account row opens the cloud page with Enter (keypad's too); Esc leaves it.
    ASSERT_TRUE(tabTo(QStringLiteral("accountRow")));
    key(Qt::Key_Enter, Qt::KeypadModifier);
    awaitPages(2);
    key(Qt::Key_Escape);
    awaitPages(1);
    EXPECT_EQ(pageIndex(), 2);

    // The login page too, two pages deep, one page per Esc or per the platform's Back (Alt+Left).
    ASSERT_TRUE(tabTo(QStringLiteral("accountRow")));
    key(Qt::Key_Return);
    awaitPages(2);
    ASSERT_TRUE(tabTo(QStringLiteral("loginButton")));
    key(Qt::Key_Return);
    awaitPages(3);
    key(Qt::Key_Left, Qt::AltModifier);
    awaitPages(2);
    key(Qt::Key_Escape);
    awaitPages(1);

    key(Qt::Key_F11);
    EXPECT_EQ(window->visibility(), QWindow::FullScreen);
    key(Qt::Key_F11);
    EXPECT_NE(window->visibility(), QWindow::FullScreen);

    key(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(window->isVisible()) << "Ctrl+Q closes the window, which ends the program";
}

TEST_F(KeyboardTest, TheLastRemovalIsUndoneFromItsNoticeOrWithCtrlZ) {
    start();
    const QStringList all = {"Cadence A", "Cadence B", "Cadence C"};
    ASSERT_TRUE(tabTo(QStringLiteral("trackList")));
    key(Qt::Key_Delete);
    ASSERT_TRUE(time.advanceUntil([&] { return titles().size() == 2; }, 5s));

    // Tab reaches the notice's Undo, and Return presses it.
    ASSERT_TRUE(tabTo(QStringLiteral("noticeAction")));
    EXPECT_EQ(item(QStringLiteral("noticeAction"))->property("text").toString(), "Undo");
    key(Qt::Key_Return);
    ASSERT_TRUE(time.advanceUntil([&] { return titles() == all; }, 5s)) << titles().join(u',').toStdString();

    // Ctrl+Z undoes the last removal, once.
    ASSERT_TRUE(tabTo(QStringLiteral("trackList")));
    key(Qt::Key_Down);
    key(Qt::Key_Delete);
    ASSERT_TRUE(time.advanceUntil([&] { return titles().size() == 2; }, 5s));
    key(Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(time.advanceUntil([&] { return titles() == all; }, 5s)) << titles().join(u',').toStdString();
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(titles(), all);
}

// Every control carries a name and a role; the rows read as title, duration and tempo.
TEST_F(KeyboardTest, ScreenReadersGetNamesRolesAndTransportChanges) {
    start();
    QStringList unnamed;
    QStringList rowNames;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        if (!node) return;
        const QAccessible::Role role = node->role();
        const QString name = node->text(QAccessible::Name);
        if (role == QAccessible::ListItem) rowNames << name;
        if ((role == QAccessible::Button || role == QAccessible::PageTab || role == QAccessible::CheckBox ||
             role == QAccessible::Slider || role == QAccessible::ListItem || role == QAccessible::List) &&
            name.isEmpty())
            unnamed << QString::number(int(role));
        for (int i = 0; i < node->childCount(); ++i)
            walk(node->child(i));
    };
    for (int page : {0, 1, 2}) {
        key(Qt::Key(Qt::Key_1 + page), Qt::ControlModifier);
        walk(QAccessible::queryAccessibleInterface(window));
    }
    EXPECT_TRUE(unnamed.isEmpty()) << "controls without a name, by role: "
                                   << unnamed.join(u' ').toStdString();
    EXPECT_EQ(rowNames, (QStringList{"Cadence A, 3:05, 128 BPM", "Cadence B, 0:59, beat-sync unavailable",
                                     "Cadence C, 1:00"}));

    // Transport changes reach screen readers as name changes of the window's status line. (The offscreen
    // platform has no accessibility bridge to carry the events, so the test reads the line's name.)
    QAccessibleInterface* status = QAccessible::queryAccessibleInterface(item(QStringLiteral("announcer")));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->role(), QAccessible::StatusBar);
    EXPECT_EQ(status->text(QAccessible::Name), "Paused Cadence A");
    key(Qt::Key_Space);
    ASSERT_TRUE(time.advanceUntil([&] { return player->isPlaying(); }, 5s));
    settle();
    EXPECT_EQ(status->text(QAccessible::Name), "Playing Cadence A");
    key(Qt::Key_MediaNext);
    ASSERT_TRUE(time.advanceUntil([&] { return player->isTransitioning(); }, 10s));
    settle();
    EXPECT_EQ(status->text(QAccessible::Name), "Beat-synced transition");
    ASSERT_TRUE(time.advanceUntil([&] { return !player->isTransitioning(); }, 30s));
    settle();
    EXPECT_EQ(status->text(QAccessible::Name), "Playing Cadence B");
}

} // namespace
} // namespace parvolane::test
