#include "playback/wakeup.h"

#include <utility>

#include <QCoreApplication>

namespace parvolane {

QCoro::Task<> Wakeup::next() {
    // Registered at the call (a task runs up to its first wait at once), so no notify() after it is missed.
    const auto waiter = std::make_shared<Waiter>();
    m_waiting.push_back(waiter);
    co_await Awaitable{waiter.get()};
}

void Wakeup::notify() {
    for (const auto& weak : std::exchange(m_waiting, {})) {
        const auto waiter = weak.lock();
        if (!waiter) continue; // its frame is gone
        waiter->woken = true;
        if (!waiter->handle) continue; // not suspended yet: the await finds it woken
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle = std::exchange(waiter->handle, {})] { handle.resume(); },
            Qt::QueuedConnection);
    }
}

} // namespace parvolane
