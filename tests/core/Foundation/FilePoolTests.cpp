#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"

using namespace Merrowgate;

namespace {

template <class T>
T RunOnContext(asio::io_context& context, asio::awaitable<T> work) {
    auto future = asio::co_spawn(context, std::move(work), asio::use_future);
    context.run_for(std::chrono::seconds(10));
    return future.get();
}

} // namespace

TEST(FilePoolTests, RunsOnThePoolAndResumesOnTheCallersThread) {
    asio::io_context context;
    auto work = [&]() -> asio::awaitable<std::string> {
        const auto caller = std::this_thread::get_id();
        auto worker = co_await RunBlockingAsync([] { return std::this_thread::get_id(); }, {});
        EXPECT_NE(worker, caller);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        co_return std::string("done");
    };
    EXPECT_EQ(RunOnContext(context, work()), "done");
}

TEST(FilePoolTests, PassesExceptionsAndMoveOnlyResults) {
    asio::io_context context;
    auto work = []() -> asio::awaitable<int> {
        auto value = co_await RunBlockingAsync([] { return std::make_unique<int>(7); });
        EXPECT_THROW(co_await RunBlockingAsync([] { throw IoException("disk gone"); }), IoException);
        co_return *value;
    };
    EXPECT_EQ(RunOnContext(context, work()), 7);
}

TEST(FilePoolTests, CancelledTokenDoesNotStartTheWork) {
    asio::io_context context;
    CancellationSource source;
    source.Cancel();
    std::atomic<bool> ran{false};
    auto work = [&]() -> asio::awaitable<int> {
        EXPECT_THROW(co_await RunBlockingAsync([&] { ran = true; }, source.Token()), OperationCanceledException);
        co_return 0;
    };
    RunOnContext(context, work());
    EXPECT_FALSE(ran);
}

TEST(FilePoolTests, JobCapturesLiveUntilTheJobIsDone) {
    asio::io_context context;
    auto shared = std::make_shared<int>(5);
    auto work = [&]() -> asio::awaitable<int> {
        auto job = [shared, text = std::string(64, 'x')] { return *shared + static_cast<int>(text.size()); };
        co_return co_await RunBlockingAsync(std::move(job));
    };
    EXPECT_EQ(RunOnContext(context, work()), 69);
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(FilePoolTests, PendingJobRunsWhileTheCallerGoesOnAndDeliversItsOutcome) {
    asio::io_context context;
    std::promise<void> callerWentOn;
    auto wentOn = callerWentOn.get_future().share();
    CancellationSource cancelled;
    cancelled.Cancel();
    std::atomic<bool> cancelledJobRan{false};
    auto work = [&]() -> asio::awaitable<int> {
        PendingBlockingJob<int> job;
        // The job can only finish after the caller got past Start: nothing waits for the job there.
        auto afterCaller = [wentOn] {
            wentOn.wait();
            return 7;
        };
        job.Start(context.get_executor(), std::move(afterCaller));
        EXPECT_TRUE(job.Pending());
        callerWentOn.set_value();
        const int value = co_await job.WaitAsync();
        EXPECT_FALSE(job.Pending());

        PendingBlockingJob<void> failing;
        auto fail = [] { throw IoException("disk full"); };
        failing.Start(context.get_executor(), std::move(fail));
        EXPECT_THROW(co_await failing.WaitAsync(), IoException);

        PendingBlockingJob<void> notStarted;
        auto mark = [&] { cancelledJobRan = true; };
        notStarted.Start(context.get_executor(), std::move(mark), cancelled.Token());
        EXPECT_THROW(co_await notStarted.WaitAsync(), OperationCanceledException);
        co_return value;
    };
    auto future = asio::co_spawn(context, work(), asio::use_future);
    // run() returns only once the coroutine is done: a job on the pool counts as the context's work.
    context.run();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(future.get(), 7);
    EXPECT_FALSE(cancelledJobRan);
}
