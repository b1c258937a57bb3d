#pragma once

#include <exception>

#include <QLoggingCategory>
#include <QString>

namespace parvolane {

// One logging category per domain. A failure the program gets over by itself (a listing that failed, a
// setting that could not be stored) still leaves a trace here; enable the debug lines with
// QT_LOGGING_RULES="parvolane.*.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcEngine)   // parvolane.engine: playback, fades, the players
Q_DECLARE_LOGGING_CATEGORY(lcStore)    // parvolane.store: settings and library writes
Q_DECLARE_LOGGING_CATEGORY(lcAnalysis) // parvolane.analysis: reading, decoding and analysing files
Q_DECLARE_LOGGING_CATEGORY(lcCloud)    // parvolane.cloud: the account and the cloud library
Q_DECLARE_LOGGING_CATEGORY(lcMpris)    // parvolane.mpris: the desktop's media controls

// The failure's message, or a word saying there is none.
QString describeFailure(const std::exception_ptr& error);

} // namespace parvolane
