#pragma once
// A one-slot asynchronous lock (a semaphore of one). Waiters get the lock in the order they asked for it;
// a waiter whose token fires leaves the line with OperationCanceledException.
//
//   auto held = co_await gate.LockAsync(token);   // released when `held` goes out of scope
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "Foundation/AsioFwd.h"
#include "Foundation/AsyncWaitList.h"
#include "Foundation/Cancellation.h"

namespace Merrowgate {

class AsyncLock {
public:
    // Holds the lock until destroyed or released; movable.
    class Releaser {
    public:
        Releaser() = default;
        Releaser(Releaser&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Releaser& operator=(Releaser&& other) noexcept {
            if (this != &other) {
                Release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        Releaser(const Releaser&) = delete;
        Releaser& operator=(const Releaser&) = delete;
        ~Releaser() { Release(); }

        bool OwnsLock() const noexcept { return lock_ != nullptr; }
        void Release() noexcept {
            if (auto* lock = std::exchange(lock_, nullptr)) lock->Release();
        }

    private:
        friend class AsyncLock;
        explicit Releaser(AsyncLock* lock) noexcept : lock_(lock) {}
        AsyncLock* lock_ = nullptr;
    };

    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    asio::awaitable<Releaser> LockAsync(CancellationToken token = {}) {
        std::function<bool()> ready = [this] { return TryTakeFree(); };
        co_await waiters_.WaitAsync(ready, token);
        co_return Releaser(this);
    }

    // Takes the lock only when it is free and nobody is waiting.
    std::optional<Releaser> TryLock() {
        std::lock_guard lock(waiters_.Mutex());
        if (!TryTakeFree()) return std::nullopt;
        return Releaser(this);
    }

    bool IsHeld() const {
        std::lock_guard lock(waiters_.Mutex());
        return held_;
    }

private:
    // Under the mutex. The queue is empty whenever the lock is free, so taking it here never jumps the line.
    bool TryTakeFree() {
        if (held_) return false;
        held_ = true;
        return true;
    }

    void Release() noexcept {
        Detail::Wakeup next;
        {
            std::lock_guard lock(waiters_.Mutex());
            next = waiters_.TakeOne();
            if (!next) held_ = false; // otherwise the lock passes straight to the next waiter
        }
        next.Resume();
    }

    mutable Detail::WaitList waiters_; // its mutex guards held_
    bool held_ = false;
};

} // namespace Merrowgate
