/*
 * Launches the server binary as a test child process, either kept running with its port read from
 * its first output line (ServerProcess) or run to its end with its output and exit status
 * collected (runServer). Both go through spawn, which forks, ties the child's life to the parent,
 * puts its stdout and stderr on given descriptors and execs PARVOLANE_SERVER_BIN with extra
 * variables appended to the inherited environment. stop, kill and the destructor each reap the
 * child and reset m_pid, so later calls do nothing.
 */
#include "server_process.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace parvolane::server::test {

namespace {

// Gives a shell-style code: an exit code as it is, a death by signal 128 plus the signal number
// (SIGTERM gives 143), and anything else -1.
int exitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// fork + exec of the server with stdout on `outFd` and stderr on `errFd`.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment, int outFd,
            int errFd) {
    // Every string and pointer array is built before fork, so the child only calls prctl, getppid,
    // dup2, execve and _exit.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> argv{const_cast<char*>(PARVOLANE_SERVER_BIN)};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A test that crashes or is killed must not leave its server running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // PR_SET_PDEATHSIG does not cover a parent that died before it was set; in that case the
        // child has already been reparented, and it quits.
        if (getppid() != parent) _exit(127);
        // The copies made by dup2 lack close-on-exec, so descriptors 1 and 2 survive execve while
        // the O_CLOEXEC originals close.
        dup2(outFd, 1);
        dup2(errFd, 2);
        execve(PARVOLANE_SERVER_BIN, argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

} // namespace

std::vector<std::string> cheapHashing() {
    return {"--argon2-passes", "1", "--argon2-memory-kib", "8"};
}

ServerProcess::ServerProcess(std::vector<std::string> args, const std::filesystem::path& logPath,
                             std::vector<std::string> environment) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int err = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    m_pid = spawn(args, environment, out[1], err);
    ::close(out[1]);
    ::close(err);
    // The first line of standard output, within 60 s (an ASan build over a fresh database is slow to start).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop ends on a newline, on the deadline or at end of file. Closing the write end above
    // is what makes read return 0 once the server exits.
    while (m_line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        m_line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const auto colon = m_line.rfind(':');
    if (m_line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
        // The child is killed here because a throwing constructor never runs the destructor.
        kill();
        throw std::runtime_error("parvolane-server did not start; see " + logPath.string());
    }
    m_line.resize(m_line.find('\n'));
    m_port = static_cast<std::uint16_t>(std::stoi(m_line.substr(colon + 1)));
}

ServerProcess::~ServerProcess() {
    if (m_pid > 0) stop();
}

int ServerProcess::stop() {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return exitStatus(status);
}

void ServerProcess::kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

RunResult runServer(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The pipe is read to end of file before waitpid, so a child that writes a lot never blocks on
    // a full pipe.
    const pid_t pid = spawn(args, environment, out[1], out[1]);
    ::close(out[1]);
    RunResult result;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        result.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = exitStatus(status);
    return result;
}

} // namespace parvolane::server::test
