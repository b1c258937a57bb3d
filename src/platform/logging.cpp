/*
 * Defines one Qt logging category per domain and turns a captured exception into text for log
 * lines.
 */
#include "platform/logging.h"

namespace parvolane {

Q_LOGGING_CATEGORY(lcEngine, "parvolane.engine")
Q_LOGGING_CATEGORY(lcStore, "parvolane.store")
Q_LOGGING_CATEGORY(lcAnalysis, "parvolane.analysis")
Q_LOGGING_CATEGORY(lcCloud, "parvolane.cloud")
Q_LOGGING_CATEGORY(lcMpris, "parvolane.mpris")

QString describeFailure(const std::exception_ptr& error) {
    // An empty exception_ptr is reported in words instead of being rethrown.
    if (!error) return QStringLiteral("no failure");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        // Exceptions not derived from std::exception have no message to show.
        return QStringLiteral("a failure without a message");
    }
}

} // namespace parvolane
