#pragma once

#include <QString>

namespace parvolane::platform {

// The user's standard folders. Each getter creates the folder (with its parents) when it is missing and
// throws std::runtime_error when the system reports none or it cannot be created.
class UserFolders {
public:
    // Where the stores live (on Windows the Documents known folder).
    static QString documents();
    // The per-user application data folder: decode cache, downloads, the token key.
    static QString appData();

    // Tests point the folders at temporary ones; an empty text returns to the system's folder.
    static void overrideDocuments(const QString& path);
    static void overrideAppData(const QString& path);
};

} // namespace parvolane::platform
