#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "Foundation/AsioCancellation.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"

using namespace Merrowgate;

namespace {

// The token is cancelled while the operation runs, before it first suspends: the bridge's emission reaches the
// spawned thread at once, and the operation's next co_await throws without the thread ever switching context.
template <class T>
asio::awaitable<T> CancelThenAwait(CancellationSource& source, T value) {
    source.Cancel();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return value;
}

asio::awaitable<void> CancelThenAwaitVoid(CancellationSource& source) {
    source.Cancel();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

} // namespace

// Before, co_spawn's entry point threw from its own await after such an operation, out of run(): std::terminate.
TEST(AsioCancellationTests, ACancelBeforeTheOperationFirstSuspendsEndsItAsCancelled) {
    asio::io_context io;
    CancellationSource forValue;
    auto value = asio::co_spawn(io, WithCancellation(CancelThenAwait(forValue, 7), forValue.Token()), asio::use_future);
    CancellationSource forVoid;
    auto done = asio::co_spawn(io, WithCancellation(CancelThenAwaitVoid(forVoid), forVoid.Token()), asio::use_future);
    io.run();
    EXPECT_THROW(value.get(), OperationCanceledException);
    EXPECT_THROW(done.get(), OperationCanceledException);
}

TEST(AsioCancellationTests, AnOperationThatIsNotCancelledGivesItsResult) {
    asio::io_context io;
    CancellationSource source;
    CancellationSource other;
    auto value = asio::co_spawn(io, WithCancellation(CancelThenAwait(other, 7), source.Token()), asio::use_future);
    io.run();
    EXPECT_EQ(value.get(), 7);
}

// The token is cancelled from another thread while a coroutine on a multi-threaded io_context enters
// WithCancellation. The cancellation must reach the operation only once its thread runs, and only serialised with
// it: before, an emission that landed between co_spawn's set-up and its first await threw out of run().
TEST(AsioCancellationTests, ACancelFromAnotherThreadWhileTheOperationStartsEndsItAsCancelled) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    for (int round = 0; round < 3000; ++round) {
        CancellationSource source;
        std::atomic<bool> entering{false};
        auto wait = [](CancellationToken token, std::atomic<bool>& entering) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            entering.store(true);
            co_await WithCancellation(timer.async_wait(asio::use_awaitable), token);
        };
        auto done = asio::co_spawn(io, wait(source.Token(), entering), asio::use_future);
        while (!entering.load()) {
        }
        source.Cancel();
        EXPECT_THROW(done.get(), OperationCanceledException);
    }
    work.reset();
    for (auto& thread : threads) thread.join();
}
