/*
 * Gives each test a store named s in a fresh temporary folder. Helpers read, overwrite and remove
 * its files byte for byte, list the damaged copies that repairs leave, and render the whole store
 * as readable key and value pairs. Tests open the store through open(), damage or inspect
 * dataFile() directly, and then reopen it to see how the store replays the file.
 */
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/temp_folder.h"
#include "kvstore/store.h"

namespace parvolane::test {

// A store named "s" in a fresh folder, with helpers to read and replace its files' bytes.
class StoreTest : public TempFolderTest {
protected:
    using Store = kvstore::Store;
    using Value = kvstore::Value;
    using Path = std::filesystem::path;

    std::unique_ptr<Store> open(kvstore::OpenOptions options = {}) {
        return Store::open(path(), "s", std::move(options));
    }
    Path dataFile() const { return path("s.kvs"); }
    Path copyFile() const { return path("s.kvsc"); }

    // A missing file yields an empty string, because the stream fails and both iterators start at
    // end.
    static std::string readBytes(const Path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Truncates first, so a shorter write cannot leave old bytes behind. A failed ASSERT ends only
    // this helper, not the calling test.
    static void writeBytes(const Path& file, const std::string& bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())));
    }
    static std::uintmax_t fileSize(const Path& file) { return std::filesystem::file_size(file); }
    static bool exists(const Path& file) { return std::filesystem::exists(file); }
    static void removeFile(const Path& file) { std::filesystem::remove(file); }
    // The files that repairs left beside the data file, by name.
    std::vector<std::string> damagedCopies() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("s.kvs.damaged-")) names.push_back(name);
        }
        // Sorted, because directory_iterator gives no set order.
        std::sort(names.begin(), names.end());
        return names;
    }
    void removeDamagedCopies() const {
        for (const std::string& name : damagedCopies())
            std::filesystem::remove(path(name));
    }
    // The path as the store reports it in messages and repairs.
    static std::string utf8(const Path& file) { return platform::utf8Path(file); }

    static void put(Store& box, const std::string& key, Value value) { box.put(key, std::move(value)); }
    static void remove(Store& box, const std::string& key) { box.remove(key); }

    // Keys and readable values in file order, for whole-content comparisons.
    static std::vector<std::pair<std::string, std::string>> contents(const Store& box) {
        // keys() and values() are read separately and paired by index, so both must come back in
        // the same file order.
        std::vector<std::pair<std::string, std::string>> out;
        const auto keys = box.keys();
        const auto values = box.values();
        for (std::size_t i = 0; i < keys.size(); ++i)
            out.emplace_back(keys[i], show(values[i]));
        return out;
    }
    // Numbers go through std::to_string, which prints six decimals: 7.5 becomes num:7.500000.
    static std::string show(const Value& v) {
        switch (v.type()) {
        case kvstore::ValueType::none:
            return "none";
        case kvstore::ValueType::integer:
            return "int:" + std::to_string(v.asInteger());
        case kvstore::ValueType::number:
            return "num:" + std::to_string(v.asNumber());
        case kvstore::ValueType::flag:
            return v.asFlag() ? "flag:true" : "flag:false";
        case kvstore::ValueType::text:
            return "text:" + std::string(v.asText());
        }
        // Reached only for a type value outside the listed enumerators.
        return "?";
    }
};

} // namespace parvolane::test
