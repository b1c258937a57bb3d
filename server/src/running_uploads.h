#pragma once

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

// The uploads this process is running: an unfinished upload not among them was given up (its request ended),
// even when its own clean-up failed, and may be cleared.
namespace parvolane::server {

class RunningUploads {
public:
    void add(const std::string& trackId) {
        std::lock_guard lock(m_mutex);
        m_ids.insert(trackId);
    }
    void remove(const std::string& trackId) {
        std::lock_guard lock(m_mutex);
        m_ids.erase(trackId);
    }
    std::vector<std::string> list() {
        std::lock_guard lock(m_mutex);
        return {m_ids.begin(), m_ids.end()};
    }
    bool contains(const std::string& trackId) {
        std::lock_guard lock(m_mutex);
        return m_ids.contains(trackId);
    }

private:
    std::mutex m_mutex;
    std::unordered_set<std::string> m_ids;
};

} // namespace parvolane::server
