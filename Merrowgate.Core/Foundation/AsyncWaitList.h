#pragma once
// The waiting core shared by OneShot, AsyncLock and AsyncQueue: a first-in-first-out list of suspended
// coroutines. A waiter is resumed once, always by a post to its own executor (never inside the call that
// wakes it, never under a lock), either woken or failed with OperationCanceledException when its token
// (or the coroutine's Asio cancellation) fires first. A waiter still waiting when the execution context of its
// executor ends is destroyed with that context, unresumed, as the context's own pending operations are.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"

namespace Merrowgate::Detail {

struct PendingWait;

// One waiter taken from the list, already decided. Resume() (or destruction) lets it continue;
// do it after releasing the list's mutex.
class Wakeup {
public:
    Wakeup() = default;
    explicit Wakeup(std::shared_ptr<PendingWait> wait) noexcept : wait_(std::move(wait)) {}
    Wakeup(Wakeup&&) noexcept = default;
    Wakeup& operator=(Wakeup&& other) noexcept {
        if (this != &other) {
            Resume();
            wait_ = std::move(other.wait_);
        }
        return *this;
    }
    ~Wakeup() { Resume(); }
    explicit operator bool() const noexcept { return static_cast<bool>(wait_); }
    void Resume() noexcept;

private:
    std::shared_ptr<PendingWait> wait_;
};

class WaitList {
public:
    WaitList();
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    // Fails the waiters still queued with OperationCanceledException.
    ~WaitList();

    // Guards the list and whatever state its owner keeps next to it.
    std::mutex& Mutex() noexcept;

    // Runs ready() under the mutex: when it returns true the wait ends at once, otherwise the caller is queued
    // until a Take* hands it a wakeup. Throws OperationCanceledException when the token is or becomes cancelled
    // before that. ready() may change the owner's state (e.g. take a lock) only when it returns true.
    // Pass ready as a named std::function: GCC 12 destroys a capturing lambda written inside a co_await
    // expression twice.
    asio::awaitable<void> WaitAsync(std::function<bool()> ready, CancellationToken token);

    // Call with Mutex() held. Takes the oldest waiter; cancelled waiters have already left the list.
    Wakeup TakeOne();
    std::vector<Wakeup> TakeAll();

    struct State;

private:
    std::shared_ptr<State> state_; // shared with the cancellation callbacks, which may outlive the list
};

} // namespace Merrowgate::Detail
