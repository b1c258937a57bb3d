/*
 * Opens and empties the lock file, then takes an exclusive flock on it without waiting, keeping
 * the descriptor in m_fd so the lock lasts until the destructor closes it. A lock held elsewhere
 * throws StoreLockedError; any other failure throws StoreError.
 */
#include "kvstore/file_lock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "kvstore/frame.h"

namespace parvolane::kvstore {

FileLock::FileLock(const std::string& path, const std::string& storeName) {
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0)
        throw StoreError("Cannot open the lock file " + path + " of the store " + storeName + ": " +
                         std::strerror(errno));
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        if (error == EWOULDBLOCK)
            throw StoreLockedError("The store " + storeName +
                                   " is in use by another running copy of Parvolane (its lock " + path +
                                   " is held)");
        throw StoreError("Cannot lock " + path + ": " + std::strerror(error));
    }
}

FileLock::~FileLock() {
    if (m_fd >= 0) ::close(m_fd);
}

} // namespace parvolane::kvstore
