/*
 * Wraps the Win32 file calls behind the portable File, FileLock and path helpers, and reports
 * every failure as a FileError that carries the path and the system's message. Opening, renaming
 * and deleting go through retryWhileShared, which retries while another process briefly holds the
 * file. Reads and writes are positional: each call names its offset in an OVERLAPPED on a handle
 * opened for synchronous I/O, so no shared file pointer is moved. The mapping functions and
 * syncFolder do nothing here, so callers read through readAt instead.
 */
#include "platform/file.h"

#include <algorithm>
#include <chrono>
#include <thread>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace parvolane::platform {

namespace {

// The native value is the HANDLE's bits; close stores -1, which is the bit pattern of
// INVALID_HANDLE_VALUE.
HANDLE handleOf(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

// Positional I/O on Windows names its offset in an OVERLAPPED, in two halves.
OVERLAPPED overlappedAt(std::uint64_t position) {
    OVERLAPPED at{};
    // Example: position 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    return at;
}

// Asks the system for the text of the error code and strips the trailing line break and full stop.
// With no text it gives only "error N", otherwise the text followed by "(error N)".
std::string systemMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = n && text ? std::wstring(text, n) : std::wstring();
    if (text) ::LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.'))
        wide.pop_back();
    // Converts the wide text to UTF-8 through path, which is the same conversion used for file
    // names in messages.
    std::string out = utf8Path(std::filesystem::path(wide));
    return out.empty() ? "error " + std::to_string(error) : out + " (error " + std::to_string(error) + ")";
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, DWORD error) {
    throw FileError(std::string(what) + " " + utf8Path(path) + ": " + systemMessage(error));
}

// Antivirus scanners and sync clients open files for a moment; what they hold is released soon.
template <typename F> bool retryWhileShared(F&& attempt) {
    // Makes at most 21 attempts with 50 ms between them, so it waits about one second before
    // giving up.
    for (int i = 0;; ++i) {
        if (attempt()) return true;
        const DWORD error = ::GetLastError();
        // Access denied counts as a sharing conflict too, so a lasting permission refusal is
        // reported only after all the retries.
        const bool shared =
            error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
        // The last error is set again so that the caller's GetLastError still reads this attempt's
        // code.
        if (!shared || i == 20) {
            ::SetLastError(error);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

std::string utf8Path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// m_path is set before the open, so fail can name the path when opening throws.
File::File(const std::filesystem::path& path, OpenMode mode) : m_path(path) {
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
    case OpenMode::readOnly:
        access = GENERIC_READ;
        break;
    case OpenMode::readWrite:
        break;
    case OpenMode::createOrOpen:
        disposition = OPEN_ALWAYS;
        break;
    case OpenMode::createNew:
    // Opens exactly like createNew here; nothing further is done to the file's access rights.
    case OpenMode::createNewPrivate:
        access = GENERIC_WRITE;
        disposition = CREATE_NEW;
        break;
    case OpenMode::createTruncate:
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        break;
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    // Shared for deletion too, so that a reader of ours never keeps another program from removing a file.
    retryWhileShared([&] {
        h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        return h != INVALID_HANDLE_VALUE;
    });
    // retryWhileShared leaves the last attempt's error in place, so this reports why that attempt
    // failed.
    if (h == INVALID_HANDLE_VALUE) fail("Cannot open", m_path, ::GetLastError());
    m_native = reinterpret_cast<std::intptr_t>(h);
}

bool File::isOpen() const {
    return handleOf(m_native) != INVALID_HANDLE_VALUE;
}

std::uint64_t File::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handleOf(m_native), &size)) fail("Cannot read", m_path, ::GetLastError());
    return static_cast<std::uint64_t>(size.QuadPart);
}

// Returns fewer bytes than asked for only when the end of the file comes first.
std::size_t File::readAt(std::uint64_t offset, char* out, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED at = overlappedAt(offset + done);
        // The DWORD length is capped at 1 GiB per call, so a request larger than 4 GiB is split
        // into several reads.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handleOf(m_native), out + done, chunk, &got, &at)) {
            const DWORD error = ::GetLastError();
            // A read that starts at or past the end fails with ERROR_HANDLE_EOF instead of
            // returning zero bytes; both cases end the loop.
            if (error == ERROR_HANDLE_EOF) break;
            fail("Cannot read", m_path, error);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

void File::writeAt(std::uint64_t offset, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED at = overlappedAt(offset + done);
        // Writes in chunks of at most 1 GiB and advances by however much each call actually wrote.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD put = 0;
        if (!::WriteFile(handleOf(m_native), data + done, chunk, &put, &at))
            fail("Cannot write", m_path, ::GetLastError());
        done += put;
    }
}

void File::truncate(std::uint64_t length) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    // Sets the end of file to length, which shortens the file or extends it.
    if (!::SetFileInformationByHandle(handleOf(m_native), FileEndOfFileInfo, &end, sizeof end))
        fail("Cannot cut", m_path, ::GetLastError());
}

void File::flush() {
    if (!::FlushFileBuffers(handleOf(m_native))) fail("Cannot flush", m_path, ::GetLastError());
}

void File::close() {
    if (isOpen()) ::CloseHandle(handleOf(m_native));
    // Resetting to -1 makes isOpen false, so a second close does nothing.
    m_native = -1;
}

// Not mapped on Windows: a mapped view would keep the file from being replaced or cut. The store reads.
const char* File::mapReadOnly(std::size_t) const {
    return nullptr;
}

// Does nothing because mapReadOnly never maps anything.
void unmap(const char*, std::size_t) {}

void dropMappedPages(const char*, const char*) {}

void detachMapping(const char*, std::size_t) {}

bool exists(const std::filesystem::path& path) {
    // Any failure to read the attributes counts as absent. A folder counts as existing.
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    const bool moved = retryWhileShared([&] {
        // The target is overwritten, and the call returns only after the move has been written
        // through to disk.
        return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
               0;
    });
    if (!moved) fail("Cannot rename", from, ::GetLastError());
}

bool remove(const std::filesystem::path& path) {
    const bool removed = retryWhileShared([&] { return ::DeleteFileW(path.c_str()) != 0; });
    if (removed) return true;
    const DWORD error = ::GetLastError();
    // A file that is already gone is reported as false, not as a failure.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    fail("Cannot remove", path, error);
}

void createFolders(const std::filesystem::path& folder) {
    std::error_code ec;
    // An existing folder is not an error; only a real failure to create one throws.
    std::filesystem::create_directories(folder, ec);
    if (ec) throw FileError("Cannot create the folder " + utf8Path(folder) + ": " + ec.message());
}

// Does nothing on Windows; replace already writes through.
void syncFolder(const std::filesystem::path&) {}

FileLock::FileLock(const std::filesystem::path& path) : m_file(path, OpenMode::createOrOpen) {
    OVERLAPPED whole{};
    // Takes an exclusive lock from offset 0 over the whole 64-bit range without waiting. The lock
    // lasts as long as m_file's handle is open.
    if (::LockFileEx(handleOf(m_file.m_native), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     MAXDWORD, MAXDWORD, &whole))
        return;
    const DWORD error = ::GetLastError();
    // The handle is closed before throwing, so a failed lock leaves no open file behind.
    m_file.close();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        throw FileError("The lock " + utf8Path(path) + " is held", true);
    fail("Cannot lock", path, error);
}

FileLock::~FileLock() = default;

} // namespace parvolane::platform
