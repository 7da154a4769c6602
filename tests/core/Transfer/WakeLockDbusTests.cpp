// The system backend of the wake lock against a private D-Bus daemon that stands in for logind and
// the desktop's screen saver, and without any bus at all.
#include <gtest/gtest.h>

#if __has_include(<systemd/sd-bus.h>)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Transfer/WakeLock.h"
#include "support/TempFolder.h"
#include "support/TestLogSink.h"

// POSIX leaves this declaration to the program. It is passed on so that the daemon starts with the
// test's own environment.
extern char** environ;

namespace Merrowgate::Transfer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Testing::ScopedLogCapture;
using Testing::TempFolder;

class EnvironmentGuard {
public:
    // Remembers the old value before replacing it. It is copied into a string because setenv may
    // invalidate the pointer from getenv, and nullopt keeps "was not set" apart from "was empty".
    void Set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentGuard() {
        // Restores backwards, so a variable set twice ends with its earliest value: the last step
        // undone is the first one made.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Tries a real connection, since a socket file can exist before the daemon accepts anyone.
bool CanConnect(const fs::path& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A dbus-daemon on a socket in a temporary folder, stopped by its own pid.
class PrivateBus {
public:
    PrivateBus() {
        socket_ = folder_ / "bus";
        const fs::path config = folder_ / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << socket_.string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow receive_sender=\"*\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
        const std::string configArg = "--config-file=" + config.string();
        // The list must end with a null pointer, and configArg must outlive the spawn call because
        // only its address is stored. With --nofork the daemon stays in the spawned process, so
        // pid_ is the process to stop later.
        std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>(configArg.c_str()),
                                const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0); // its start-up chatter
        // The call returns an error number on failure, and pid_ is then set back to -1, the value
        // the destructor tests.
        if (::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ <= 0) return;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (CanConnect(socket_)) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(10ms); // polling the daemon's start-up, bounded by the deadline
        }
    }
    ~PrivateBus() {
        // The check is essential: kill with -1 would signal every process this user may signal.
        // Waiting afterwards reaps the child, and the temporary folder goes only after this body,
        // when the members are destroyed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Ready() const { return ready_; }
    std::string Address() const { return "unix:path=" + socket_.string(); }

private:
    TempFolder folder_;
    fs::path socket_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Fake logind Manager.Inhibit and ScreenSaver Inhibit/UnInhibit on the private bus.
class FakeDesktopServices {
public:
    // What the clients have asked for so far. It is written on the bus thread and read by the
    // test, so access goes through mutex_.
    struct Seen {
        std::vector<std::string> inhibitArgs; // logind: what, who, why, mode
        int screenSaverInhibits = 0;
        std::optional<std::uint32_t> unInhibitedCookie;
    };

    // Sets everything up before the thread starts, so the connection is used by one thread at a
    // time. The objects are registered before the names are requested; a client that sees a name
    // can therefore call its methods at once. Any early return leaves Ready false.
    explicit FakeDesktopServices(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        // Has to be agreed before the connection starts; the "h" reply of the logind method
        // carries a file descriptor and depends on it.
        sd_bus_negotiate_fds(bus_, 1);
        sd_bus_set_method_call_timeout(bus_, 3'000'000);
        if (sd_bus_start(bus_) < 0) return;
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", LogindVtable, this);
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", ScreenSaverVtable, this);
        if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) return;
        if (sd_bus_request_name(bus_, "org.freedesktop.ScreenSaver", 0) < 0) return;
        ready_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                const int r = sd_bus_process(bus_, nullptr);
                // A positive result means that work was done and more may be queued, so the loop
                // goes round without waiting. Otherwise it waits at most 50'000 microseconds,
                // which also bounds how long the destructor waits for stop_ to be noticed.
                if (r > 0) continue;
                if (r < 0) break;
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeDesktopServices() {
        // The thread uses both the connection and the pipe end, so it must have ended before
        // either is closed. It is not joinable if the constructor returned early.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (inhibitorWriteEnd_ >= 0) ::close(inhibitorWriteEnd_);
        sd_bus_flush_close_unref(bus_);
    }
    bool Ready() const { return ready_; }

    template <class Predicate>
    bool WaitFor(Predicate predicate) {
        // The predicate is tested before the first wait, so a call that arrived earlier counts
        // too. It runs with the mutex held and must not call Snapshot, which would lock it again.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return predicate(seen_); });
    }
    Seen Snapshot() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // True once every copy of the inhibitor descriptor handed out has been closed.
    bool WaitForInhibitorClosed() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // No events are requested, because POLLERR is reported regardless: on the write end of
            // a pipe it means that no read end is open any more. Before a logind Inhibit call the
            // descriptor is -1, which poll ignores, so the wait runs out and gives false.
            pollfd p{inhibitorWriteEnd_, 0, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & POLLERR)) return true;
        }
        return false;
    }

private:
    static int OnInhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeDesktopServices*>(userdata);
        // These pointers belong to the message. They are copied into strings below, before the
        // handler returns.
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
        // Stored before the locked block, so a test that has seen inhibitArgs through WaitFor also
        // sees this descriptor.
        self->inhibitorWriteEnd_ = fds[1];
        // The reply may reach the client before the arguments are recorded below. A test therefore
        // has to use WaitFor after Lock, not a bare Snapshot.
        const int r = sd_bus_reply_method_return(m, "h", fds[0]);
        ::close(fds[0]); // the reply carried its own copy
        {
            std::lock_guard lock(self->mutex_);
            self->seen_.inhibitArgs = {what, who, why, mode};
        }
        self->changed_.notify_all();
        return r;
    }
    static int OnScreenSaverInhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeDesktopServices*>(userdata);
        {
            std::lock_guard lock(self->mutex_);
            ++self->seen_.screenSaverInhibits;
        }
        self->changed_.notify_all();
        // The cookie that the client must hand back in UnInhibit; the test compares it with the
        // one received.
        return sd_bus_reply_method_return(m, "u", 4242u);
    }
    static int OnUnInhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeDesktopServices*>(userdata);
        std::uint32_t cookie = 0;
        if (sd_bus_message_read(m, "u", &cookie) < 0) return -EINVAL;
        {
            // Recorded before the reply goes out, so a client that has waited for the answer can
            // rely on the cookie being visible in Snapshot.
            std::lock_guard lock(self->mutex_);
            self->seen_.unInhibitedCookie = cookie;
        }
        self->changed_.notify_all();
        return sd_bus_reply_method_return(m, "");
    }

    // Static because sd-bus keeps a pointer to the table instead of copying it. The strings are
    // D-Bus signatures: four strings in and a file descriptor out.
    static constexpr sd_bus_vtable LogindVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable ScreenSaverVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ss", "u", OnScreenSaverInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("UnInhibit", "u", "", OnUnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Seen seen_;
    // The write end stays here while the read end goes to the client, so the state of the pipe
    // shows whether the client still holds its inhibitor.
    int inhibitorWriteEnd_ = -1;
};

// Objects are destroyed in reverse order: the wake lock goes first, while the environment still
// points to the private bus and both services still answer.
TEST(WakeLockDbusTests, InhibitsSleepAndScreenSaverAndWithdrawsBoth) {
    PrivateBus bus;
    if (!bus.Ready()) GTEST_SKIP() << "dbus-daemon could not be started";
    FakeDesktopServices services(bus.Address());
    ASSERT_TRUE(services.Ready());
    EnvironmentGuard env;
    env.Set("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
    env.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address());

    ScopedLogCapture log;
    WakeLock wakeLock(CreateSystemWakeLockBackend());
    wakeLock.Lock();
    // The two requests are separate calls and may be recorded at different moments, so both are
    // awaited. This also makes the indexing of inhibitArgs below valid.
    ASSERT_TRUE(services.WaitFor([](const auto& s) { return !s.inhibitArgs.empty() && s.screenSaverInhibits == 1; }));
    const auto seen = services.Snapshot();
    EXPECT_EQ(seen.inhibitArgs[0], "sleep:idle");
    EXPECT_EQ(seen.inhibitArgs[1], "Tallowick");
    EXPECT_EQ(seen.inhibitArgs[3], "block");

    wakeLock.Release();
    EXPECT_EQ(services.Snapshot().unInhibitedCookie, 4242u); // withdrawn before Release returned
    EXPECT_TRUE(services.WaitForInhibitorClosed());
    EXPECT_EQ(log->Count(Log::Level::Warning, "[WakeLock]"), 0u);
}

TEST(WakeLockDbusTests, WithoutABusItWarnsAndCarriesOn) {
    // The folder exists but nothing creates "none" in it, so both connections are refused without
    // touching the real buses.
    TempFolder nowhere;
    EnvironmentGuard env;
    env.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere / "none").string());
    env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere / "none").string());

    ScopedLogCapture log;
    WakeLock wakeLock(CreateSystemWakeLockBackend());
    wakeLock.Lock();
    // IsHeld reports the lock's own state, not whether the system accepted the request: it is true
    // although neither bus could be reached.
    EXPECT_TRUE(wakeLock.IsHeld());
    wakeLock.Release();
    EXPECT_FALSE(wakeLock.IsHeld());
    // One warning for each bus shows that a failure on the system bus does not keep the session
    // bus from being tried.
    EXPECT_EQ(log->Count(Log::Level::Warning, "[WakeLock] System bus unavailable"), 1u);
    EXPECT_EQ(log->Count(Log::Level::Warning, "[WakeLock] Session bus unavailable"), 1u);
    EXPECT_EQ(log->Count(Log::Level::Information, "[WakeLock] Windows sleep prevented (System & Display)."), 1u);
    EXPECT_EQ(log->Count(Log::Level::Information, "[WakeLock] Windows sleep allowed."), 1u);
}

} // namespace
} // namespace Merrowgate::Transfer
#endif
