#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

namespace parvolane {

// How long the last few transitions took to prepare (from their firing to only the start remaining): the
// longest of them, so that one slow preparation on a busy machine makes the next ones begin earlier.
class PreparationTimes {
public:
    void record(double seconds) {
        m_recent[m_next] = std::max(0.0, seconds);
        m_next = (m_next + 1) % m_recent.size();
    }
    double recent() const { return *std::max_element(m_recent.begin(), m_recent.end()); }

private:
    std::array<double, 4> m_recent{};
    std::size_t m_next = 0;
};

} // namespace parvolane
