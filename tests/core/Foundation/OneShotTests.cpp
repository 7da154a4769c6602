/*
 * Exercises a result that is completed once, with a value or an error, and awaited by any number
 * of coroutines. Tests on a thread pool block on futures with Await, while tests on a single
 * io_context use Drain to run it step by step, so that they can look at the state between steps.
 * The cases cover who wins the completion, where and when waiters resume, and the ways a wait ends
 * early: time-out, token, Asio cancellation, or the end of the result or context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "AsyncTestUtil.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"
#include "Foundation/OneShot.h"

using namespace Merrowgate;
using namespace std::chrono_literals;
using Testing::Await;
using Testing::Drain;
using Testing::IsReady;
using Testing::Start;

TEST(OneShotTests, SeveralWaitersOnTheirOwnExecutorsGetTheFirstValue) {
    asio::thread_pool pool(4);
    OneShot<std::string> result;
    std::vector<asio::strand<asio::thread_pool::executor_type>> strands;
    std::vector<std::future<std::string>> waiters;
    for (int i = 0; i < 6; ++i) {
        auto strand = asio::make_strand(pool.get_executor());
        strands.push_back(strand);
        // The lambda captures nothing, because the closure is gone once this statement ends, while
        // the parameters live on in the coroutine. The strand is passed in as well so that the
        // coroutine can check, after resuming, that it runs there; the exception would surface
        // through the future.
        waiters.push_back(Start(strand, [](OneShot<std::string>& r, auto s) -> asio::awaitable<std::string> {
            auto value = co_await r.WaitAsync();
            if (!s.running_in_this_thread()) throw std::logic_error("resumed off its executor");
            co_return value;
        }(result, strand)));
    }
    EXPECT_FALSE(result.IsCompleted());
    EXPECT_FALSE(result.TryGet().has_value());

    // The first completion stands: later values and errors are refused with false and change
    // nothing.
    EXPECT_TRUE(result.TryComplete("first"));
    EXPECT_FALSE(result.TryComplete("second"));
    EXPECT_FALSE(result.TrySetException(std::make_exception_ptr(std::runtime_error("late"))));

    for (auto& w : waiters) EXPECT_EQ(Await(w), "first");
    EXPECT_TRUE(result.IsCompleted());
    EXPECT_EQ(result.TryGet(), std::optional<std::string>("first"));
    // A waiter that comes after completion gets the value at once.
    auto late = Start(pool.get_executor(), result.WaitAsync());
    EXPECT_EQ(Await(late), "first");
    pool.join();
}

TEST(OneShotTests, WaitersResumeAfterTheCompletingCallReturns) {
    asio::io_context context;
    OneShot<int> result;
    bool resumed = false;
    auto waiter = Start(context, [](OneShot<int>& r, bool& flag) -> asio::awaitable<void> {
        co_await r.WaitAsync();
        flag = true;
    }(result, resumed));
    Drain(context); // the waiter is now suspended

    // The completing call must only schedule the waiter. If it resumed the waiter inline, the flag
    // would already be true here and code after TryComplete could find its state changed.
    auto completer = Start(context, [](OneShot<int>& r, bool& flag) -> asio::awaitable<bool> {
        r.TryComplete(7);
        co_return flag; // still false: the waiter runs only once this handler has given the thread back
    }(result, resumed));
    Drain(context);
    // Nothing else runs this context, so get() on a future that isn't ready would block forever.
    ASSERT_TRUE(IsReady(completer));
    EXPECT_FALSE(completer.get());
    EXPECT_TRUE(resumed);
}

TEST(OneShotTests, StoredErrorReachesEveryWaiter) {
    asio::thread_pool pool(2);
    OneShot<void> result;
    auto a = Start(pool.get_executor(), result.WaitAsync());
    auto b = Start(pool.get_executor(), result.WaitAsync());
    EXPECT_TRUE(result.TrySetException(std::make_exception_ptr(IoException("broken"))));
    EXPECT_FALSE(result.TryComplete());
    EXPECT_THROW(Await(a), IoException);
    EXPECT_THROW(Await(b), IoException);
    // With an error stored, TryGet throws it instead of returning an empty result.
    EXPECT_THROW(result.TryGet(), IoException);
    pool.join();
}

TEST(OneShotTests, EndingAWaitEarly) {
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout; // zero: no time-out
        bool cancelBefore;
        bool cancelWhileWaiting;
        bool timeoutExpected;
    };
    // The 60s rows tell the two causes apart: they have a time-out armed, but the token has to end
    // the wait first and with its own exception type.
    const Case cases[] = {
        {"TimeOut", 20ms, false, false, true},
        {"TokenWhileWaiting", 0ms, false, true, false},
        {"TokenBeforeWaiting", 0ms, true, false, false},
        {"TokenBeatsLongTimeOut", 60s, false, true, false},
        {"CancelledTokenWithTimeOut", 60s, true, false, false},
    };
    asio::thread_pool pool(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneShot<int> result;
        CancellationSource source;
        if (c.cancelBefore) source.Cancel();
        // Zero selects the overload without a time-out; it doesn't mean a wait of no length.
        auto waiter = c.timeout > 0ms ? Start(pool.get_executor(), result.WaitAsync(c.timeout, source.Token()))
                                      : Start(pool.get_executor(), result.WaitAsync(source.Token()));
        // The pool may not have reached the wait yet, so cancellation can come before or during
        // it. Both orders must end in the same exception.
        if (c.cancelWhileWaiting) source.Cancel();
        if (c.timeoutExpected) {
            EXPECT_THROW(Await(waiter), TimeoutException);
        } else {
            EXPECT_THROW(Await(waiter), OperationCanceledException);
        }
        // The result itself is untouched and still usable.
        EXPECT_FALSE(result.IsCompleted());
        // Ending a wait concerns that waiter alone, so the result can still be completed and
        // awaited afterwards.
        EXPECT_TRUE(result.TryComplete(1));
        auto after = Start(pool.get_executor(), result.WaitAsync());
        EXPECT_EQ(Await(after), 1);
    }
    pool.join();
}

TEST(OneShotTests, CancellingOneWaiterLeavesTheOthersWaiting) {
    asio::thread_pool pool(2);
    OneShot<int> result;
    CancellationSource first;
    auto cancelled = Start(pool.get_executor(), result.WaitAsync(first.Token()));
    // The time-out keeps a lost wake-up from hanging the test: the wait would end with an
    // exception after five seconds.
    auto kept = Start(pool.get_executor(), result.WaitAsync(5s));
    first.Cancel();
    EXPECT_THROW(Await(cancelled), OperationCanceledException);
    EXPECT_FALSE(IsReady(kept));
    result.TryComplete(3);
    EXPECT_EQ(Await(kept), 3);
    pool.join();
}

TEST(OneShotTests, ValueArrivingBeforeTheTimeOutWins) {
    asio::thread_pool pool(2);
    OneShot<int> result;
    auto waiter = Start(pool.get_executor(), result.WaitAsync(60s));
    // Whether the value comes before or after the wait has begun, the waiter gets it without
    // sitting out the minute.
    result.TryComplete(42);
    EXPECT_EQ(Await(waiter), 42);
    pool.join();
}

TEST(OneShotTests, AsioCancellationOfTheAwaitingCoroutineEndsTheWait) {
    asio::io_context context;
    OneShot<int> result;
    asio::cancellation_signal signal;
    // Spawned directly, because the cancellation slot has to be bound to the completion token.
    auto waiter = asio::co_spawn(context, result.WaitAsync(),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    Drain(context);
    // A coroutine started by co_spawn reacts by default only to terminal cancellation. The signal
    // isn't thread-safe, so it is emitted between two drains, when no handler is running.
    signal.emit(asio::cancellation_type::terminal);
    Drain(context);
    ASSERT_TRUE(IsReady(waiter));
    EXPECT_THROW(waiter.get(), OperationCanceledException);
}

TEST(OneShotTests, DestroyingTheResultReleasesItsWaiters) {
    asio::io_context context;
    std::future<int> waiter;
    {
        OneShot<int> result;
        waiter = Start(context, result.WaitAsync());
        Drain(context);
    }
    // Destroying the result only releases the waiter; the context has to run again before the
    // coroutine can finish and fill the future.
    Drain(context);
    ASSERT_TRUE(IsReady(waiter));
    EXPECT_THROW(waiter.get(), OperationCanceledException);
}

namespace {

// The held pointer is never used. It lives in the coroutine frame, so its lifetime shows how long
// the frame exists.
asio::awaitable<void> WaitHolding(std::shared_ptr<OneShot<int>> result, [[maybe_unused]] std::shared_ptr<int> held,
                                  std::optional<std::chrono::milliseconds> timeout) {
    if (timeout) co_await result->WaitAsync(*timeout);
    else co_await result->WaitAsync();
}

} // namespace

// A coroutine still waiting when its context ends goes with the context, as Asio's own pending operations do:
// nothing it holds outlives the context, and a later result (or the time-out's timer) has no one to resume there.
TEST(OneShotTests, AWaitEndsWithItsContext) {
    // Ten minutes is far longer than the test, so the timer is still pending when the context is
    // destroyed.
    for (std::optional<std::chrono::milliseconds> timeout : {std::optional<std::chrono::milliseconds>{}, {10min}}) {
        SCOPED_TRACE(timeout ? "with a time-out" : "without a time-out");
        auto result = std::make_shared<OneShot<int>>();
        std::weak_ptr<int> held;
        {
            asio::io_context context;
            auto value = std::make_shared<int>(1);
            held = value;
            // Moving the pointer leaves the coroutine with the only strong reference, so the weak
            // pointer expires exactly when the frame is destroyed.
            asio::co_spawn(context, WaitHolding(result, std::move(value), timeout), asio::detached);
            Drain(context);
            // Shows that the coroutine is really suspended; otherwise the check after the scope
            // would pass without proving anything.
            ASSERT_FALSE(held.expired());
        }
        EXPECT_TRUE(held.expired());
        // The result outlives the context, and completing it must neither fail nor reach for the
        // waiter that is gone.
        EXPECT_TRUE(result->TryComplete(2));
    }
}
