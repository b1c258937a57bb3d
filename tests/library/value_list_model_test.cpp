/*
 * Checks that ValueListModel, when setValues replaces its list, reports only the difference as row
 * insertions, removals and dataChanged signals and never a reset, while QAbstractItemModelTester
 * checks every signal it emits for consistency.
 */
#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "state/value_list_model.h"

using namespace parvolane;

namespace {

// Wraps each string in a QVariant, so the expected list compares directly with model.values().
QVariantList values(const QStringList& texts) {
    QVariantList out;
    for (const QString& t : texts)
        out.append(t);
    return out;
}

// A new list touches only the rows that differ: a view keeps its other delegates.
TEST(ValueListModelTest, ANewListChangesOnlyTheRowsThatDiffer) {
    // The expected counts are rows inserted, rows removed and dataChanged emissions, not changed
    // rows.
    struct Case {
        QStringList before, after;
        int inserted, removed, changed;
    };
    const Case cases[] = {
        {{}, {"a", "b"}, 2, 0, 0},
        {{"a", "b"}, {"a", "b"}, 0, 0, 0},
        {{"a", "b", "c"}, {"a", "x", "c"}, 0, 0, 1},
        {{"a", "b", "c"}, {"a"}, 0, 2, 0},
        {{"a"}, {"b", "c"}, 1, 0, 1},
        {{"a", "b"}, {}, 0, 2, 0},
    };
    for (const Case& c : cases) {
        ValueListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        // The first setValues runs before the spies exist, so only the second call's signals are
        // counted.
        model.setValues(values(c.before));
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setValues(values(c.after));

        // rowsInserted and rowsRemoved carry (parent, first, last), so each emission covers last -
        // first + 1 rows; inserting rows 0..1 counts 2.
        const auto rows = [](const QSignalSpy& spy) {
            int n = 0;
            for (const QList<QVariant>& args : spy)
                n += args.at(2).toInt() - args.at(1).toInt() + 1;
            return n;
        };
        SCOPED_TRACE(c.before.join(',').toStdString() + " -> " + c.after.join(',').toStdString());
        EXPECT_EQ(rows(inserted), c.inserted);
        EXPECT_EQ(rows(removed), c.removed);
        EXPECT_EQ(changed.count(), c.changed);
        EXPECT_EQ(reset.count(), 0);
        EXPECT_EQ(model.values(), values(c.after));
        for (int row = 0; row < c.after.size(); ++row)
            EXPECT_EQ(model.index(row).data(Qt::UserRole).toString(), c.after[row]);
    }
}

} // namespace
