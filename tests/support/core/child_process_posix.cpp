/*
 * Spawns this same test binary with a filter for one named test, and passes the folder in an
 * environment variable that childFolder reads back in the child. kill sends SIGKILL, and wait
 * reaps the child once.
 */
#include "core/child_process.h"

#include <csignal>
#include <cstdlib>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace parvolane::test {

namespace {
constexpr char kFolderVariable[] = "PARVOLANE_CHILD_FOLDER";
}

ChildTest::ChildTest(const std::string& testName, const std::filesystem::path& folder) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + testName;
    std::vector<char*> argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};
    ::setenv(kFolderVariable, folder.c_str(), 1);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ);
    ::unsetenv(kFolderVariable);
    // If the spawn fails, m_native stays -1, so kill does nothing and wait returns -1.
    if (rc == 0) m_native = pid;
}

ChildTest::~ChildTest() {
    if (m_native < 0) return;
    kill();
    wait();
}

void ChildTest::kill() {
    if (m_native >= 0 && ::kill(static_cast<pid_t>(m_native), SIGKILL) == 0) m_killed = true;
}

int ChildTest::wait() {
    if (m_native < 0) return -1;
    int status = 0;
    const pid_t pid = static_cast<pid_t>(m_native);
    // Cleared before waiting, so a second wait or the destructor does not reap the child again.
    m_native = -1;
    // A child ended by a signal, or one this object killed, gives -1 instead of an exit code.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || m_killed) return -1;
    return WEXITSTATUS(status);
}

std::optional<std::filesystem::path> childFolder() {
    const char* value = std::getenv(kFolderVariable);
    if (!value || !*value) return std::nullopt;
    return std::filesystem::path(value);
}

} // namespace parvolane::test
