#pragma once

#include <exception>

#include <QLoggingCategory>
#include <QString>

namespace parvolane {

// Failures the engine gets over by itself (a player that fails during a fade, a task left to run on its
// own) still leave a trace here.
Q_DECLARE_LOGGING_CATEGORY(lcEngine)

// The failure's message, or a word saying there is none.
QString describeFailure(const std::exception_ptr& error);

} // namespace parvolane
