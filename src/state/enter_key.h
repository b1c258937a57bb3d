#pragma once

#include <QObject>

class QQuickWindow;

namespace parvolane {

// Enter and Return press the focused button, chip, switch or list row as Space does: Qt Quick's controls
// take only Space. Text fields, lists and anything else keep their own Enter.
class EnterKey : public QObject {
    Q_OBJECT
public:
    // Watches `window`'s key events for as long as both live.
    static void install(QQuickWindow* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit EnterKey(QQuickWindow* window);
    QQuickWindow* m_window;
};

} // namespace parvolane
