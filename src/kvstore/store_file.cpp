#include "kvstore/store_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvstore/frame.h"

namespace parvolane::kvstore {

namespace {

[[noreturn]] void fail(const char* what, const std::string& path, int error) {
    throw StoreError(std::string(what) + " " + path + ": " + std::strerror(error));
}

// The seam's verdict: nullopt lets the change happen, a count makes it fail after that many bytes.
std::optional<std::size_t> injected(const FaultHook* faults, FileStep step, std::size_t bytes) {
    if (!faults || !*faults) return std::nullopt;
    return (*faults)(step, bytes);
}

} // namespace

StoreFile::StoreFile(std::string path, int flags, const FaultHook* faults)
    : m_path(std::move(path)), m_faults(faults) {
    m_fd = ::open(m_path.c_str(), flags | O_CLOEXEC, 0644);
    if (m_fd < 0) fail("Cannot open", m_path, errno);
}

StoreFile::~StoreFile() {
    close();
}

StoreFile::StoreFile(StoreFile&& o) noexcept
    : m_path(std::move(o.m_path)), m_fd(std::exchange(o.m_fd, -1)), m_faults(o.m_faults) {}

StoreFile& StoreFile::operator=(StoreFile&& o) noexcept {
    if (this != &o) {
        close();
        m_path = std::move(o.m_path);
        m_fd = std::exchange(o.m_fd, -1);
        m_faults = o.m_faults;
    }
    return *this;
}

std::uint64_t StoreFile::size() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) fail("Cannot read", m_path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

void StoreFile::readAll(char* out, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(m_fd, out + done, size - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot read", m_path, errno);
        }
        if (n == 0) throw StoreError("Cannot read " + m_path + ": the file became shorter while it was read");
        done += static_cast<std::size_t>(n);
    }
}

char* StoreFile::mapReadOnly(std::size_t size) const {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, m_fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void StoreFile::writeAt(std::uint64_t offset, const char* data, std::size_t size, FileStep step) {
    std::size_t allowed = size;
    const auto fault = injected(m_faults, step, size);
    if (fault) allowed = std::min(*fault, size);
    std::size_t done = 0;
    while (done < allowed) {
        const ssize_t n = ::pwrite(m_fd, data + done, allowed - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write", m_path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fault) fail("Cannot write", m_path, EIO);
}

void StoreFile::truncate(std::uint64_t length) {
    if (injected(m_faults, FileStep::truncate, 0)) fail("Cannot cut", m_path, EIO);
    if (::ftruncate(m_fd, static_cast<off_t>(length)) != 0) fail("Cannot cut", m_path, errno);
}

void StoreFile::sync(FileStep step) {
    if (injected(m_faults, step, 0)) fail("Cannot flush", m_path, EIO);
    if (::fsync(m_fd) != 0) fail("Cannot flush", m_path, errno);
}

void StoreFile::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void renameFile(const std::string& from, const std::string& to, const FaultHook* faults) {
    if (injected(faults, FileStep::rename, 0)) fail("Cannot rename", from, EIO);
    if (::rename(from.c_str(), to.c_str()) != 0) fail("Cannot rename", from, errno);
}

void syncFolder(const std::string& folder, const FaultHook* faults) {
    if (injected(faults, FileStep::folderSync, 0)) fail("Cannot flush the folder", folder, EIO);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("Cannot open the folder", folder, errno);
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) fail("Cannot flush the folder", folder, error);
}

void createFolders(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw StoreError("Cannot create the folder " + folder + ": " + ec.message());
}

} // namespace parvolane::kvstore
