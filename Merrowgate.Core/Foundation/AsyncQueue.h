#pragma once
// An unbounded first-in-first-out queue: any number of producers on any threads, one consumer that awaits.
//
//   queue.Push(message);                                        // never blocks; false once completed
//   while (auto message = co_await queue.TryPopAsync(token)) …  // nothing once completed and drained
//
// Complete() ends the queue: items already pushed are still delivered, then the consumer sees the end.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "Foundation/AsioFwd.h"
#include "Foundation/AsyncWaitList.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"

namespace Merrowgate {

template <class T>
class AsyncQueue {
public:
    AsyncQueue() = default;
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    // Adds an item; false (and the item is dropped) when the queue was completed.
    bool Push(T item) {
        Detail::Wakeup wakeup;
        {
            std::lock_guard lock(waiters_.Mutex());
            if (completed_) return false;
            items_.push_back(std::move(item));
            wakeup = waiters_.TakeOne();
        }
        wakeup.Resume();
        return true;
    }

    // No more items will come; the consumer drains what is queued and then sees the end. Idempotent.
    void Complete() {
        std::vector<Detail::Wakeup> wakeups;
        {
            std::lock_guard lock(waiters_.Mutex());
            completed_ = true;
            wakeups = waiters_.TakeAll();
        }
        for (auto& wakeup : wakeups) wakeup.Resume();
    }

    bool IsCompleted() const {
        std::lock_guard lock(waiters_.Mutex());
        return completed_;
    }

    std::size_t Count() const {
        std::lock_guard lock(waiters_.Mutex());
        return items_.size();
    }

    // The next item, or nothing once the queue is completed and drained. An item is never lost to a
    // cancelled wait: it stays queued for the next call.
    asio::awaitable<std::optional<T>> TryPopAsync(CancellationToken token = {}) {
        std::function<bool()> ready = [this] { return !items_.empty() || completed_; };
        for (;;) {
            co_await waiters_.WaitAsync(ready, token);
            std::lock_guard lock(waiters_.Mutex());
            if (!items_.empty()) {
                std::optional<T> item(std::move(items_.front()));
                items_.pop_front();
                co_return item;
            }
            if (completed_) co_return std::nullopt;
        }
    }

    // The next item; throws InvalidOperationException once the queue is completed and drained.
    asio::awaitable<T> PopAsync(CancellationToken token = {}) {
        auto item = co_await TryPopAsync(std::move(token));
        if (!item) throw InvalidOperationException("The queue has been completed.");
        co_return std::move(*item);
    }

    // Without waiting.
    std::optional<T> TryPop() {
        std::lock_guard lock(waiters_.Mutex());
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

private:
    mutable Detail::WaitList waiters_; // its mutex guards the members below
    std::deque<T> items_;
    bool completed_ = false;
};

} // namespace Merrowgate
