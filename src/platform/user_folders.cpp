/*
 * Resolves the user's documents and application data folders, taking an override set through the
 * static setters or else Qt's standard location, and makes sure the folder exists before returning
 * it. The overrides live in function-local statics, so a setter affects every later call, and an
 * empty value falls back to the system location.
 */
#include "platform/user_folders.h"

#include <stdexcept>

#include <QDir>
#include <QStandardPaths>

namespace parvolane::platform {

namespace {

QString& documentsOverride() {
    static QString path;
    return path;
}

QString& appDataOverride() {
    static QString path;
    return path;
}

// Throws when the path is empty (no standard location was found) or cannot be created; mkpath also
// succeeds when the folder already exists.
QString ensure(const QString& path, const char* what) {
    if (path.isEmpty()) throw std::runtime_error(std::string("The ") + what + " folder could not be found");
    if (!QDir().mkpath(path))
        throw std::runtime_error(std::string("The ") + what + " folder " +
                                 QDir::toNativeSeparators(path).toStdString() + " could not be created");
    return path;
}

} // namespace

QString UserFolders::documents() {
    const QString path = documentsOverride().isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                             : documentsOverride();
    return ensure(path, "Documents");
}

QString UserFolders::appData() {
    const QString path = appDataOverride().isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                             : appDataOverride();
    return ensure(path, "application data");
}

void UserFolders::overrideDocuments(const QString& path) {
    documentsOverride() = path;
}
void UserFolders::overrideAppData(const QString& path) {
    appDataOverride() = path;
}

} // namespace parvolane::platform
