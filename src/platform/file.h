#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

// The files and folders the core writes, one implementation per system (file_posix.cpp, file_win.cpp).
//
// What Windows demands of the callers, and the POSIX side allows too, so that one caller fits both:
// - replace() is called with no open handle and no mapped view on its target: close the file, replace,
//   reopen. Windows refuses to rename over a file that is open (even shared for deletion) or mapped.
// - A mapped file is never cut: truncating a file with a mapped view fails there.
// - syncFolder() makes a rename durable on POSIX; on Windows a folder cannot be opened to flush, and
//   replace() is a write-through move instead, so it does nothing.
// - On Windows, opens, replaces and removes retry for about a second on a sharing violation: antivirus
//   and sync clients hold files briefly.
// Paths are std::filesystem::path; on Windows they are wide and reach the wide system calls.
namespace parvolane::platform {

// A failed file operation; what() names the operation, the path and the system's reason.
class FileError : public std::runtime_error {
public:
    FileError(const std::string& message, bool lockHeld = false)
        : std::runtime_error(message), m_lockHeld(lockHeld) {}
    // A lock that another open (of this process or another) holds.
    bool lockHeld() const { return m_lockHeld; }

private:
    bool m_lockHeld;
};

// The path as UTF-8, for messages and for libraries that take UTF-8 (FFmpeg).
std::string utf8Path(const std::filesystem::path& path);
// A path from UTF-8 text, whatever the system's narrow code page.
std::filesystem::path pathFromUtf8(std::string_view text);

enum class OpenMode {
    readOnly,
    readWrite,        // the file must exist
    createOrOpen,     // read and write, created when missing
    createNew,        // write, fails when the file exists
    createNewPrivate, // as createNew, readable by the owner alone (POSIX mode 0600; Windows: the folder's
                      // ACL)
    createTruncate,   // write, created or emptied
};

// One open file in binary mode, read and written at explicit offsets. Not shared between threads.
class File {
public:
    File() = default;
    File(const std::filesystem::path& path, OpenMode mode);
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() const;
    const std::filesystem::path& path() const { return m_path; }
    std::uint64_t size() const;
    // Reads up to `size` bytes at `offset`; fewer only at the end of the file.
    std::size_t readAt(std::uint64_t offset, char* out, std::size_t size) const;
    void writeAt(std::uint64_t offset, const char* data, std::size_t size);
    void truncate(std::uint64_t length);
    // Makes the written bytes durable.
    void flush();
    void close();

    // Maps the first `size` bytes read-only and private, their pages populated; nullptr where the system
    // refuses or the platform does not map (Windows: callers read instead). Release with unmap().
    const char* mapReadOnly(std::size_t size) const;

private:
    friend class FileLock;
    std::filesystem::path m_path;
    std::intptr_t m_native = -1; // a descriptor, or a HANDLE (INVALID_HANDLE_VALUE is -1 too)
};

void unmap(const char* data, std::size_t size);
// Lets the system drop the whole pages inside [from, to) of a read-only private mapping; nothing is lost.
void dropMappedPages(const char* from, const char* to);
// Moves the bytes of a mapping into memory of the process's own at the same addresses, so that the file
// under it can be cut. Throws FileError.
void detachMapping(const char* data, std::size_t size);

bool exists(const std::filesystem::path& path);
// Renames `from` over `to` atomically, durably on Windows (write-through). Neither may be open.
void replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file; true when it was there.
bool remove(const std::filesystem::path& path);
void createFolders(const std::filesystem::path& folder);
// Makes a rename or a new file in the folder durable; nothing to do on Windows.
void syncFolder(const std::filesystem::path& folder);

// An exclusive lock on a lock file, taken without waiting and held until destruction. Locks of two opens
// conflict even inside one process (POSIX flock on the open file description, Windows LockFileEx on the
// handle), so a second open of the same store or a second copy of the program is refused.
class FileLock {
public:
    // Creates the file when missing and locks it. Throws FileError, with lockHeld() when another open
    // holds the lock.
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    File m_file;
};

} // namespace parvolane::platform
