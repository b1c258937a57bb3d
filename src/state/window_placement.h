#pragma once

#include <QObject>
#include <QRect>
#include <QTimer>

class QQuickWindow;

namespace parvolane {

class StorageService;

// Keeps the window where the user left it: its place and size are stored when it closes and given back
// at the next start, as long as they still fit on one of the screens.
class WindowPlacement : public QObject {
    Q_OBJECT
public:
    WindowPlacement(QQuickWindow& window, StorageService& storage);

    // Puts the window where it was left; nothing when nothing is stored or it fits no screen any more.
    void restore();
public slots:
    // Stores the window's place and size now (also done when it closes).
    void save();

private:
    QQuickWindow& m_window;
    StorageService& m_storage;
    QTimer m_settle;
    QRect m_saved;
};

} // namespace parvolane
