#pragma once
// A helper process for tests: started directly (no shell), standard output read line by line through a pipe,
// standard error written to a file, stopped by its own pid. It is also ended when the thread that started it
// exits (start it from the test's main thread), so a crashed test program leaves nothing behind.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Merrowgate::Testing {

class ChildProcess {
public:
    // Throws std::runtime_error when the program cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments, const std::filesystem::path& stderrFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // The next line of standard output, or nothing when the time-out passes or the output ends first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    bool IsRunning();
    // SIGTERM, then SIGKILL after the grace time; waits for the process. Idempotent.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string pending_;
    bool reaped_ = false;
};

} // namespace Merrowgate::Testing
