/*
 * Declares the engine's log category and turns a stored exception into a message.
 */
#include "playback/engine_log.h"

#include <stdexcept>

namespace parvolane {

Q_LOGGING_CATEGORY(lcEngine, "parvolane.engine")

QString describeFailure(const std::exception_ptr& error) {
    if (!error) return QStringLiteral("no failure");
    try {
        // Rethrowing is the only way to reach the stored object.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("a failure without a message");
    }
}

} // namespace parvolane
