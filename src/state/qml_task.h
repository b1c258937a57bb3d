#pragma once

#include <exception>

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QString>
#include <QVariant>

namespace parvolane {

// Hands an operation to a page: the page's then() receives "" on success or the failure's text,
// which it shows in its error line or a notice. (QCoro 0.8's QmlTask has no error path of its own.)
inline QCoro::QmlTask toPageTask(QCoro::Task<> task) {
    return [](QCoro::Task<> t) -> QCoro::Task<QVariant> {
        try {
            co_await std::move(t);
        } catch (const std::exception& e) {
            co_return QVariant(QString::fromUtf8(e.what()));
        } catch (...) {
            co_return QVariant(QStringLiteral("Unknown error"));
        }
        co_return QVariant(QString());
    }(std::move(task));
}

} // namespace parvolane
