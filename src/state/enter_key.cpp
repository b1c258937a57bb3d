/*
 * Turns Enter and Return on a focused Qt Quick button into a Space key event sent to the window,
 * so buttons react to Enter.
 */
#include "state/enter_key.h"

#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace parvolane {

EnterKey::EnterKey(QQuickWindow* window) : QObject(window), m_window(window) {}

void EnterKey::install(QQuickWindow* window) {
    // The filter is parented to the window, so it is freed with it.
    if (window) window->installEventFilter(new EnterKey(window));
}

bool EnterKey::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_window || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Only the keypad modifier is allowed, so the keypad's Enter counts while Shift+Enter or
    // Ctrl+Return pass through untouched.
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    QQuickItem* focus = m_window->activeFocusItem();
    if (!focus || !focus->inherits("QQuickAbstractButton")) return false;
    // Straight to the window, past the shortcuts: the focused control gets the Space it understands.
    QKeyEvent space(event->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), key->isAutoRepeat());
    QCoreApplication::sendEvent(m_window, &space);
    // The original Enter is consumed, so the button is not pressed twice.
    return true;
}

} // namespace parvolane
