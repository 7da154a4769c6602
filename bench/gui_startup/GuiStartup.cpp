// Start-up benchmark of the desktop program: for the program and for a minimal Qt Quick window, the time
// from process start to the first frame shown (the window's frameSwapped, reported on stdout when
// TALLOWICK_REPORT_FIRST_FRAME is set) and the resident memory once it has settled; for the program also the
// time to the first frame with its content (the window opens before its content is built); median of 10
// starts each, offscreen. Ends with
// "gui_startup app_ms=<n> content_ms=<n> minimal_ms=<n> ratio=<n> rss_MiB=<n>".
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double Milliseconds = 0;
    double ContentMilliseconds = 0;
    double RssMiB = 0;
};

double ResidentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Starts the program and waits for its first frame, then (when it reports one) for its first frame with content.
Run Start(const char* program, const std::filesystem::path& dataHome, bool waitForContent) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "TALLOWICK_REPORT_FIRST_FRAME=1",
                                    "XDG_DATA_HOME=" + dataHome.string(), "HOME=" + dataHome.string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = 0;
    const auto started = Clock::now();
    if (posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program);
        std::exit(2);
    }
    ::close(pipeFds[1]);
    std::string seen;
    char buffer[256];
    Run run;
    const auto waitFor = [&](const char* line) {
        while (seen.find(line) == std::string::npos) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0) {
                std::fprintf(stderr, "%s ended without reporting %s\n", program, line);
                std::exit(2);
            }
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    };
    run.Milliseconds = waitFor("first-frame");
    if (waitForContent) run.ContentMilliseconds = waitFor("content-frame");
    // Let start-up work (update check, account client) settle, then read the resident memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    run.RssMiB = ResidentMiB(pid);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipeFds[0]);
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main() {
    const int runs = 10;
    const auto dataHome = std::filesystem::temp_directory_path() / ("tallowick-gui-startup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dataHome);
    std::vector<double> appMs, contentMs, appRss, minimalMs;
    for (int i = 0; i < runs; ++i) {
        const Run app = Start(TALLOWICK_PROGRAM, dataHome, true);
        const Run minimal = Start(MINIMAL_WINDOW_PROGRAM, dataHome, false);
        appMs.push_back(app.Milliseconds);
        contentMs.push_back(app.ContentMilliseconds);
        appRss.push_back(app.RssMiB);
        minimalMs.push_back(minimal.Milliseconds);
        std::printf("run %d: app %.1f ms (content %.1f ms) %.1f MiB, minimal %.1f ms\n", i + 1, app.Milliseconds,
                    app.ContentMilliseconds, app.RssMiB, minimal.Milliseconds);
    }
    std::filesystem::remove_all(dataHome);
    const double app = Median(appMs), content = Median(contentMs), minimal = Median(minimalMs), rss = Median(appRss);
    std::printf("targets: start <= 1.5 x the minimal window's, resident memory <= 150 MiB\n");
    std::printf("gui_startup app_ms=%.0f content_ms=%.0f minimal_ms=%.0f ratio=%.2f rss_MiB=%.0f\n", app, content, minimal,
                app / minimal, rss);
    return 0;
}
