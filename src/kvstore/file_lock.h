#pragma once

#include <string>

namespace parvolane::kvstore {

// An exclusive lock on a store's lock file, taken without waiting and held until destruction.
// POSIX: flock, which belongs to the open file description, so a second open in the same process
// conflicts with the first exactly as another process would.
class FileLock {
public:
    // Creates (or empties) the file and locks it. Throws StoreLockedError when another open holds it,
    // StoreError when the file cannot be opened.
    FileLock(const std::string& path, const std::string& storeName);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};

} // namespace parvolane::kvstore
