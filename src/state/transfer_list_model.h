#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>

namespace parvolane {

// The cloud transfers running, in the order they started: for each its title, its direction ("upload" or
// "download") and the fraction done (0 to 1). Rows are found by a key of the caller's (a file path, a
// cloud track's id) that views never see.
class TransferListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum class Direction { Upload, Download };
    enum Role { TitleRole = Qt::UserRole + 1, DirectionRole, FractionRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool contains(const QString& key) const { return find(key) >= 0; }
    // The fraction of the transfer of this key, or -1 when none runs.
    double fraction(const QString& key) const;
    // Adds a row at fraction 0; false (and nothing changed) when the key runs already.
    bool start(const QString& key, const QString& title, Direction direction);
    // True when the row changed: fractions within the same whole percent are not redrawn.
    bool update(const QString& key, double fraction);
    bool finish(const QString& key);

signals:
    void countChanged();

private:
    struct Transfer {
        QString key;
        QString title;
        Direction direction;
        double fraction;
    };
    int find(const QString& key) const;

    QList<Transfer> m_transfers;
};

} // namespace parvolane
