#pragma once
// A result that is completed once and awaited by any number of waiters:
//
//   OneShot<bool> connected;
//   ... connected.TryComplete(true);                      // from any thread
//   bool ok = co_await connected.WaitAsync(token);        // in any coroutine
//   bool ok = co_await connected.WaitAsync(5s, token);    // throws TimeoutException after 5 s
//
// The first TryComplete or TrySetException wins; later ones change nothing and return false. Waiters resume
// by a post to their own executor, never inside the completing call. OneShot<void> carries no value.
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "Foundation/AsioFwd.h"
#include "Foundation/AsyncWaitList.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"

namespace Merrowgate {

template <class T>
class OneShot {
    using Storage = std::conditional_t<std::is_void_v<T>, bool, T>;

public:
    OneShot() = default;
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    bool TryComplete(std::type_identity_t<Storage> value)
        requires(!std::is_void_v<T>)
    {
        return Finish([&] { value_.emplace(std::move(value)); });
    }
    bool TryComplete()
        requires std::is_void_v<T>
    {
        return Finish([] {});
    }
    // Waiters then throw the error.
    bool TrySetException(std::exception_ptr error) {
        if (!error) throw ArgumentException("An error is required.");
        return Finish([&] { error_ = std::move(error); });
    }

    bool IsCompleted() const {
        std::lock_guard lock(waiters_.Mutex());
        return completed_;
    }

    // Without waiting: the value once completed (for void: true), nothing before; throws the stored error.
    auto TryGet() const {
        std::lock_guard lock(waiters_.Mutex());
        if constexpr (std::is_void_v<T>) {
            if (completed_ && error_) std::rethrow_exception(error_);
            return completed_;
        } else {
            if (!completed_) return std::optional<T>();
            if (error_) std::rethrow_exception(error_);
            return std::optional<T>(*value_);
        }
    }

    // Waits for completion; throws OperationCanceledException when the token fires first.
    asio::awaitable<T> WaitAsync(CancellationToken token = {}) {
        std::function<bool()> ready = [this] { return completed_; };
        co_await waiters_.WaitAsync(ready, token);
        co_return Result();
    }

    // As above, bounded: throws TimeoutException when the time-out runs out first.
    asio::awaitable<T> WaitAsync(std::chrono::milliseconds timeout, CancellationToken token = {}) {
        auto limit = CancellationSource::CreateLinked(token);
        limit.CancelAfter(timeout);
        std::function<bool()> ready = [this] { return completed_; };
        bool timedOut = false;
        try {
            co_await waiters_.WaitAsync(ready, limit.Token());
        } catch (const OperationCanceledException&) {
            if (!limit.TimedOut() || token.IsCancellationRequested()) throw;
            timedOut = true;
        }
        if (timedOut) throw TimeoutException();
        co_return Result();
    }

private:
    template <class Store>
    bool Finish(Store store) {
        std::vector<Detail::Wakeup> wakeups;
        {
            std::lock_guard lock(waiters_.Mutex());
            if (completed_) return false;
            store();
            completed_ = true;
            wakeups = waiters_.TakeAll();
        }
        for (auto& wakeup : wakeups) wakeup.Resume();
        return true;
    }

    T Result() {
        std::lock_guard lock(waiters_.Mutex());
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<T>) return *value_;
    }

    mutable Detail::WaitList waiters_; // its mutex guards the members below
    bool completed_ = false;
    std::optional<Storage> value_;
    std::exception_ptr error_;
};

} // namespace Merrowgate
