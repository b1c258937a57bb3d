#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <QProcess>
#include <QString>
#include <QStringList>

#include "analysis/audio_fixtures.h"

// The audio fixtures for the program's tests: QString paths, and the ffmpeg tool to encode them.
namespace parvolane::test {

inline void writeFile(const QString& path, const std::string& bytes) {
    writeFile(std::filesystem::path(path.toStdU16String()), bytes);
}

inline void writePcm16Wav(const QString& path, int channels, int rate,
                          const std::vector<std::int16_t>& samples) {
    writePcm16Wav(std::filesystem::path(path.toStdU16String()), channels, rate, samples);
}

// Runs the ffmpeg command-line tool; returns its exit code and, on failure, its messages.
inline std::pair<int, QString> runFfmpeg(const QStringList& args) {
    QProcess process;
    process.start(QStringLiteral("ffmpeg"),
                  QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                              QStringLiteral("error"), QStringLiteral("-y")} +
                      args);
    if (!process.waitForFinished(60000)) return {-1, QStringLiteral("ffmpeg did not finish")};
    return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardError())};
}

} // namespace parvolane::test
