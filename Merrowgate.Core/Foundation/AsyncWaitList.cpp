#include "Foundation/AsyncWaitList.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/Errors.h"

namespace Merrowgate::Detail {

// The suspended waits that resume on one execution context. A waiting coroutine is owned by its wait (not by its
// context's queue), so a context that ends while a coroutine waits would leave the coroutine, and all it holds,
// to a later wake-up or time-out that posts into the ended context. Shared with the waits, which may outlive it.
struct ContextWaits {
    std::mutex Mutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<PendingWait>> Waits;
    std::uint64_t NextNumber = 1;
    bool Ending = false;
};

// Everything but Complete and Registration is guarded by the list's mutex.
struct PendingWait {
    // Set once the outcome is decided: woken by a Take*, cancelled, or abandoned with its executor's context.
    bool Done = false;
    // Posts the coroutine's resumption to its own executor.
    std::function<void(std::exception_ptr)> Complete;
    CancellationRegistration Registration;
    std::weak_ptr<WaitList::State> Owner;
    // Where the wait is recorded until it completes: the undecided waits of its executor's context.
    std::weak_ptr<ContextWaits> Tracker;
    std::uint64_t Number = 0;
};

struct WaitList::State {
    std::mutex Mutex;
    std::deque<std::shared_ptr<PendingWait>> Waiters;
};

namespace {

// Ends the undecided waits with their context, as the context ends its own pending operations: the waiting
// coroutines are destroyed unresumed. Services shut down newest first, so this one shuts down before the
// scheduler: what the destroyed coroutines post on their way out reaches a context that is ending but not gone.
class PendingWaitTracker final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit PendingWaitTracker(asio::execution_context& context)
        : asio::execution_context::service(context), waits_(std::make_shared<ContextWaits>()) {}

    const std::shared_ptr<ContextWaits>& Waits() const noexcept { return waits_; }

private:
    void shutdown() override {
        std::vector<std::shared_ptr<PendingWait>> abandoned;
        {
            std::lock_guard lock(waits_->Mutex);
            waits_->Ending = true;
            for (auto& [number, weak] : waits_->Waits)
                if (auto wait = weak.lock()) abandoned.push_back(std::move(wait));
            waits_->Waits.clear();
        }
        for (auto& wait : abandoned) {
            std::function<void(std::exception_ptr)> complete;
            if (auto state = wait->Owner.lock()) {
                std::lock_guard lock(state->Mutex);
                if (wait->Done) continue; // decided: whoever decided it completes it
                wait->Done = true;
                if (auto it = std::find(state->Waiters.begin(), state->Waiters.end(), wait); it != state->Waiters.end())
                    state->Waiters.erase(it);
                complete = std::move(wait->Complete);
            } else {
                continue; // the list is gone and has failed its waiters already
            }
            wait->Registration = {};
            complete = nullptr; // destroys the coroutine (outside every lock: its frames may release other waits)
        }
    }

    std::shared_ptr<ContextWaits> waits_;
};

asio::execution_context::id PendingWaitTracker::id;

// Records a wait with its executor's context until it completes; false when the context is already ending.
bool Track(const std::shared_ptr<PendingWait>& wait, asio::execution_context& context) {
    auto waits = asio::use_service<PendingWaitTracker>(context).Waits();
    std::lock_guard lock(waits->Mutex);
    if (waits->Ending) return false;
    wait->Number = waits->NextNumber++;
    wait->Tracker = waits;
    waits->Waits.emplace(wait->Number, wait);
    return true;
}

void Forget(const std::weak_ptr<ContextWaits>& tracker, std::uint64_t number) {
    if (auto waits = tracker.lock()) {
        std::lock_guard lock(waits->Mutex);
        waits->Waits.erase(number);
    }
}

std::exception_ptr CanceledError() { return std::make_exception_ptr(OperationCanceledException()); }

void CancelWait(const std::weak_ptr<WaitList::State>& weakState, const std::weak_ptr<PendingWait>& weakWait) {
    auto state = weakState.lock();
    auto wait = weakWait.lock();
    if (!state || !wait) return;
    {
        std::lock_guard lock(state->Mutex);
        if (wait->Done) return;
        wait->Done = true;
        // Not yet in the list when the token was cancelled before the waiter was published.
        if (auto it = std::find(state->Waiters.begin(), state->Waiters.end(), wait); it != state->Waiters.end()) {
            state->Waiters.erase(it);
        }
    }
    wait->Complete(CanceledError());
}

// Not a coroutine: it only builds the awaitable operation. (Lambdas with captures as temporaries inside a
// co_await expression are destroyed twice by GCC 12, so the initiation stays out of the coroutine.)
asio::awaitable<void> StartWait(std::shared_ptr<WaitList::State> state, std::shared_ptr<PendingWait> wait,
                                std::function<bool()> ready, CancellationToken token) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [state = std::move(state), ready = std::move(ready), token = std::move(token), wait = std::move(wait)](auto handler) {
            using Handler = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto executor = asio::get_associated_executor(handler);
            auto shared = std::make_shared<Handler>(std::move(handler));
            wait->Owner = state;
            if (!Track(wait, asio::query(executor, asio::execution::context))) return; // its context is ending
            // Called once. It hands the handler on, so that a completed wait no longer owns the coroutine.
            wait->Complete = [shared, slot, executor, tracker = wait->Tracker, number = wait->Number](
                                 std::exception_ptr error) mutable {
                Forget(tracker, number);
                asio::post(executor, [handler = std::move(shared), slot, error]() mutable {
                    if (slot.is_connected()) slot.clear();
                    std::move (*handler)(error);
                });
            };
            // Hook up cancellation before the waiter is published: once it is in the list another thread may
            // resume the coroutine, and its frame and cancellation slot must not be touched after that.
            std::weak_ptr<WaitList::State> weakState = state;
            std::weak_ptr<PendingWait> weakWait = wait;
            if (slot.is_connected()) {
                slot.assign([weakState, weakWait](asio::cancellation_type) { CancelWait(weakState, weakWait); });
            }
            // Runs the callback at once when the token is already cancelled.
            wait->Registration = token.Register([weakState, weakWait] { CancelWait(weakState, weakWait); });
            {
                std::lock_guard lock(state->Mutex);
                if (wait->Done) return; // cancelled already
                if (ready()) {
                    wait->Done = true;
                } else {
                    state->Waiters.push_back(wait);
                    return;
                }
            }
            wait->Complete(nullptr);
        },
        asio::use_awaitable);
}

} // namespace

void Wakeup::Resume() noexcept {
    if (auto wait = std::move(wait_)) {
        try {
            wait->Complete(nullptr);
        } catch (...) {
            // Posting failed (the executor is gone); the coroutine cannot be resumed.
        }
    }
}

WaitList::WaitList() : state_(std::make_shared<State>()) {}

WaitList::~WaitList() {
    std::deque<std::shared_ptr<PendingWait>> waiters;
    {
        std::lock_guard lock(state_->Mutex);
        waiters.swap(state_->Waiters);
        for (auto& wait : waiters) wait->Done = true;
    }
    for (auto& wait : waiters) wait->Complete(CanceledError());
}

std::mutex& WaitList::Mutex() noexcept { return state_->Mutex; }


asio::awaitable<void> WaitList::WaitAsync(std::function<bool()> ready, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    {
        std::lock_guard lock(state_->Mutex);
        if (ready()) co_return;
    }
    co_await StartWait(state_, std::make_shared<PendingWait>(), std::move(ready), std::move(token));
}

Wakeup WaitList::TakeOne() {
    auto& waiters = state_->Waiters;
    if (waiters.empty()) return {};
    auto wait = std::move(waiters.front());
    waiters.pop_front();
    wait->Done = true;
    return Wakeup(std::move(wait));
}

std::vector<Wakeup> WaitList::TakeAll() {
    std::vector<Wakeup> wakeups;
    while (auto wakeup = TakeOne()) wakeups.push_back(std::move(wakeup));
    return wakeups;
}

} // namespace Merrowgate::Detail
