/*
 * Starts a private D-Bus daemon with a keyring daemon on it and tells callers whether the pair
 * came up. The first Ensure call builds one Session, whose constructor checks the programs and
 * runs Start; later calls just read the stored flag and failure text, so a failed start is not
 * tried again. Start has a fixed order: the bus must report its address, and the environment must
 * hold it, before the keyring and the gdbus check run. Teardown goes the other way: keyring, bus,
 * then the folder with their files.
 */
#include "SecretServiceSession.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

extern char** environ;

namespace Merrowgate::Testing {
namespace {

constexpr const char* DbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* KeyringDaemon = "/usr/bin/gnome-keyring-daemon";
constexpr const char* Gdbus = "/usr/bin/gdbus";

// Runs a program to its end; its exit status, or -1.
int Run(const std::vector<std::string>& arguments) {
    // The pointers refer to the caller's strings, so they hold just for this call; posix_spawn
    // needs the null entry at the end and does not search PATH, hence the absolute program paths.
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // A child ended by a signal has no exit status and counts as -1, like a failed spawn.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct Session {
    // Declared first so that it is destroyed last, after the processes whose logs and socket lie
    // in it.
    TempFolder folder;
    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<ChildProcess> keyring;
    bool running = false;
    std::string failure;

    Session() {
        for (const char* program : {DbusDaemon, KeyringDaemon, Gdbus}) {
            if (::access(program, X_OK) != 0) {
                failure = std::string(program) + " is not installed (packages dbus, gnome-keyring, libglib2.0-bin)";
                return;
            }
        }
        try {
            Start();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }

    void Start() {
        // A bus without service activation, so that nothing but our keyring can take the Secret Service name.
        auto config = folder / "bus.conf";
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // daemon started next finds the whole file.
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << folder.Path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        bus = std::make_unique<ChildProcess>(DbusDaemon,
                                             std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--print-address=1"},
                                             folder / "dbus.log");
        auto address = bus->ReadLine(std::chrono::seconds(10));
        if (!address || address->empty()) throw std::runtime_error("the private D-Bus session did not start");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);

        auto home = folder / "home";
        std::filesystem::create_directories(home / "data");
        std::filesystem::create_directories(home / "run");
        // Mode 0700, as a runtime directory has to belong to its user alone.
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        const std::string command = "printf %s tallowick-test-keyring | exec /usr/bin/env HOME='" + home.string() +
                                    "' XDG_DATA_HOME='" + (home / "data").string() + "' XDG_RUNTIME_DIR='" +
                                    (home / "run").string() + "' " + KeyringDaemon +
                                    " --foreground --unlock --components=secrets";
        keyring = std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"-c", command}, folder / "keyring.log");
        // Starting the process does not mean the name is taken yet, so this blocks until it has an
        // owner or 15 seconds pass. Run hands over the current environ, which is how gdbus reaches
        // the private bus.
        if (Run({Gdbus, "wait", "--session", "--timeout", "15", "org.freedesktop.secrets"}) != 0)
            throw std::runtime_error("gnome-keyring did not register the Secret Service on the private bus");
        running = true;
    }

    ~Session() {
        if (keyring) keyring->Stop();
        if (bus) bus->Stop();
    }
};

} // namespace

bool SecretServiceSession::Ensure(std::string* whyNot) {
    static std::unique_ptr<Session> session;
    static std::once_flag once;
    std::call_once(once, [] { session = std::make_unique<Session>(); });
    // A null whyNot is allowed, and on success the string is left untouched.
    if (!session->running && whyNot) *whyNot = "Secret Service unavailable: " + session->failure;
    return session->running;
}

} // namespace Merrowgate::Testing
