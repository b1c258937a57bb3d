/*
 * Puts the store's file work on the platform file API, turning each platform::FileError into a
 * StoreError and asking the fault hook before every change. A write, cut, flush, rename or folder
 * flush first asks the hook; any returned count makes it fail with an EIO message, and a write
 * first lets that many bytes reach the file. Reads and size queries are never asked. StoreFile
 * keeps only a pointer to the hook, so the hook must outlive the file.
 */
#include "kvstore/store_file.h"

#include <cerrno>
#include <system_error>

#include "kvstore/frame.h"

namespace parvolane::kvstore {

namespace {

// An injected fault reads as the I/O error it stands for.
[[noreturn]] void injectedFailure(const char* what, const std::filesystem::path& path) {
    throw StoreError(std::string(what) + " " + platform::utf8Path(path) + ": " +
                     std::generic_category().message(EIO));
}

// The seam's verdict: nullopt lets the change happen, a count makes it fail after that many bytes.
std::optional<std::size_t> injected(const FaultHook* faults, FileStep step, std::size_t bytes) {
    // No faults when there is no hook pointer or the std::function is empty.
    if (!faults || !*faults) return std::nullopt;
    return (*faults)(step, bytes);
}

// Runs a platform call with its failure as the store's.
template <typename F> auto storeCall(F&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const platform::FileError& e) {
        throw StoreError(e.what());
    }
}

} // namespace

StoreFile::StoreFile(const std::filesystem::path& path, platform::OpenMode mode, const FaultHook* faults)
    : m_faults(faults) {
    // A failed open leaves this object unopened and throws StoreError.
    m_file = storeCall([&] { return platform::File(path, mode); });
}

std::uint64_t StoreFile::size() const {
    return storeCall([&] { return m_file.size(); });
}

void StoreFile::readAll(char* out, std::size_t size) const {
    const std::size_t got = storeCall([&] { return m_file.readAt(0, out, size); });
    // A short read is an error, so the caller's buffer is never half filled without notice.
    if (got != size)
        throw StoreError("Cannot read " + platform::utf8Path(m_file.path()) +
                         ": the file became shorter while it was read");
}

void StoreFile::writeAt(std::uint64_t offset, const char* data, std::size_t size, FileStep step) {
    const auto fault = injected(m_faults, step, size);
    if (!fault) return storeCall([&] { m_file.writeAt(offset, data, size); });
    // A fault of 10 on a 100-byte write puts 10 bytes in the file and then throws, which leaves a
    // torn frame on disk.
    storeCall([&] { m_file.writeAt(offset, data, std::min(*fault, size)); });
    injectedFailure("Cannot write", m_file.path());
}

void StoreFile::truncate(std::uint64_t length) {
    // Any returned count fails the cut, including 0, because only whether the optional holds a
    // value is tested.
    if (injected(m_faults, FileStep::truncate, 0)) injectedFailure("Cannot cut", m_file.path());
    storeCall([&] { m_file.truncate(length); });
}

void StoreFile::sync(FileStep step) {
    if (injected(m_faults, step, 0)) injectedFailure("Cannot flush", m_file.path());
    storeCall([&] { m_file.flush(); });
}

bool fileExists(const std::filesystem::path& path) {
    return platform::exists(path);
}

void renameFile(const std::filesystem::path& from, const std::filesystem::path& to, const FaultHook* faults) {
    if (injected(faults, FileStep::rename, 0)) injectedFailure("Cannot rename", from);
    storeCall([&] { platform::replace(from, to); });
}

void syncFolder(const std::filesystem::path& folder, const FaultHook* faults) {
    if (injected(faults, FileStep::folderSync, 0)) injectedFailure("Cannot flush the folder", folder);
    storeCall([&] { platform::syncFolder(folder); });
}

void createFolders(const std::filesystem::path& folder) {
    storeCall([&] { platform::createFolders(folder); });
}

void removeFile(const std::filesystem::path& path) {
    storeCall([&] { platform::remove(path); });
}

} // namespace parvolane::kvstore
