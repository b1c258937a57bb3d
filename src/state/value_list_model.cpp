/*
 * Holds a QVariantList for QML and swaps in a new list with the fewest model signals: surplus rows
 * are removed, changed rows in the shared prefix get dataChanged, and extra rows are appended.
 * Only Qt::UserRole returns data, under the name modelData.
 */
#include "state/value_list_model.h"

namespace parvolane {

int ValueListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_values.size());
}

QVariant ValueListModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::UserRole || !checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
    return m_values.at(index.row());
}

QHash<int, QByteArray> ValueListModel::roleNames() const {
    return {{Qt::UserRole, QByteArrayLiteral("modelData")}};
}

void ValueListModel::setValues(const QVariantList& values) {
    const int before = static_cast<int>(m_values.size());
    const int after = static_cast<int>(values.size());
    const int common = std::min(before, after);
    // Trimming comes before the comparison so the remaining rows keep their numbers. Example: 5
    // rows becoming 3 removes rows 3 to 4, then compares rows 0 to 2.
    if (after < before) {
        beginRemoveRows({}, after, before - 1);
        m_values.erase(m_values.begin() + after, m_values.end());
        endRemoveRows();
    }
    for (int row = 0; row < common; ++row) {
        if (m_values.at(row) == values.at(row)) continue;
        m_values[row] = values.at(row);
        emit dataChanged(index(row), index(row));
    }
    if (after > before) {
        beginInsertRows({}, before, after - 1);
        m_values.append(values.mid(before));
        endInsertRows();
    }
    // When only values change, the row count stays the same and countChanged is not emitted.
    if (after != before) emit countChanged();
}

} // namespace parvolane
