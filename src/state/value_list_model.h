#pragma once

#include <QAbstractListModel>
#include <QVariantList>

namespace parvolane {

// A list of values (gadgets such as CloudTrack) for a QML view, each row's value in the role `modelData`,
// so delegates read it as they would from a plain list. A new list changes only the rows that differ,
// so a view keeps its delegates and its scroll position across a reload.
class ValueListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QVariantList& values() const { return m_values; }
    void setValues(const QVariantList& values);

signals:
    void countChanged();

private:
    QVariantList m_values;
};

} // namespace parvolane
