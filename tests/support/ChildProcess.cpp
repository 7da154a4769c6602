/*
 * Starts a program with fork and execve, reads its output through a pipe and reaps it. The
 * constructor leaves the parent with the child's pid and the pipe's read end, and ReadLine keeps
 * text beyond the returned line in pending_ for the next call. IsRunning and Stop can both reap
 * the child; they share reaped_, so that a pid the system may have reused is not signalled.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace Merrowgate::Testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments, const std::filesystem::path& stderrFile) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of `all`, which must not change until execve.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errorPath = stderrFile.string();
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // The helper must not outlive a test program that crashes or is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (getppid() != parent) _exit(127);
        dup2(pipeFds[1], STDOUT_FILENO);
        int err = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err >= 0) dup2(err, STDERR_FILENO);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0) dup2(in, STDIN_FILENO);
        // Returns only on failure; the child then exits and the parent sees its output end.
        execve(program.c_str(), argv.data(), environ);
        _exit(127);
    }
    pid_ = pid;
    // While the parent held a write end, read would not report the end of the output.
    close(pipeFds[1]);
    stdout_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
    Stop();
    if (stdout_ >= 0) close(stdout_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            auto line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        // Measured against a fixed deadline, so interrupted polls and partial lines do not extend
        // the time-out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
        pollfd fd{stdout_, POLLIN, 0};
        int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[4096];
        auto n = read(stdout_, buffer, sizeof buffer);
        // Complete lines come out before this point; a last piece without a newline stays in
        // pending_ and is not returned.
        if (n <= 0) {
            close(stdout_);
            stdout_ = -1;
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool ChildProcess::IsRunning() {
    if (reaped_ || pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
    if (reaped_ || pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return;
        }
        usleep(10000);
    }
    // SIGKILL cannot be caught or ignored, so the wait below needs no time limit.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
}

} // namespace Merrowgate::Testing
