#include "state/window_placement.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

#include <QCoroTask>

#include "library/storage_service.h"
#include "platform/logging.h"

namespace parvolane {

WindowPlacement::WindowPlacement(QQuickWindow& window, StorageService& storage)
    : QObject(&window), m_window(window), m_storage(storage) {
    // Stored a moment after each move or resize ends, and at closing: a program ended otherwise still
    // comes back where it was.
    m_settle.setSingleShot(true);
    m_settle.setInterval(500);
    connect(&m_settle, &QTimer::timeout, this, &WindowPlacement::save);
    for (auto changed :
         {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged})
        connect(&m_window, changed, &m_settle, qOverload<>(&QTimer::start));
    // (By name: the close event's type is private to Qt Quick.)
    connect(&m_window, SIGNAL(closing(QQuickCloseEvent*)), this, SLOT(save()));
}

void WindowPlacement::restore() {
    const std::optional<QRect> stored = m_storage.loadWindowGeometry();
    if (!stored) return;
    // A screen unplugged since, or a smaller one: the system's placement is better than an unreachable one.
    const QRect wanted(stored->topLeft(), stored->size().expandedTo(m_window.minimumSize()));
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen->availableGeometry().contains(wanted.center())) {
            m_window.setGeometry(wanted);
            return;
        }
    }
}

void WindowPlacement::save() {
    // A full-screen or minimised window is not the size to come back to.
    if (m_window.visibility() != QWindow::Windowed) return;
    const QRect geometry = m_window.geometry();
    if (geometry == m_saved) return;
    m_saved = geometry;
    [](StorageService& storage, QRect g) -> QCoro::Task<> {
        try {
            co_await storage.saveWindowGeometry(g);
        } catch (const std::exception& e) {
            qCWarning(lcStore) << "The window's place could not be stored:" << e.what();
        }
    }(m_storage, geometry);
}

} // namespace parvolane
