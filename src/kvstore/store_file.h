#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace parvolane::kvstore {

// The changes a store makes to its files, as the fault seam names them.
enum class FileStep { append, truncate, copyWrite, copySync, rename, folderSync, keepDamaged };

// Test seam in the file layer: asked before each change; a returned count makes that change fail
// (a write after letting that many bytes through), as a full disk or an I/O error would.
using FaultHook = std::function<std::optional<std::size_t>(FileStep step, std::size_t bytes)>;

// One open file of a store. Every failure throws StoreError naming the file and the system's reason.
class StoreFile {
public:
    StoreFile() = default;
    StoreFile(std::string path, int flags, const FaultHook* faults);
    ~StoreFile();
    StoreFile(StoreFile&& other) noexcept;
    StoreFile& operator=(StoreFile&& other) noexcept;

    const std::string& path() const { return m_path; }
    bool isOpen() const { return m_fd >= 0; }
    std::uint64_t size() const;
    // Reads exactly `size` bytes from the start of the file.
    void readAll(char* out, std::size_t size) const;
    // Maps the first `size` bytes read-only and private, their pages populated; nullptr when the system
    // refuses (the caller then reads instead). The caller unmaps.
    char* mapReadOnly(std::size_t size) const;
    void writeAt(std::uint64_t offset, const char* data, std::size_t size, FileStep step);
    void truncate(std::uint64_t length);
    void sync(FileStep step);
    void close();

private:
    std::string m_path;
    int m_fd = -1;
    const FaultHook* m_faults = nullptr;
};

bool fileExists(const std::string& path);
void renameFile(const std::string& from, const std::string& to, const FaultHook* faults);
// Makes a rename or a new file in the folder durable.
void syncFolder(const std::string& folder, const FaultHook* faults);
void createFolders(const std::string& folder);

} // namespace parvolane::kvstore
