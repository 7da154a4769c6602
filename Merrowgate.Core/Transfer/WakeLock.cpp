#include "Transfer/WakeLock.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "Foundation/Log.h"

namespace Merrowgate::Transfer {

namespace {
constexpr std::chrono::milliseconds ReleaseWait{1000};
// Thread names are limited to 15 characters here.
constexpr const char* KeepAwakeThreadName = "WindowsWakeLock";
} // namespace

// Shared by the owner and the keep-awake thread, so that a thread not yet done when Release stops
// waiting still has its signal.
struct WakeLock::HoldState {
    std::mutex mutex;
    std::condition_variable changed;
    bool releaseRequested = false;
    bool ended = false;
};

struct WakeLock::Hold {
    std::shared_ptr<HoldState> state;
    std::thread thread;
};

namespace {

void KeepAwakeThreadBody(const std::shared_ptr<IWakeLockBackend>& backend, std::mutex& mutex,
                         std::condition_variable& changed, bool& releaseRequested, bool& ended) {
    ::pthread_setname_np(::pthread_self(), KeepAwakeThreadName);
    std::unique_ptr<IWakeLockHold> request;
    try {
        request = backend->KeepAwake();
    } catch (const std::exception& e) {
        Log::Warning(std::current_exception(), "[WakeLock] Keep-awake request failed. Reason: \"{Reason}\"", e.what());
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return releaseRequested; });
    }
    try {
        request.reset();
    } catch (...) {
        // A hold's destructor must not throw; nothing more to do if one does.
    }
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    changed.notify_all();
}

} // namespace

WakeLock::WakeLock() : WakeLock(CreateSystemWakeLockBackend()) {}

WakeLock::WakeLock(std::shared_ptr<IWakeLockBackend> backend) : backend_(std::move(backend)) {}

WakeLock::~WakeLock() {
    Release();
}

void WakeLock::Lock() {
    if (held_) return;
    try {
        auto hold = std::make_unique<Hold>();
        hold->state = std::make_shared<HoldState>();
        hold->thread = std::thread([backend = backend_, state = hold->state] {
            KeepAwakeThreadBody(backend, state->mutex, state->changed, state->releaseRequested, state->ended);
        });
        hold_ = std::move(hold);
        Log::Information("[WakeLock] Windows sleep prevented (System & Display).");
        held_ = true;
    } catch (const std::exception&) {
        Log::Warning(std::current_exception(), "[WakeLock] Failed to acquire OS wake lock.");
    }
}

void WakeLock::Release() {
    if (!held_) return;
    try {
        if (auto hold = std::move(hold_)) {
            bool ended = false;
            {
                std::unique_lock lock(hold->state->mutex);
                hold->state->releaseRequested = true;
                hold->state->changed.notify_all();
                ended = hold->state->changed.wait_for(lock, ReleaseWait, [&] { return hold->state->ended; });
            }
            if (hold->thread.joinable()) {
                // A thread that is still withdrawing its request ends by itself; it owns its state.
                if (ended) hold->thread.join();
                else hold->thread.detach();
            }
        }
        Log::Information("[WakeLock] Windows sleep allowed.");
    } catch (const std::exception&) {
        Log::Warning(std::current_exception(), "[WakeLock] Failed to release OS wake lock.");
    }
    held_ = false;
}

} // namespace Merrowgate::Transfer
