/*
 * Implements the file layer with POSIX calls. Descriptors are opened close-on-exec and kept in
 * m_native. Positioned reads and writes loop over short transfers and EINTR. Read-only mappings
 * use mmap and can drop or detach pages, replace uses rename, folders are flushed with fsync, and
 * locks use flock. Failures become FileError through fail(), which joins the operation, the path
 * and strerror's text; paths are used as their narrow strings, so the UTF-8 helpers pass text
 * straight through.
 */
#include "platform/file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parvolane::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw FileError(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

int flagsOf(OpenMode mode) {
    switch (mode) {
    case OpenMode::readOnly:
        return O_RDONLY;
    case OpenMode::readWrite:
        return O_RDWR;
    case OpenMode::createOrOpen:
        return O_RDWR | O_CREAT;
    case OpenMode::createNew:
    case OpenMode::createNewPrivate:
        // Both create-new modes share these flags; createNewPrivate differs only in the permission
        // bits the constructor picks.
        return O_WRONLY | O_CREAT | O_EXCL;
    case OpenMode::createTruncate:
        return O_WRONLY | O_CREAT | O_TRUNC;
    }
    // Reached only for a value outside the enumeration.
    return O_RDONLY;
}

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace

std::string utf8Path(const std::filesystem::path& path) {
    return path.string();
}

std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(text);
}

File::File(const std::filesystem::path& path, OpenMode mode) : m_path(path) {
    // New files get 0600 for createNewPrivate and 0644 otherwise, both further narrowed by the
    // process umask.
    const mode_t permissions = mode == OpenMode::createNewPrivate ? 0600 : 0644;
    const int fd = ::open(path.c_str(), flagsOf(mode) | O_CLOEXEC, permissions);
    if (fd < 0) fail("Cannot open", m_path, errno);
    m_native = fd;
}

bool File::isOpen() const {
    return m_native >= 0;
}

std::uint64_t File::size() const {
    struct stat st {};
    if (::fstat(static_cast<int>(m_native), &st) != 0) fail("Cannot read", m_path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

std::size_t File::readAt(std::uint64_t offset, char* out, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(static_cast<int>(m_native), out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot read", m_path, errno);
        }
        // A return of 0 means end of file, so the count comes back short: reading 100 bytes at
        // offset 950 of a 1000-byte file returns 50.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void File::writeAt(std::uint64_t offset, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pwrite(static_cast<int>(m_native), data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write", m_path, errno);
        }
        // pwrite may write fewer bytes than asked; the loop resumes at offset + done until every
        // byte is written.
        done += static_cast<std::size_t>(n);
    }
}

void File::truncate(std::uint64_t length) {
    if (::ftruncate(static_cast<int>(m_native), static_cast<off_t>(length)) != 0)
        fail("Cannot cut", m_path, errno);
}

void File::flush() {
    if (::fsync(static_cast<int>(m_native)) != 0) fail("Cannot flush", m_path, errno);
}

void File::close() {
    // Closing resets m_native to -1, so a second close, or the destructor after close(), does
    // nothing.
    if (m_native >= 0) ::close(static_cast<int>(m_native));
    m_native = -1;
}

const char* File::mapReadOnly(std::size_t size) const {
    // MAP_PRIVATE keeps the view from writing back to the file; MAP_POPULATE reads the pages in
    // now rather than on first touch.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, static_cast<int>(m_native), 0);
    return p == MAP_FAILED ? nullptr : static_cast<const char*>(p);
}

void unmap(const char* data, std::size_t size) {
    ::munmap(const_cast<char*>(data), size);
}

void dropMappedPages(const char* from, const char* to) {
    const std::size_t page = pageSize();
    // Only whole pages inside the range are dropped: with 4096-byte pages, addresses [100, 9000)
    // round to [4096, 8192), one page, and a range inside a single page drops nothing.
    const auto first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
    const auto last = reinterpret_cast<std::uintptr_t>(to) / page * page;
    if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void detachMapping(const char* data, std::size_t size) {
    // An anonymous region takes a copy of the bytes, then mremap with MREMAP_FIXED moves it onto
    // the mapping's own addresses, so pointers into data stay valid and no longer rest on the
    // file.
    void* copy = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) throw FileError("Cannot copy a mapped file into memory: out of memory");
    std::memcpy(copy, data, size);
    ::mprotect(copy, size, PROT_READ);
    if (::mremap(copy, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, const_cast<char*>(data)) == MAP_FAILED) {
        const int error = errno;
        ::munmap(copy, size);
        // On failure the copy is freed and the original mapping stays in place.
        throw FileError(std::string("Cannot copy a mapped file into memory: ") + std::strerror(error));
    }
}

bool exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename replaces `to` atomically within one file system; the change becomes durable only
    // after syncFolder flushes the folder.
    if (::rename(from.c_str(), to.c_str()) != 0) fail("Cannot rename", from, errno);
}

bool remove(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    // A missing file is reported as false rather than as an error.
    if (errno == ENOENT) return false;
    fail("Cannot remove", path, errno);
}

void createFolders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw FileError("Cannot create the folder " + folder.string() + ": " + ec.message());
}

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("Cannot open the folder", folder, errno);
    const int rc = ::fsync(fd);
    // errno is saved before close(), which could overwrite it.
    const int error = errno;
    ::close(fd);
    if (rc != 0) fail("Cannot flush the folder", folder, error);
}

FileLock::FileLock(const std::filesystem::path& path) : m_file(path, OpenMode::createOrOpen) {
    // LOCK_NB makes a lock already held fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(static_cast<int>(m_file.m_native), LOCK_EX | LOCK_NB) == 0) return;
    const int error = errno;
    // The descriptor is released before throwing, so a refused lock leaves no open file behind.
    m_file.close();
    if (error == EWOULDBLOCK) throw FileError("The lock " + path.string() + " is held", true);
    fail("Cannot lock", path, error);
}

// The lock ends when m_file's destructor closes the descriptor; a flock lock lasts until the last
// close of its open file description.
FileLock::~FileLock() = default;

} // namespace parvolane::platform
