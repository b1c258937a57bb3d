#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvstore/frame.h"
#include "kvstore/store_file.h"
#include "kvstore/value.h"
#include "platform/file.h"

namespace parvolane::kvstore {

struct OpenOptions {
    FaultHook faults; // tests only
    // Go on after a damaged frame at the next whole frame instead of cutting the file there. Only for a
    // store whose keys are written once between clears: with replaced keys, an older value behind the
    // damage could come back.
    bool resumeAfterDamage = false;
};

// What opening found wrong with the data file and mended.
struct Repair {
    std::uint64_t offset = 0; // the first damaged byte
    BadFrame reason = BadFrame::none;
    std::string keptCopy;       // the file that holds the damaged bytes
    std::size_t lostFrames = 0; // as far as the damaged bytes' length fields tell
    bool resumed = false;       // frames behind the damage were kept (the file was rewritten without it)
};

// One named store: the data file `<name>.kvs` of frames, its lock `<name>.lock`, and during a compaction
// the copy `<name>.kvsc`, all in one folder. Every value is held in memory; gets and listings never touch
// the file. A write returns once its frames are appended to the file (one buffer, one write), so writes reach
// the file in call order. Not thread-safe: one store is used from one thread. Paths are the platform's
// (wide on Windows); names are ASCII and taken in lower case.
class Store {
public:
    // Opens (creating the folder and an empty store when missing) and replays the data file; a torn or
    // damaged tail is cut off after copying it to `<name>.kvs.damaged-<UTC time>` (with resumeAfterDamage,
    // only the damaged frames are taken out and kept there). Throws StoreLockedError
    // when the store is open elsewhere (also in this process), FrameFormatError when a frame that passes its
    // checksum cannot be decoded (the file is then left untouched), StoreError for other file failures.
    static std::unique_ptr<Store> open(const std::filesystem::path& folder, std::string_view name,
                                       OpenOptions options = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& name() const { return m_name; }
    const std::filesystem::path& dataPath() const { return m_dataPath; }

    std::optional<Value> get(std::string_view key) const;
    bool contains(std::string_view key) const { return get(key).has_value(); }
    std::size_t size() const { return m_index.size(); }
    // Live values and keys in file order: the order in which their latest frames were written.
    std::vector<Value> values() const;
    std::vector<std::string> keys() const;

    // Fail with std::invalid_argument, before anything changes, for a key longer than 255 bytes or text
    // that is not UTF-8. A failed append leaves the contents and the file as they were.
    void put(std::string key, Value value);
    void putAll(std::vector<std::pair<std::string, Value>> entries);
    // Writes nothing for an absent key.
    void remove(std::string key);
    // Cuts the file to length 0 and empties the store; returns how many entries it removed.
    std::size_t clear();
    // Rewrites the file with one frame per live key, in file order.
    void compact();
    // Makes these entries, in this order, the whole store. The new file is written beside the data file,
    // flushed and renamed over it, so a crash or a failed write leaves either the old contents or the new.
    void replaceAll(std::vector<std::pair<std::string, Value>> entries);

    // Replaced or removed entries since opening, the last clear or the last compaction.
    std::uint64_t deletedCount() const { return m_deleted; }
    // Lets the system drop the memory pages under a text value when they are mapped from the data file
    // (on POSIX a large store is mapped, not read; on Windows every store is read, so its whole data file is
    // held in memory); they are read from the file again on the next access. May be called from several
    // threads at once, as long as nothing writes the store meanwhile.
    void releasePages(const Value& value) const;
    std::uint64_t endOffset() const { return m_end; }
    const std::optional<Repair>& repair() const { return m_repair; }

private:
    struct Entry {
        std::shared_ptr<const char> frame; // start of the latest frame, inside the block that holds it
        std::uint32_t length = 0;
        std::uint64_t offset = 0;
        std::uint64_t order = 0; // rises with every frame applied: file order
        Value value;
        std::string_view key() const { return {frame.get() + 4, encodedKeySize(frame.get() + 4)}; }
    };
    // An index change of a write, kept to undo it when its append fails.
    struct Change {
        std::string key; // encoded
        std::optional<Entry> previous;
    };
    using Index = std::unordered_map<std::string_view, Entry>;

    Store(std::filesystem::path folder, std::string name, OpenOptions options);
    void openFiles();
    void replay(std::shared_ptr<const char> block, std::size_t size);
    void detachMapping();
    // Copies the damaged bytes [from, to) durably beside the store; returns the copy's path.
    std::string keepDamaged(const char* data, std::uint64_t from, std::uint64_t to);
    void applyReplayed(const Frame& f, const std::shared_ptr<const char>& block);

    void write(std::vector<std::pair<std::string, Value>> puts, const std::string* removal);
    // Makes `entry` the entry of its key; returns the entry it replaced.
    std::optional<Entry> setEntry(Entry entry);
    void undo(std::vector<Change>& changes);
    void compactNow();
    // Replaces the file with the live frames alone.
    void rewriteLiveFrames();
    // Writes these frames, in this order, into the copy, flushes it, renames it over the data file and
    // gives the entries their new offsets. Throws before the rename with the data file untouched. The data
    // file is closed across the rename (Windows cannot rename over an open file). The caller flushes the
    // folder.
    void replaceFile(const std::vector<Entry*>& frames);
    void checkWritable() const;
    void discardCopy() noexcept;
    // Opens the data file again after a replacement; a store that cannot is broken.
    void reopenData();

    std::filesystem::path m_folder;
    std::string m_name;
    std::filesystem::path m_dataPath;
    std::filesystem::path m_copyPath;
    OpenOptions m_options;
    std::unique_ptr<platform::FileLock> m_lock;
    StoreFile m_data;
    Index m_index;
    std::uint64_t m_end = 0;
    std::uint64_t m_deleted = 0;
    std::uint64_t m_nextOrder = 0;
    bool m_compactionScheduled = false;
    std::optional<std::string> m_broken; // why the store can no longer be written
    std::optional<Repair> m_repair;
    // The data file as opened, when it is mapped: its pages are the file's, so a cut of the file must
    // first turn them into memory of their own (detachMapping) while values still point there.
    const char* m_mappedBase = nullptr;
    std::size_t m_mappedSize = 0;
    std::weak_ptr<const char> m_mapped;
};

} // namespace parvolane::kvstore
