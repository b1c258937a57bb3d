/*
 * Keeps the running transfers as a flat list model. start appends a row at fraction 0, update
 * rewrites one row's fraction in place, and finish removes the row; each finds its row by the
 * caller's key. Inserts and removes go through the begin/end row calls and emit countChanged, so
 * views and the count property follow. Fraction changes only signal the fraction role.
 */
#include "state/transfer_list_model.h"

#include <cmath>

namespace parvolane {

int TransferListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_transfers.size());
}

QVariant TransferListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
    const Transfer& t = m_transfers.at(index.row());
    switch (role) {
    case TitleRole:
        return t.title;
    case DirectionRole:
        return t.direction == Direction::Upload ? QStringLiteral("upload") : QStringLiteral("download");
    case FractionRole:
        return t.fraction;
    default:
        return {};
    }
}

QHash<int, QByteArray> TransferListModel::roleNames() const {
    return {{TitleRole, QByteArrayLiteral("title")},
            {DirectionRole, QByteArrayLiteral("direction")},
            {FractionRole, QByteArrayLiteral("fraction")}};
}

// A linear scan in start order. start refuses a key that is already present, so at most one row
// can match.
int TransferListModel::find(const QString& key) const {
    for (int row = 0; row < m_transfers.size(); ++row)
        if (m_transfers.at(row).key == key) return row;
    return -1;
}

double TransferListModel::fraction(const QString& key) const {
    const int row = find(key);
    return row < 0 ? -1.0 : m_transfers.at(row).fraction;
}

bool TransferListModel::start(const QString& key, const QString& title, Direction direction) {
    if (contains(key)) return false;
    const int row = static_cast<int>(m_transfers.size());
    beginInsertRows({}, row, row);
    m_transfers.append(Transfer{key, title, direction, 0.0});
    endInsertRows();
    emit countChanged();
    return true;
}

bool TransferListModel::update(const QString& key, double fraction) {
    const int row = find(key);
    if (row < 0) return false;
    Transfer& t = m_transfers[row];
    // Redrawn at each whole percent, not at each network packet.
    if (std::floor(t.fraction * 100) == std::floor(fraction * 100)) return false;
    t.fraction = fraction;
    emit dataChanged(index(row), index(row), {FractionRole});
    return true;
}

bool TransferListModel::finish(const QString& key) {
    const int row = find(key);
    if (row < 0) return false;
    beginRemoveRows({}, row, row);
    m_transfers.removeAt(row);
    endRemoveRows();
    emit countChanged();
    return true;
}

} // namespace parvolane
