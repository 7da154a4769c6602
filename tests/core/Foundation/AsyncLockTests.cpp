/*
 * Checks that AsyncLock serves waiters in the order they asked, drops a cancelled waiter and lets
 * in one holder at a time. The first two tests use an io_context that runs only inside Drain, so
 * the test decides when each waiter queues up or wakes. The last one uses a real thread pool to
 * look for overlaps.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "AsyncTestUtil.h"
#include "Foundation/AsyncLock.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"

using namespace Merrowgate;
using Testing::Await;
using Testing::Drain;
using Testing::IsReady;
using Testing::Start;

namespace {

// Takes the lock, records its name, and keeps the lock until `release` is set and the holder is resumed.
asio::awaitable<void> TakeAndRecord(AsyncLock& gate, std::string name, std::vector<std::string>& order,
                                    std::optional<AsyncLock::Releaser>& keep, CancellationToken token) {
    // If the token is cancelled, this throws: the name is not recorded and `keep` stays empty.
    auto held = co_await gate.LockAsync(token);
    order.push_back(name);
    // Moving the Releaser out keeps the lock held after this coroutine has ended. The test frees
    // it by resetting the optional.
    keep.emplace(std::move(held));
}

} // namespace

TEST(AsyncLockTests, WaitersGetTheLockInTheOrderTheyAsked) {
    asio::io_context context;
    AsyncLock gate;
    auto first = gate.TryLock();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(gate.TryLock().has_value());

    std::vector<std::string> order;
    // Sized up front because each coroutine keeps a reference to its element; growing the vector
    // later could leave those dangling.
    std::vector<std::optional<AsyncLock::Releaser>> holders(4);
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(Start(context, TakeAndRecord(gate, "w" + std::to_string(i), order, holders[i], {})));
        Drain(context); // w_i is queued before w_{i+1} asks
    }
    EXPECT_TRUE(order.empty());

    first->Release();
    for (int i = 0; i < 4; ++i) {
        // The next waiter resumes only when the context runs, so its name is not in the list
        // before this call.
        Drain(context);
        ASSERT_EQ(order.size(), static_cast<std::size_t>(i + 1));
        EXPECT_EQ(order.back(), "w" + std::to_string(i));
        // A newcomer never jumps the line while others wait.
        if (i < 3) {
            EXPECT_FALSE(gate.TryLock().has_value());
        }
        holders[i].reset(); // releases to the next one
    }
    EXPECT_FALSE(gate.IsHeld());
}

TEST(AsyncLockTests, CancelledWaiterLeavesTheLine) {
    asio::io_context context;
    AsyncLock gate;
    auto first = gate.TryLock();
    std::vector<std::string> order;
    std::optional<AsyncLock::Releaser> a, b, c;
    CancellationSource cancelB;
    auto wa = Start(context, TakeAndRecord(gate, "a", order, a, {}));
    Drain(context);
    auto wb = Start(context, TakeAndRecord(gate, "b", order, b, cancelB.Token()));
    Drain(context);
    auto wc = Start(context, TakeAndRecord(gate, "c", order, c, {}));
    Drain(context);

    // At this moment `first` still holds the lock and b stands between a and c, so the line has to
    // close up around it.
    cancelB.Cancel();
    Drain(context);
    ASSERT_TRUE(IsReady(wb));
    EXPECT_THROW(wb.get(), OperationCanceledException);

    first.reset();
    Drain(context);
    a.reset();
    Drain(context);
    // The lock went from `first` to a and then straight to c.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(gate.IsHeld());
    // Nobody waits any more, so the lock is free at once, without another Drain.
    c.reset();
    EXPECT_FALSE(gate.IsHeld());

    // An already cancelled token fails at once, even when the lock is free.
    auto late = Start(context, gate.LockAsync(cancelB.Token()));
    Drain(context);
    ASSERT_TRUE(IsReady(late));
    EXPECT_THROW(late.get(), OperationCanceledException);
    EXPECT_FALSE(gate.IsHeld());
}

TEST(AsyncLockTests, ExcludesAcrossThreads) {
    asio::thread_pool pool(4);
    AsyncLock gate;
    int counter = 0; // deliberately not atomic: the lock is what protects it
    int inside = 0;
    int overlaps = 0;
    std::vector<std::future<void>> workers;
    for (int w = 0; w < 8; ++w) {
        // The lambda captures nothing and takes references as parameters. The coroutine keeps its
        // parameters, while captures would vanish with the temporary lambda.
        workers.push_back(Start(pool.get_executor(), [](AsyncLock& g, int& n, int& in, int& bad) -> asio::awaitable<void> {
            for (int i = 0; i < 500; ++i) {
                auto held = co_await g.LockAsync();
                // With one holder the increment gives 1; a result of 2 means that two workers were
                // inside together.
                if (++in != 1) ++bad;
                ++n;
                --in;
            }
        }(gate, counter, inside, overlaps)));
    }
    // The plain ints are read only after all workers have finished; Await also passes on their
    // exceptions.
    for (auto& w : workers) Await(w);
    EXPECT_EQ(counter, 8 * 500);
    EXPECT_EQ(overlaps, 0);
    EXPECT_FALSE(gate.IsHeld());
    pool.join();
}
