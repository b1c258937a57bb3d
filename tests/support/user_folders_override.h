#pragma once

#include <QString>

#include "platform/user_folders.h"

namespace parvolane::test {

// The user's documents and application data folders where a test says, for as long as it lives.
class UserFoldersOverride {
public:
    UserFoldersOverride(const QString& documents, const QString& appData) {
        platform::UserFolders::overrideDocuments(documents);
        platform::UserFolders::overrideAppData(appData);
    }
    ~UserFoldersOverride() {
        platform::UserFolders::overrideDocuments({});
        platform::UserFolders::overrideAppData({});
    }
    UserFoldersOverride(const UserFoldersOverride&) = delete;
    UserFoldersOverride& operator=(const UserFoldersOverride&) = delete;
};

} // namespace parvolane::test
