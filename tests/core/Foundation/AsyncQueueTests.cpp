/*
 * Checks that AsyncQueue keeps each producer's order, hands out what was queued before Complete,
 * and loses nothing when a pop is cancelled. The first test pushes from several threads into one
 * consumer on a pool. The others step through an io_context with Drain, which shows exactly when
 * the consumer waits and when it wakes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "AsyncTestUtil.h"
#include "Foundation/AsyncQueue.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"

using namespace Merrowgate;
using Testing::Await;
using Testing::Drain;
using Testing::IsReady;
using Testing::Start;

namespace {

// TryPopAsync waits while the queue is open and empty, and gives an empty optional only once it is
// completed and used up. Without Complete this coroutine would not end.
asio::awaitable<std::vector<std::string>> DrainQueue(AsyncQueue<std::string>& queue) {
    std::vector<std::string> items;
    while (auto item = co_await queue.TryPopAsync()) items.push_back(std::move(*item));
    co_return items;
}

} // namespace

TEST(AsyncQueueTests, KeepsEachProducersOrderAndLosesNothing) {
    constexpr int Producers = 4;
    constexpr int PerProducer = 5000;
    asio::thread_pool pool(2);
    AsyncQueue<std::pair<int, int>> queue;
    auto consumer = Start(pool.get_executor(), [](AsyncQueue<std::pair<int, int>>& q) -> asio::awaitable<std::vector<int>> {
        std::vector<int> next(Producers, 0);
        int outOfOrder = 0;
        while (auto item = co_await q.TryPopAsync()) {
            auto [producer, sequence] = *item;
            // Each producer has its own expected number. If 0, 1, 3 arrive, the 3 differs from the
            // expected 2 and counts once; the next expected number is then 4.
            if (sequence != next[producer]) ++outOfOrder;
            next[producer] = sequence + 1;
        }
        // The error count travels in one extra slot behind the producers' entries, read below as
        // seen[Producers].
        next.push_back(outOfOrder);
        co_return next;
    }(queue));

    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < PerProducer; ++i) EXPECT_TRUE(queue.Push({p, i}));
        });
    }
    // All pushes have to be over before Complete, since a completed queue refuses new items.
    for (auto& t : producers) t.join();
    queue.Complete();

    auto seen = Await(consumer);
    // The last number is 4999, so the next expected one is 5000. Together with zero items out of
    // order this means that none was lost or repeated.
    for (int p = 0; p < Producers; ++p) EXPECT_EQ(seen[p], PerProducer) << "producer " << p;
    EXPECT_EQ(seen[Producers], 0) << "items out of order";
    pool.join();
}

TEST(AsyncQueueTests, CompleteDeliversWhatIsQueuedThenEnds) {
    asio::io_context context;
    AsyncQueue<std::string> queue;
    queue.Push("a");
    queue.Push("b");
    queue.Complete();
    EXPECT_FALSE(queue.Push("late"));
    auto consumer = Start(context, DrainQueue(queue));
    Drain(context);
    ASSERT_TRUE(IsReady(consumer));
    EXPECT_EQ(consumer.get(), (std::vector<std::string>{"a", "b"}));

    auto pop = Start(context, queue.PopAsync());
    Drain(context);
    ASSERT_TRUE(IsReady(pop));
    // On a completed, empty queue PopAsync throws, where TryPopAsync reports the end with an empty
    // optional.
    EXPECT_THROW(pop.get(), InvalidOperationException);
}

TEST(AsyncQueueTests, WaitingConsumerIsWokenByPushAndByComplete) {
    asio::io_context context;
    AsyncQueue<std::string> queue;
    auto consumer = Start(context, DrainQueue(queue));
    Drain(context);
    EXPECT_FALSE(IsReady(consumer));
    queue.Push("x");
    Drain(context);
    // The consumer has taken "x" and waits again: an empty queue alone does not end it.
    EXPECT_FALSE(IsReady(consumer));
    queue.Complete();
    Drain(context);
    ASSERT_TRUE(IsReady(consumer));
    EXPECT_EQ(consumer.get(), std::vector<std::string>{"x"});
}

TEST(AsyncQueueTests, CancelledPopLosesNoItem) {
    asio::io_context context;
    AsyncQueue<std::string> queue;
    CancellationSource source;
    auto pop = Start(context, queue.PopAsync(source.Token()));
    // Lets the pop reach its wait first, so the cancellation hits a consumer that is already
    // suspended.
    Drain(context);
    source.Cancel();
    queue.Push("kept"); // pushed after the cancellation, before the consumer ran again
    Drain(context);
    ASSERT_TRUE(IsReady(pop));
    EXPECT_THROW(pop.get(), OperationCanceledException);

    auto next = Start(context, queue.PopAsync());
    Drain(context);
    ASSERT_TRUE(IsReady(next));
    // The cancelled pop left the item in the queue, so the next consumer gets it.
    EXPECT_EQ(next.get(), "kept");
    EXPECT_EQ(queue.Count(), 0u);
}
