// The wake lock's system backend: logind keeps the system from sleeping or idling, the desktop's
// screen saver keeps the display on. Each request is tied to what the backend keeps open (logind's
// inhibitor descriptor, the session-bus connection that holds the screen-saver cookie), so a crash
// withdraws both.
#include "Transfer/WakeLock.h"

#include <memory>
#include <optional>
#include <string>

#include "Foundation/Log.h"

#if defined(TALLOWICK_HAVE_SDBUS)
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#endif

namespace Merrowgate::Transfer {

#if defined(TALLOWICK_HAVE_SDBUS)

namespace {

constexpr const char* ApplicationName = "Tallowick";
constexpr const char* InhibitReason = "A file transfer session is active";
// Three seconds in microseconds. It is set on each connection before its first call, so a service
// that does not answer delays the caller for a limited time per call.
constexpr std::uint64_t CallTimeoutUsec = 3'000'000;

// Prefers the text the bus peer sent, then the error's name, then the errno text. sd-bus returns
// errors as negative errno values, so -13 is looked up as 13.
std::string ErrorText(const sd_bus_error& error, int r) {
    if (error.message != nullptr) return error.message;
    if (error.name != nullptr) return error.name;
    return std::strerror(r < 0 ? -r : r);
}

// Flushing first sends messages still queued on the connection, which a plain unref would not
// ensure.
struct BusDeleter {
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Frees the strings that sd-bus may place in the error on every way out of a scope. Copying is
// deleted because two copies would free the same strings.
class ScopedBusError {
public:
    ScopedBusError() = default;
    ~ScopedBusError() { sd_bus_error_free(&error_); }
    ScopedBusError(const ScopedBusError&) = delete;
    ScopedBusError& operator=(const ScopedBusError&) = delete;
    sd_bus_error* Get() noexcept { return &error_; }
    const sd_bus_error& operator*() const noexcept { return error_; }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Keeps the two requests independently: either may have failed, and destruction undoes only what
// was obtained. Both request methods report failure by a log line alone, leaving their fields
// unset.
class SdBusHold final : public IWakeLockHold {
public:
    ~SdBusHold() override {
        // The cookie has to be given back over the connection that obtained it, so this call comes
        // before the reset. A failure is only logged, since closing follows anyway.
        if (session_ && cookie_) {
            ScopedBusError error;
            const int r = sd_bus_call_method(session_.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                             "org.freedesktop.ScreenSaver", "UnInhibit", error.Get(), nullptr, "u", *cookie_);
            if (r < 0) {
                Log::Warning("[WakeLock] Screen saver inhibit not withdrawn. Reason: \"{Reason}\"", ErrorText(*error, r));
            }
        }
        session_.reset(); // closing the connection withdraws the cookie as well
        if (inhibitFd_ >= 0) ::close(inhibitFd_); // closing logind's descriptor ends its inhibitor
    }

    // The system bus connection is local and closes on return; the inhibitor lives on through the
    // duplicated descriptor, unlike the screen saver's request, which needs its connection kept.
    void InhibitSleep() {
        sd_bus* raw = nullptr;
        int r = sd_bus_open_system(&raw);
        BusPtr bus(raw);
        if (r < 0) {
            Log::Warning("[WakeLock] System bus unavailable; sleep is not inhibited. Reason: \"{Reason}\"", std::strerror(-r));
            return;
        }
        sd_bus_set_method_call_timeout(bus.get(), CallTimeoutUsec);
        ScopedBusError error;
        sd_bus_message* rawReply = nullptr;
        // The four strings are what to inhibit, who asks, why, and the mode; "block" holds sleep
        // off until release, where "delay" would only postpone it briefly.
        r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "Inhibit", error.Get(), &rawReply, "ssss", "sleep:idle", ApplicationName, InhibitReason, "block");
        MessagePtr reply(rawReply);
        if (r < 0) {
            Log::Warning("[WakeLock] logind refused to inhibit sleep. Reason: \"{Reason}\"", ErrorText(*error, r));
            return;
        }
        int fd = -1;
        r = sd_bus_message_read(reply.get(), "h", &fd);
        // A read that succeeds but yields a negative descriptor has no errno of its own, so it is
        // reported as EBADF.
        if (r < 0 || fd < 0) {
            Log::Warning("[WakeLock] logind sent no inhibitor. Reason: \"{Reason}\"", std::strerror(r < 0 ? -r : EBADF));
            return;
        }
        // The descriptor belongs to the reply; keep our own copy for the life of the hold.
        inhibitFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        // The copy is numbered 3 or higher, clear of the standard streams, and closes on exec, so
        // a started program does not inherit it and prolong the inhibitor.
        if (inhibitFd_ < 0) {
            Log::Warning("[WakeLock] logind inhibitor not kept. Reason: \"{Reason}\"", std::strerror(errno));
        }
    }

    void InhibitScreenSaver() {
        sd_bus* raw = nullptr;
        int r = sd_bus_open_user(&raw);
        BusPtr bus(raw);
        if (r < 0) {
            Log::Warning("[WakeLock] Session bus unavailable; the display may sleep. Reason: \"{Reason}\"", std::strerror(-r));
            return;
        }
        sd_bus_set_method_call_timeout(bus.get(), CallTimeoutUsec);
        ScopedBusError error;
        sd_bus_message* rawReply = nullptr;
        r = sd_bus_call_method(bus.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver", "Inhibit", error.Get(), &rawReply, "ss", ApplicationName,
                               InhibitReason);
        MessagePtr reply(rawReply);
        if (r < 0) {
            Log::Warning("[WakeLock] Screen saver refused to inhibit. Reason: \"{Reason}\"", ErrorText(*error, r));
            return;
        }
        std::uint32_t cookie = 0;
        r = sd_bus_message_read(reply.get(), "u", &cookie);
        if (r < 0) {
            Log::Warning("[WakeLock] Screen saver sent no cookie. Reason: \"{Reason}\"", std::strerror(-r));
            return;
        }
        // Cookie and connection are stored together, only after the reply was read. On each
        // earlier return the local connection closes, so no half-made request stays behind.
        cookie_ = cookie;
        session_ = std::move(bus);
    }

private:
    // -1 means no inhibitor, because 0 is a valid descriptor number.
    int inhibitFd_ = -1;
    BusPtr session_;
    // Optional, so that a cookie of 0 still counts as one to give back.
    std::optional<std::uint32_t> cookie_;
};

class SdBusWakeLockBackend final : public IWakeLockBackend {
public:
    // Returns a hold even if one or both requests failed, so a non-null result does not prove that
    // the system stays awake. The bus calls block the calling thread.
    std::unique_ptr<IWakeLockHold> KeepAwake() override {
        auto hold = std::make_unique<SdBusHold>();
        hold->InhibitSleep();
        hold->InhibitScreenSaver();
        return hold;
    }
};

} // namespace

std::shared_ptr<IWakeLockBackend> CreateSystemWakeLockBackend() {
    return std::make_shared<SdBusWakeLockBackend>();
}

#else

namespace {

// Gives null instead of a hold, so callers of the interface have to accept both.
class NoWakeLockBackend final : public IWakeLockBackend {
public:
    std::unique_ptr<IWakeLockHold> KeepAwake() override {
        Log::Warning("[WakeLock] Built without D-Bus support; sleep and display are not inhibited.");
        return nullptr;
    }
};

} // namespace

std::shared_ptr<IWakeLockBackend> CreateSystemWakeLockBackend() {
    return std::make_shared<NoWakeLockBackend>();
}

#endif

} // namespace Merrowgate::Transfer
