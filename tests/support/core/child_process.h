#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace parvolane::test {

// One test of this test program running in a child process, handed a folder (see childFolder).
class ChildTest {
public:
    ChildTest(const std::string& testName, const std::filesystem::path& folder);
    // Kills the child if it still runs.
    ~ChildTest();
    ChildTest(const ChildTest&) = delete;
    ChildTest& operator=(const ChildTest&) = delete;

    // Ends the child at once, as a crash or a power cut would.
    void kill();
    // Waits for the child; its exit code, -1 when it was killed or could not be started.
    int wait();

private:
    std::intptr_t m_native = -1; // a process id, or a process HANDLE
    bool m_killed = false;
};

// Runs one test of this test program in a child process to its end; returns its exit code.
inline int runChildTest(const std::string& testName, const std::filesystem::path& folder) {
    return ChildTest(testName, folder).wait();
}
// In the child: the folder handed to it; nullopt when the test runs on its own.
std::optional<std::filesystem::path> childFolder();

} // namespace parvolane::test
