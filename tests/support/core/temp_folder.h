#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace parvolane::test {

// A fresh folder per test under the system's temporary folder, removed afterwards. Its name may carry
// text past ASCII (see folderName), so that every file test also runs over a non-ASCII path.
class TempFolderTest : public ::testing::Test {
protected:
    TempFolderTest() {
        static std::atomic<int> count{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        m_dir = std::filesystem::temp_directory_path() /
                std::filesystem::path(
                    asUtf8(folderName() + std::to_string(stamp) + "-" + std::to_string(count++)));
        std::filesystem::create_directories(m_dir);
    }
    ~TempFolderTest() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::filesystem::path path(const std::string& name = {}) const {
        return name.empty() ? m_dir : m_dir / std::filesystem::path(asUtf8(name));
    }

    // UTF-8 text as a path, on every system.
    static std::u8string asUtf8(const std::string& text) { return std::u8string(text.begin(), text.end()); }

private:
    static std::string folderName() { return "parvolane-test-\xc3\xa9t\xc3\xa9-\xe9\x9f\xb3-"; }

    std::filesystem::path m_dir;
};

} // namespace parvolane::test
