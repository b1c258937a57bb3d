#pragma once

#include <QJSValue>
#include <QKeySequence>
#include <QObject>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

namespace parvolane {

// What pages and widgets ask of the window they are shown in: notices, the failure of an action, pages
// opened and closed. The window (Main.qml) carries each request out; one per QML engine (the singleton
// WindowRequests), so a page never needs the window's own type.
class WindowRequests : public QObject {
    Q_OBJECT
    // The platform's keys for the standard actions, as key sequence texts for Shortcut.sequences; Back
    // with Escape.
    Q_PROPERTY(QVariantList backKeys READ backKeys CONSTANT)
    Q_PROPERTY(QVariantList undoKeys READ undoKeys CONSTANT)
    Q_PROPERTY(QVariantList openKeys READ openKeys CONSTANT)
public:
    using QObject::QObject;

    Q_INVOKABLE void showNotice(const QString& text) { emit noticeRequested(text, {}, {}); }
    // A notice with a button (such as "Undo") that runs `action`, a function, and closes the notice.
    Q_INVOKABLE void showNoticeWithAction(const QString& text, const QString& actionText,
                                          const QJSValue& action) {
        emit noticeRequested(text, actionText, action);
    }
    // Shows the failure a page action's task resolves to, if any, as a notice.
    Q_INVOKABLE void report(const QJSValue& task) { emit reportRequested(task); }
    Q_INVOKABLE void openPage(const QUrl& url, const QVariantMap& properties = {}) {
        emit pageRequested(url, properties);
    }
    // Closes `page` when it is the one on top.
    Q_INVOKABLE void closePage(QObject* page) { emit pageCloseRequested(page); }
    // Closes every page above the shell.
    Q_INVOKABLE void closeToShell() { emit closeToShellRequested(); }

    static QVariantList backKeys() { return texts(QKeySequence::Back) << QStringLiteral("Escape"); }
    static QVariantList undoKeys() { return texts(QKeySequence::Undo); }
    static QVariantList openKeys() { return texts(QKeySequence::Open); }

signals:
    void noticeRequested(const QString& text, const QString& actionText, const QJSValue& action);
    void reportRequested(const QJSValue& task);
    void pageRequested(const QUrl& url, const QVariantMap& properties);
    void pageCloseRequested(QObject* page);
    void closeToShellRequested();

private:
    static QVariantList texts(QKeySequence::StandardKey key) {
        QVariantList out;
        for (const QKeySequence& keys : QKeySequence::keyBindings(key))
            out.append(keys.toString(QKeySequence::PortableText));
        return out;
    }
};

} // namespace parvolane
