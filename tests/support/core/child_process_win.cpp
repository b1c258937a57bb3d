/*
 * Spawns this executable with a test filter through _wspawnv and hands the folder over through the
 * wide environment. It keeps the process handle that kill terminates and wait collects.
 */
#include "core/child_process.h"

#include <cstdlib>

#include <process.h>
#include <windows.h>

namespace parvolane::test {

namespace {
constexpr wchar_t kFolderVariable[] = L"PARVOLANE_CHILD_FOLDER";
}

ChildTest::ChildTest(const std::string& testName, const std::filesystem::path& folder) {
    wchar_t self[MAX_PATH];
    if (!::GetModuleFileNameW(nullptr, self, MAX_PATH)) return;
    // The program path is quoted because the spawn joins its arguments into one command line,
    // where a space would split the path.
    const std::wstring quoted = L"\"" + std::wstring(self) + L"\"";
    const std::wstring filter = L"--gtest_filter=" + std::filesystem::path(testName).wstring();
    // The folder goes by the wide environment, so that a non-ASCII path arrives whole.
    ::_wputenv_s(kFolderVariable, folder.c_str());
    const wchar_t* argv[] = {quoted.c_str(), filter.c_str(), nullptr};
    m_native = ::_wspawnv(_P_NOWAIT, self, argv);
    ::_wputenv_s(kFolderVariable, L"");
}

ChildTest::~ChildTest() {
    if (m_native == -1) return;
    kill();
    wait();
}

void ChildTest::kill() {
    if (m_native != -1 && ::TerminateProcess(reinterpret_cast<HANDLE>(m_native), 137)) m_killed = true;
}

int ChildTest::wait() {
    if (m_native == -1) return -1;
    int code = -1;
    const intptr_t waited = ::_cwait(&code, m_native, 0);
    m_native = -1;
    // A killed child reports -1, not the 137 it was terminated with.
    return waited == -1 || m_killed ? -1 : code;
}

std::optional<std::filesystem::path> childFolder() {
    const wchar_t* value = ::_wgetenv(kFolderVariable);
    if (!value || !*value) return std::nullopt;
    return std::filesystem::path(value);
}

} // namespace parvolane::test
