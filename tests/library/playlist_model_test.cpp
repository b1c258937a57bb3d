// The playlist rows follow each new list with the fewest row changes, and a view that replays those
// changes ends up with exactly the new list.
#include <QAbstractItemModelTester>
#include <QUrl>

#include <gtest/gtest.h>

#include "state/library_controller.h"
#include "state/playlist_model.h"

namespace parvolane::test {
namespace {

// "a b* c": tracks with ids a, b, c; a star changes the title, so the row shows something new.
QList<Track> tracks(const QString& spec) {
    QList<Track> out;
    for (const QString& word : spec.split(' ', Qt::SkipEmptyParts)) {
        Track t;
        // chopped strips the star from the id only. "b*" therefore has id b and title "b*", which
        // is the same track with a row that shows something new.
        t.id = word.chopped(word.endsWith('*') ? 1 : 0);
        t.title = word;
        out.append(t);
    }
    return out;
}

// A view's copy of the rows, kept only from the model's signals.
struct Mirror {
    // Replays each model signal into rows the way a view would and counts each kind. The tests
    // check both the end list and how many changes it took.
    explicit Mirror(PlaylistModel& m) : model(m) {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                         [this](const QModelIndex&, int first, int last) {
                             ++inserts;
                             for (int r = first; r <= last; ++r)
                                 rows.insert(r, read(r));
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex&, int first, int last) {
                             ++removes;
                             rows.remove(first, last - first + 1);
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                         [this](const QModelIndex&, int first, int last, const QModelIndex&, int before) {
                             ++moves;
                             const QStringList taken = rows.mid(first, last - first + 1);
                             rows.remove(first, taken.size());
                             // before is the destination in the list as it was before the move.
                             // When the destination lies after the block, taking the block out
                             // shifts it down by the block's size. For example, moving row 0 of
                             // five rows to the end gives before=5, so the row lands at 5-1=4.
                             const int at = before > first ? before - int(taken.size()) : before;
                             for (int i = 0; i < taken.size(); ++i)
                                 rows.insert(at + i, taken[i]);
                         });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& first, const QModelIndex& last) {
                             // Changes are counted per row, so one dataChanged spanning two rows
                             // counts two.
                             for (int r = first.row(); r <= last.row(); ++r) {
                                 ++changes;
                                 rows[r] = read(r);
                             }
                         });
        // A reset rereads every row from the model instead of replaying anything.
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] {
            ++resets;
            rows.clear();
            for (int r = 0; r < model.rowCount(); ++r)
                rows.append(read(r));
        });
    }
    // Rows are read through TitleRole, so a mirrored row is the title, star included.
    QString read(int row) const { return model.data(model.index(row), PlaylistModel::TitleRole).toString(); }
    void resetCounts() { inserts = removes = moves = changes = resets = 0; }

    PlaylistModel& model;
    QStringList rows;
    int inserts = 0, removes = 0, moves = 0, changes = 0, resets = 0;
};

// The expected count of each signal kind for turning `before` into `after`, with changes counted
// per row.
struct DiffCase {
    const char* name;
    QString before, after;
    int inserts, removes, moves, changes, resets;
};

QString spelled(const QList<Track>& list) {
    QStringList words;
    for (const Track& t : list)
        words.append(t.title);
    return words.join(' ');
}

TEST(PlaylistModel, EachNewListBecomesTheFewestRowChanges) {
    QStringList ascending, descending;
    for (int i = 0; i < 200; ++i) {
        ascending.append(QString::number(i));
        descending.prepend(QString::number(i));
    }
    // In "mixed", a and e are removed and x and y inserted. From the kept order b c d f, f moves
    // to the front and c and d swap, which makes two moves, and b* is one changed row. A repeated
    // id next to its twin is a plain insert, while one elsewhere forces a reset.
    const DiffCase cases[] = {
        {"same list again", "a b c", "a b c", 0, 0, 0, 0, 0},
        {"first fill", "", "a b c", 1, 0, 0, 0, 0},
        {"all removed", "a b c", "", 0, 1, 0, 0, 0},
        {"append", "a b c", "a b c d", 1, 0, 0, 0, 0},
        {"insert in the middle", "a b c", "a x y c", 1, 1, 0, 0, 0},
        {"remove one", "a b c d", "a b d", 0, 1, 0, 0, 0},
        {"remove three apart", "a b c d e f", "b d f", 0, 3, 0, 0, 0},
        {"first to last", "a b c d e", "b c d e a", 0, 0, 1, 0, 0},
        {"last to first", "a b c d e", "e a b c d", 0, 0, 1, 0, 0},
        {"second to fourth", "a b c d e", "a c d b e", 0, 0, 1, 0, 0},
        {"adjacent swap", "a b c d", "b a c d", 0, 0, 1, 0, 0},
        {"two carried", "a b c d e f g", "g b c a d e f", 0, 0, 2, 0, 0},
        {"a pair carried", "a b c d e", "c d e a b", 0, 0, 2, 0, 0},
        {"first to last, shown anew", "a b c d e", "b c d e a*", 0, 0, 1, 1, 0},
        {"last to first, a row beside it changed", "a b c d e", "e a b* c d", 0, 0, 1, 1, 0},
        {"append, an earlier row changed", "a b c", "a b* c d", 1, 0, 0, 1, 0},
        {"remove one, a later row changed", "a b c d", "a c d*", 0, 1, 0, 1, 0},
        {"replaced in place", "a b c", "a b* c", 0, 0, 0, 1, 0},
        {"another id in the same place", "a b c", "a x c", 1, 1, 0, 0, 0},
        {"mixed", "a b c d e f", "x f b* d c y", 2, 2, 2, 1, 0},
        {"repeated id next to its twin", "a b c", "a b b c", 1, 0, 0, 0, 0},
        {"repeated id elsewhere", "a b c", "b a b", 0, 0, 0, 0, 1},
        // Past a few dozen moves the view is better off rebuilding.
        {"reversed 200", ascending.join(' '), descending.join(' '), 0, 0, 0, 0, 1},
    };
    for (const DiffCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlaylistModel model;
        // The tester checks the model's consistency through every signal and reports problems as
        // warnings.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
        model.setTracks(tracks(c.before));
        Mirror view(model);
        // The mirror is attached after the first fill, so its rows are seeded by hand to match.
        view.rows = c.before.split(' ', Qt::SkipEmptyParts);
        view.resetCounts();

        const QList<Track> next = tracks(c.after);
        // Only this second setTracks is measured.
        model.setTracks(next);

        EXPECT_EQ(view.rows.join(' '), c.after);
        EXPECT_EQ(spelled(model.tracks()), c.after);
        ASSERT_EQ(model.rowCount(), next.size());
        for (int r = 0; r < next.size(); ++r)
            EXPECT_EQ(model.data(model.index(r), PlaylistModel::TrackIdRole).toString(), next[r].id);
        EXPECT_EQ(view.inserts, c.inserts);
        EXPECT_EQ(view.removes, c.removes);
        EXPECT_EQ(view.moves, c.moves);
        EXPECT_EQ(view.changes, c.changes);
        EXPECT_EQ(view.resets, c.resets);
    }
}

TEST(PlaylistModel, TheListItHoldsAgainChangesNothing) {
    PlaylistModel model;
    const QList<Track> list = tracks("a b c");
    model.setTracks(list);
    Mirror view(model);
    view.rows = {"a", "b", "c"};
    // Setting the same list again must emit no signal of any kind.
    model.setTracks(list);
    EXPECT_EQ(view.inserts + view.removes + view.moves + view.changes + view.resets, 0);
    EXPECT_EQ(spelled(model.tracks()), "a b c");
}

TEST(PlaylistModel, RowsShowTheTrackAndItsGrid) {
    PlaylistModel model;
    auto reliable = std::make_shared<BeatGrid>();
    reliable->bpm = 127.5;
    reliable->confidence = 0.9;
    reliable->beatTimes = {0.5, 1.0, 1.5, 2.0};
    reliable->beatStrength = {1, 1, 1, 1};
    // Track a carries the grid with bpm 127.5 and confidence 0.9. Track b has no grid, so both
    // hasGrid and reliable must read false for it.
    Track a{"a", "/m/a.mp3", "A", "Imported track", 185000, QString(64, 'f'), reliable};
    Track b{"b", "/m/b.mp3", "B", "Imported track", 0, QString(64, 'e'), nullptr};
    model.setTracks({a, b});
    const auto role = [&](int row, const char* name) {
        // Looks up each role by its exposed name, so the names themselves are checked along with
        // the values.
        return model.data(model.index(row), model.roleNames().key(name));
    };
    EXPECT_EQ(role(0, "trackId").toString(), "a");
    EXPECT_EQ(role(0, "title").toString(), "A");
    EXPECT_EQ(role(0, "filePath").toString(), "/m/a.mp3");
    EXPECT_EQ(role(0, "durationMs").toLongLong(), 185000);
    EXPECT_TRUE(role(0, "hasGrid").toBool());
    EXPECT_TRUE(role(0, "reliable").toBool());
    EXPECT_DOUBLE_EQ(role(0, "bpm").toDouble(), 127.5);
    EXPECT_FALSE(role(1, "hasGrid").toBool());
    EXPECT_FALSE(role(1, "reliable").toBool());

    // A new grid object with the same figures changes nothing a row shows; another tempo does.
    Mirror view(model);
    view.rows = {"A", "B"};
    auto copy = std::make_shared<BeatGrid>(*reliable);
    // An equal grid in a new object must not count as a change, so the model compares what a row
    // shows, not the grid pointer. Only the bpm of 90 below yields one changed row.
    model.setTracks({a.copyWith(copy), b});
    EXPECT_EQ(view.changes, 0);
    copy = std::make_shared<BeatGrid>(*reliable);
    copy->bpm = 90;
    model.setTracks({a.copyWith(copy), b});
    EXPECT_EQ(view.changes, 1);
}

TEST(LibraryController, DroppedUrlsBecomeLocalPaths) {
    const struct {
        const char* url;
        const char* path;
    } cases[] = {
        {"file:///home/band/Drum%20line.mp3", "/home/band/Drum line.mp3"},
        {"file:///home/band/caf%C3%A9%23.mp3", "/home/band/caf\u00e9#.mp3"},
        // A network share keeps its server.
        {"file://server/share/cadence.mp3", "//server/share/cadence.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Percent escapes are decoded as UTF-8, so %C3%A9 becomes é and %23 becomes #. A URL host
        // becomes a leading "//server".
        EXPECT_EQ(LibraryController::localPaths({QUrl(QString::fromUtf8(c.url))}),
                  QStringList{QString::fromUtf8(c.path)});
    }
}

} // namespace
} // namespace parvolane::test
