#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "repository.h"

// The rendered listings of the accounts seen lately, each under the library stamp it was rendered for: a
// listing of an unchanged library is the stored text, without reading and writing every track again. The text
// is shared, never copied: requests send it while a newer one replaces it.
// Bounded: past kMaxAccounts entries it starts afresh.
namespace parvolane::server {

class ListingCache {
public:
    std::shared_ptr<const std::string> find(const std::string& accountId, const LibraryStamp& stamp) {
        std::lock_guard lock(m_mutex);
        const auto it = m_entries.find(accountId);
        if (it == m_entries.end() || !(it->second.stamp == stamp)) return nullptr;
        return it->second.body;
    }
    void store(const std::string& accountId, const LibraryStamp& stamp,
               std::shared_ptr<const std::string> body) {
        std::lock_guard lock(m_mutex);
        if (m_entries.size() >= kMaxAccounts && !m_entries.contains(accountId)) m_entries.clear();
        m_entries[accountId] = {stamp, std::move(body)};
    }

private:
    static constexpr std::size_t kMaxAccounts = 256;
    struct Entry {
        LibraryStamp stamp;
        std::shared_ptr<const std::string> body;
    };
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
};

} // namespace parvolane::server
