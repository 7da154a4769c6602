#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
