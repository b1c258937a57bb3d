#pragma once

#include <ostream>

#include <QString>

QT_BEGIN_NAMESPACE
// Failures show the texts, not their bytes.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE
