#pragma once
// Keeps the computer and its display awake while a session is active. Each hold has its own
// keep-awake thread: it asks the system to stay awake, waits until it is told to let go, withdraws
// the request and ends. The request itself is made by a backend (logind and the screen saver over
// D-Bus here; a fake in tests).
#include <memory>

namespace Merrowgate::Transfer {

// Withdraws its keep-awake request when destroyed, on the thread that made it.
class IWakeLockHold {
public:
    virtual ~IWakeLockHold() = default;
};

class IWakeLockBackend {
public:
    virtual ~IWakeLockBackend() = default;
    // Runs on the keep-awake thread: asks the system to stay awake with the display on until the
    // returned hold is destroyed on the same thread. A service that cannot be reached is logged
    // (Warning) and left out; an error thrown here is logged by the wake lock, which carries on.
    virtual std::unique_ptr<IWakeLockHold> KeepAwake() = 0;
};

// logind Inhibit("sleep:idle") on the system bus and org.freedesktop.ScreenSaver.Inhibit on the
// session bus; in a build without sd-bus, a backend that only logs a Warning.
std::shared_ptr<IWakeLockBackend> CreateSystemWakeLockBackend();

class WakeLock {
public:
    WakeLock();
    explicit WakeLock(std::shared_ptr<IWakeLockBackend> backend);
    ~WakeLock();
    WakeLock(const WakeLock&) = delete;
    WakeLock& operator=(const WakeLock&) = delete;

    // Takes the hold unless it is held already. Never throws.
    void Lock();
    // Lets the hold go unless nothing is held, waiting up to 1000 ms for the thread to withdraw
    // its request. Never throws.
    void Release();
    // Release; may be called repeatedly.
    void Dispose() { Release(); }
    bool IsHeld() const noexcept { return held_; }

private:
    struct HoldState;
    struct Hold;

    std::shared_ptr<IWakeLockBackend> backend_;
    std::unique_ptr<Hold> hold_;
    bool held_ = false;
};

} // namespace Merrowgate::Transfer
