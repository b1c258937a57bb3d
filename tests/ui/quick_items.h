#pragma once

#include <QQuickItem>
#include <QString>

namespace parvolane::test {

// The first item below `under`, depth first, with this object name.
inline QQuickItem* findItem(QQuickItem* under, const QString& name) {
    for (QQuickItem* child : under->childItems()) {
        if (child->objectName() == name) return child;
        if (QQuickItem* found = findItem(child, name)) return found;
    }
    return nullptr;
}

} // namespace parvolane::test
