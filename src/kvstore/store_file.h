#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/file.h"

namespace parvolane::kvstore {

// The changes a store makes to its files, as the fault seam names them.
enum class FileStep { append, truncate, copyWrite, copySync, rename, folderSync, keepDamaged };

// Test seam in the file layer: asked before each change; a returned count makes that change fail
// (a write after letting that many bytes through), as a full disk or an I/O error would.
using FaultHook = std::function<std::optional<std::size_t>(FileStep step, std::size_t bytes)>;

// One open file of a store, on the platform's file API with the fault seam in front. Every failure throws
// StoreError naming the file and the system's reason.
class StoreFile {
public:
    StoreFile() = default;
    StoreFile(const std::filesystem::path& path, platform::OpenMode mode, const FaultHook* faults);

    bool isOpen() const { return m_file.isOpen(); }
    std::uint64_t size() const;
    // Reads exactly `size` bytes from the start of the file.
    void readAll(char* out, std::size_t size) const;
    // See platform::File::mapReadOnly; nullptr means read instead.
    const char* mapReadOnly(std::size_t size) const { return m_file.mapReadOnly(size); }
    void writeAt(std::uint64_t offset, const char* data, std::size_t size, FileStep step);
    void truncate(std::uint64_t length);
    void sync(FileStep step);
    void close() { m_file.close(); }

private:
    platform::File m_file;
    const FaultHook* m_faults = nullptr;
};

bool fileExists(const std::filesystem::path& path);
// Renames over `to`, which must not be open (see platform/file.h).
void renameFile(const std::filesystem::path& from, const std::filesystem::path& to, const FaultHook* faults);
// Makes a rename or a new file in the folder durable.
void syncFolder(const std::filesystem::path& folder, const FaultHook* faults);
void createFolders(const std::filesystem::path& folder);
// Removes a file if it is there.
void removeFile(const std::filesystem::path& path);

} // namespace parvolane::kvstore
