#include "kvstore/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <simdjson.h>

namespace parvolane::kvstore {

namespace {

constexpr std::size_t kCopyBuffer = 64000;

Value valueOf(const Frame& f, const std::shared_ptr<const char>& block) {
    switch (f.type) {
    case ValueType::none:
        return {};
    case ValueType::integer:
        return Value::integer(f.integer);
    case ValueType::number:
        return Value::number(f.number);
    case ValueType::flag:
        return Value::flag(f.flag);
    case ValueType::text:
        return Value::sharedText(std::shared_ptr<const char>(block, f.text.data()), f.text.size());
    }
    return {};
}

// A data file from this size on is mapped instead of read: no copy, and its pages stay the page cache's.
constexpr std::size_t kMapFrom = 4u << 20;
// From this size on, the checksums are worked out on two threads.
constexpr std::size_t kParallelChecksFrom = 1u << 20;

// The checksum verdict of every frame in `starts` (their lengths are known to fit), on two threads.
std::vector<std::uint8_t> checkFrames(const char* data, const std::vector<std::size_t>& starts) {
    std::vector<std::uint8_t> ok(starts.size());
    auto check = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const char* p = data + starts[i];
            std::uint32_t length, stored;
            std::memcpy(&length, p, 4);
            std::memcpy(&stored, p + length - 4, 4);
            ok[i] = crc32Of(p, length - 4) == stored;
        }
    };
    // Split where half of the bytes lie.
    const std::size_t total = starts.empty() ? 0 : starts.back();
    const std::size_t half =
        static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), total / 2) - starts.begin());
    std::thread other(check, half, starts.size());
    check(0, half);
    other.join();
    return ok;
}

bool sameBlock(const std::shared_ptr<const char>& a, const std::shared_ptr<const char>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// The time now in UTC as 20260131T235959Z.
std::string utcStamp() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::filesystem::path keptCopyPath(const std::filesystem::path& dataPath) {
    const std::string stamp = utcStamp();
    std::filesystem::path path = dataPath;
    path += ".damaged-" + stamp;
    for (int n = 2; fileExists(path); ++n) {
        path = dataPath;
        path += ".damaged-" + stamp + "-" + std::to_string(n);
    }
    return path;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Encodes the keys of these puts and returns the bytes their frames take. Throws, before anything changes,
// for a key or a text the format cannot hold.
std::size_t encodePuts(const std::vector<std::pair<std::string, Value>>& puts,
                       std::vector<EncodedKey>& keys) {
    std::size_t total = 0;
    for (const auto& [key, value] : puts) {
        keys.emplace_back(key);
        if (value.isText() && !simdjson::validate_utf8(value.asText().data(), value.asText().size()))
            throw std::invalid_argument("A store value is not valid UTF-8");
        total += putFrameSize(keys.back().bytes(), value);
    }
    return total;
}

// The value of a put frame just written at `frame`, pointing into the block that holds it.
Value storedValue(const std::shared_ptr<const char>& block, const char* frame, std::string_view key,
                  const Value& value) {
    if (!value.isText()) return value;
    const char* text = frame + 4 + key.size() + 1 + 4;
    return Value::sharedText(std::shared_ptr<const char>(block, text), value.asText().size());
}

} // namespace

Store::Store(std::filesystem::path folder, std::string name, OpenOptions options)
    : m_folder(std::move(folder)), m_name(std::move(name)), m_options(std::move(options)) {
    m_dataPath = m_folder / (m_name + ".kvs");
    m_copyPath = m_folder / (m_name + ".kvsc");
}

Store::~Store() = default;

std::unique_ptr<Store> Store::open(const std::filesystem::path& folder, std::string_view name,
                                   OpenOptions options) {
    std::unique_ptr<Store> store(new Store(folder, lowerAscii(name), std::move(options)));
    createFolders(store->m_folder);
    // Nothing else of the store is touched unless the lock is ours.
    const std::filesystem::path lock = store->m_folder / (store->m_name + ".lock");
    try {
        store->m_lock = std::make_unique<platform::FileLock>(lock);
    } catch (const platform::FileError& e) {
        if (e.lockHeld())
            throw StoreLockedError("The store " + store->m_name +
                                   " is in use by another running copy of Parvolane (its lock " +
                                   platform::utf8Path(lock) + " is held)");
        throw StoreError(e.what());
    }
    store->openFiles();
    return store;
}

void Store::openFiles() {
    const FaultHook* faults = &m_options.faults;
    // A compaction that stopped before its rename left a copy beside a whole data file: the data file wins.
    // One that stopped inside the rename left only the copy, which is complete (it was flushed first).
    const bool haveData = fileExists(m_dataPath);
    if (fileExists(m_copyPath)) {
        if (haveData) {
            removeFile(m_copyPath);
        } else {
            std::fprintf(stderr, "Restoring the store %s from its compacted copy %s\n", m_name.c_str(),
                         platform::utf8Path(m_copyPath).c_str());
            renameFile(m_copyPath, m_dataPath, faults);
            syncFolder(m_folder, faults);
        }
    }
    m_data = StoreFile(m_dataPath, platform::OpenMode::createOrOpen, faults);
    const std::uint64_t size = m_data.size();
    if (size >= kMapFrom) {
        if (const char* mapped = m_data.mapReadOnly(size)) {
            std::shared_ptr<const char> block(mapped, [size](const char* p) { platform::unmap(p, size); });
            m_mappedBase = mapped;
            m_mappedSize = size;
            m_mapped = block;
            // Its pages stay mapped: the values are used soon after opening, and a user that is done with
            // one hands its pages back (releasePages).
            replay(block, size);
            return;
        }
    }
    std::shared_ptr<char> block(new char[size ? size : 1], std::default_delete<char[]>());
    m_data.readAll(block.get(), size);
    replay(std::shared_ptr<const char>(block, block.get()), size);
}

void Store::releasePages(const Value& value) const {
    if (!value.isText() || !m_mappedBase) return;
    // While the mapping lives, its addresses are its own; a value of some other block cannot lie there.
    const std::shared_ptr<const char> alive = m_mapped.lock();
    if (!alive) return;
    const std::string_view text = value.asText();
    if (text.data() < m_mappedBase || text.data() + text.size() > m_mappedBase + m_mappedSize) return;
    platform::dropMappedPages(text.data(), text.data() + text.size());
}

void Store::detachMapping() {
    const std::shared_ptr<const char> alive = m_mapped.lock();
    const char* const base = m_mappedBase;
    const std::size_t size = m_mappedSize;
    m_mappedBase = nullptr;
    m_mappedSize = 0;
    m_mapped.reset();
    if (!alive) return;
    // Values still point into the mapping: move its bytes into anonymous memory at the same addresses,
    // so that cutting the file cannot take them away (a mapped page past the end of a file faults).
    try {
        platform::detachMapping(base, size);
    } catch (const platform::FileError& e) {
        throw StoreError("Cannot copy the store " + m_name + " out of its file: " + e.what());
    }
}

void Store::replay(std::shared_ptr<const char> block, std::size_t size) {
    const char* data = block.get();
    FrameScanner scanner(data, size);
    Frame f;
    // Size the index once: a walk over the length fields alone is cheap next to the checksums.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; size - at >= 4;) {
        std::uint32_t length;
        std::memcpy(&length, data + at, 4);
        if (length < kMinFrameLength || length > size - at) break;
        starts.push_back(at);
        at += length;
    }
    m_index.reserve(starts.size());
    std::vector<std::uint8_t> checked;
    if (size >= kParallelChecksFrom && std::thread::hardware_concurrency() > 1) {
        checked = checkFrames(data, starts);
        scanner.useChecked(checked.data(), checked.size());
    }
    while (scanner.next(f))
        applyReplayed(f, block);
    const BadFrame reason = scanner.stop();
    if (reason == BadFrame::none) {
        m_end = scanner.offset();
        return;
    }

    const std::uint64_t firstBad = scanner.offset();
    std::uint64_t damageEnd = size; // where the last damaged stretch ends
    std::size_t lost = 0;
    bool resumed = false;
    while (scanner.stop() != BadFrame::none) {
        const std::size_t bad = scanner.offset();
        const std::size_t next = m_options.resumeAfterDamage ? findNextFrame(data, size, bad + 1) : size;
        lost += framesWithin(data, bad, next);
        damageEnd = next;
        if (next == size) break;
        resumed = true;
        scanner.resumeAt(next);
        while (scanner.next(f))
            applyReplayed(f, block);
    }
    // Without a frame behind the last damage, the file is cut off there (damageEnd is then its end).
    const std::string kept = keepDamaged(data, firstBad, damageEnd);
    const std::string dataPath = platform::utf8Path(m_dataPath);
    std::fprintf(stderr,
                 "Recovering corrupted store %s: %s at byte %llu of %s; %zu %s lost; the %llu damaged "
                 "bytes were %s and kept in %s\n",
                 m_name.c_str(), describe(reason), static_cast<unsigned long long>(firstBad),
                 dataPath.c_str(), lost, lost == 1 ? "entry" : "entries",
                 static_cast<unsigned long long>(damageEnd - firstBad), resumed ? "taken out" : "cut off",
                 kept.c_str());
    m_repair = Repair{firstBad, reason, kept, lost, resumed};
    if (!resumed) {
        m_data.truncate(firstBad);
        m_end = firstBad;
        return;
    }
    // The frames behind the damage are kept: the file is rewritten with the live ones, as a compaction
    // would, so that the damaged bytes are out of it.
    rewriteLiveFrames();
    m_deleted = 0;
    syncFolder(m_folder, &m_options.faults);
}

void Store::applyReplayed(const Frame& f, const std::shared_ptr<const char>& block) {
    const char* data = block.get();
    if (f.deletion) {
        if (auto it = m_index.find(f.key); it != m_index.end()) {
            m_index.erase(it);
            ++m_deleted;
        }
        return;
    }
    Entry entry{std::shared_ptr<const char>(block, data + f.offset), f.length, f.offset, m_nextOrder++,
                valueOf(f, block)};
    if (setEntry(std::move(entry))) ++m_deleted;
}

std::string Store::keepDamaged(const char* data, std::uint64_t from, std::uint64_t to) {
    // The damaged bytes may still hold good frames after one flipped bit: keep them beside the store
    // (durably, before the repair) so that nothing is lost for good.
    const FaultHook* faults = &m_options.faults;
    const std::filesystem::path kept = keptCopyPath(m_dataPath);
    try {
        StoreFile copy(kept, platform::OpenMode::createNew, faults);
        copy.writeAt(0, data + from, to - from, FileStep::keepDamaged);
        copy.sync(FileStep::keepDamaged);
        copy.close();
        syncFolder(m_folder, faults);
    } catch (const StoreError& e) {
        try {
            removeFile(kept);
        } catch (const StoreError&) {
            // The partial copy stays; the error below is the one that matters.
        }
        throw StoreError("The store " + m_name + " is damaged at byte " + std::to_string(from) +
                         " and its damaged part could not be saved before repair: " + e.what());
    }
    return platform::utf8Path(kept);
}

std::optional<Store::Entry> Store::setEntry(Entry entry) {
    auto [it, inserted] = m_index.try_emplace(entry.key(), std::move(entry));
    if (inserted) return std::nullopt;
    Entry old = std::move(it->second);
    it->second = std::move(entry);
    // The node's key points into the old frame; move it to the new one unless both share a block.
    if (!sameBlock(old.frame, it->second.frame)) {
        auto node = m_index.extract(it);
        node.key() = node.mapped().key();
        m_index.insert(std::move(node));
    }
    return old;
}

std::optional<Value> Store::get(std::string_view key) const {
    // A key the format cannot hold is simply not there.
    if (key.size() > kMaxTextKeyBytes) return std::nullopt;
    const EncodedKey encoded(key);
    auto it = m_index.find(encoded.bytes());
    if (it == m_index.end()) return std::nullopt;
    return it->second.value;
}

std::vector<Value> Store::values() const {
    std::vector<const Entry*> live;
    live.reserve(m_index.size());
    for (const auto& [key, entry] : m_index)
        live.push_back(&entry);
    std::sort(live.begin(), live.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    std::vector<Value> out;
    out.reserve(live.size());
    for (const Entry* e : live)
        out.push_back(e->value);
    return out;
}

std::vector<std::string> Store::keys() const {
    std::vector<const Entry*> live;
    live.reserve(m_index.size());
    for (const auto& [key, entry] : m_index)
        live.push_back(&entry);
    std::sort(live.begin(), live.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    std::vector<std::string> out;
    out.reserve(live.size());
    for (const Entry* e : live)
        out.push_back(keyToString(e->key()));
    return out;
}

void Store::checkWritable() const {
    if (m_broken) throw StoreError("The store " + m_name + " can no longer be written: " + *m_broken);
}

void Store::write(std::vector<std::pair<std::string, Value>> puts, const std::string* removal) {
    checkWritable();
    // Encode first: a key or text the format cannot hold fails the write before anything changes.
    std::vector<EncodedKey> keys;
    keys.reserve(puts.size() + 1);
    std::size_t total = encodePuts(puts, keys);
    if (removal) {
        keys.emplace_back(*removal);
        if (m_index.find(keys.back().bytes()) == m_index.end()) return; // nothing to delete, nothing written
        total += deletionFrameSize(keys.back().bytes());
    }
    if (total == 0) return;

    std::shared_ptr<char[]> owned(new char[total]);
    const std::shared_ptr<const char> block(owned, owned.get());
    char* const base = owned.get();

    // Apply to the index at once, remembering what each frame replaced so a failed append can be undone.
    const std::uint64_t deletedBefore = m_deleted;
    std::vector<Change> changes;
    changes.reserve(keys.size());
    std::size_t pos = 0;
    for (std::size_t i = 0; i < puts.size(); ++i) {
        const Value& value = puts[i].second;
        const std::uint32_t length = writePutFrame(base + pos, keys[i].bytes(), value);
        Entry entry{std::shared_ptr<const char>(block, base + pos), length, m_end + pos, m_nextOrder++,
                    storedValue(block, base + pos, keys[i].bytes(), value)};
        auto previous = setEntry(std::move(entry));
        if (previous) ++m_deleted;
        changes.push_back({std::string(keys[i].bytes()), std::move(previous)});
        pos += length;
    }
    if (removal) {
        const std::string_view key = keys.back().bytes();
        pos += writeDeletionFrame(base + pos, key);
        auto it = m_index.find(key);
        Change change{std::string(key), std::move(it->second)};
        m_index.erase(it);
        ++m_deleted;
        changes.push_back(std::move(change));
    }

    try {
        m_data.writeAt(m_end, base, total, FileStep::append);
    } catch (...) {
        // Drop whatever part of the buffer reached the file, so the next append follows the last whole frame.
        try {
            m_data.truncate(m_end);
        } catch (const StoreError&) {
            // The next append overwrites the torn bytes from the same offset.
        }
        undo(changes);
        m_deleted = deletedBefore;
        throw;
    }
    m_end += total;

    if (m_deleted > 60 && (m_index.empty() || static_cast<double>(m_deleted) / m_index.size() > 0.15))
        compactNow();
}

void Store::undo(std::vector<Change>& changes) {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        if (auto found = m_index.find(it->key); found != m_index.end()) m_index.erase(found);
        if (it->previous) {
            Entry previous = std::move(*it->previous);
            m_index.try_emplace(previous.key(), std::move(previous));
        }
    }
}

void Store::compactNow() {
    if (m_deleted == 0) return;
    // After a failed compaction the store does not try again until it is opened anew.
    if (m_compactionScheduled) {
        m_deleted = 0;
        return;
    }
    checkWritable();
    m_compactionScheduled = true;

    rewriteLiveFrames();
    m_compactionScheduled = false;
    m_deleted = 0;
    syncFolder(m_folder, &m_options.faults);
}

void Store::rewriteLiveFrames() {
    // In the order they were written: the file's order of frames stays the one the writer made.
    std::vector<Entry*> live;
    live.reserve(m_index.size());
    for (auto& [key, entry] : m_index)
        live.push_back(&entry);
    std::sort(live.begin(), live.end(), [](const Entry* a, const Entry* b) { return a->offset < b->offset; });
    replaceFile(live);
}

void Store::replaceFile(const std::vector<Entry*>& frames) {
    const FaultHook* faults = &m_options.faults;
    // The frames are in memory byte for byte as they go to the file, so the copy is written from there.
    std::uint64_t copied = 0;
    try {
        StoreFile copy(m_copyPath, platform::OpenMode::createTruncate, faults);
        std::vector<char> buffer;
        buffer.reserve(2 * kCopyBuffer);
        auto flush = [&] {
            if (buffer.empty()) return;
            copy.writeAt(copied, buffer.data(), buffer.size(), FileStep::copyWrite);
            copied += buffer.size();
            buffer.clear();
        };
        for (const Entry* e : frames) {
            if (e->length >= kCopyBuffer) {
                flush();
                copy.writeAt(copied, e->frame.get(), e->length, FileStep::copyWrite);
                copied += e->length;
                continue;
            }
            buffer.insert(buffer.end(), e->frame.get(), e->frame.get() + e->length);
            if (buffer.size() >= kCopyBuffer) flush();
        }
        flush();
        // The copy must be on disk before it replaces the data file, or a power cut could leave neither.
        copy.sync(FileStep::copySync);
        copy.close();
    } catch (...) {
        discardCopy();
        throw;
    }

    // Windows renames over no open file: the data file is closed across the rename and opened again,
    // the old one when the rename failed, the copy when it went through.
    m_data.close();
    try {
        renameFile(m_copyPath, m_dataPath, faults);
    } catch (...) {
        discardCopy();
        reopenData();
        throw;
    }
    // The copy is the data file now: every later write must go to it, whatever fails below.
    reopenData();
    std::uint64_t offset = 0;
    for (Entry* e : frames) {
        e->offset = offset;
        offset += e->length;
    }
    m_end = offset;
}

void Store::discardCopy() noexcept {
    try {
        removeFile(m_copyPath);
    } catch (const StoreError&) {
        // A copy left behind is removed when the store is opened next.
    }
}

void Store::reopenData() {
    try {
        m_data = StoreFile(m_dataPath, platform::OpenMode::readWrite, &m_options.faults);
    } catch (const StoreError& e) {
        m_broken = e.what();
        throw;
    }
}

void Store::replaceAll(std::vector<std::pair<std::string, Value>> entries) {
    checkWritable();
    std::vector<EncodedKey> keys;
    keys.reserve(entries.size());
    const std::size_t total = encodePuts(entries, keys);
    std::shared_ptr<char[]> owned(new char[total ? total : 1]);
    const std::shared_ptr<const char> block(owned, owned.get());
    char* const base = owned.get();

    // The new contents are built aside; the store takes them only once they are in the file.
    std::vector<Entry> all;
    all.reserve(entries.size());
    std::vector<Entry*> frames;
    frames.reserve(entries.size());
    std::size_t pos = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint32_t length = writePutFrame(base + pos, keys[i].bytes(), entries[i].second);
        all.push_back(Entry{std::shared_ptr<const char>(block, base + pos), length, pos, m_nextOrder++,
                            storedValue(block, base + pos, keys[i].bytes(), entries[i].second)});
        frames.push_back(&all.back());
        pos += length;
    }
    replaceFile(frames);

    // A key given twice is in the file twice, as two puts would leave it; the later one counts.
    m_index.clear();
    m_index.reserve(all.size());
    m_deleted = 0;
    for (Entry& e : all)
        if (setEntry(std::move(e))) ++m_deleted;
    syncFolder(m_folder, &m_options.faults);
}

void Store::put(std::string key, Value value) {
    std::vector<std::pair<std::string, Value>> one;
    one.emplace_back(std::move(key), std::move(value));
    write(std::move(one), nullptr);
}

void Store::putAll(std::vector<std::pair<std::string, Value>> entries) {
    write(std::move(entries), nullptr);
}

void Store::remove(std::string key) {
    write({}, &key);
}

std::size_t Store::clear() {
    checkWritable();
    // Emptied first: values held only by the index need no copy.
    const std::size_t removed = m_index.size();
    m_index.clear();
    try {
        detachMapping();
    } catch (const StoreError& e) {
        // The file still holds everything and is reloaded on the next open; this store is empty now.
        m_broken = e.what();
        throw;
    }
    m_data.truncate(0);
    m_deleted = 0;
    m_end = 0;
    return removed;
}

void Store::compact() {
    compactNow();
}

} // namespace parvolane::kvstore
