#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/OneShot.h"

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

namespace {

// Holds every thread of the file pool until released, so that jobs queued meanwhile wait.
class BusyFilePool {
public:
    BusyFilePool() {
        for (int i = 0; i < FilePoolThreads; ++i) {
            asio::post(FilePoolExecutor(), [latches = latches_] {
                latches->Busy.count_down();
                latches->Release.wait();
            });
        }
        latches_->Busy.wait();
    }
    ~BusyFilePool() { Release(); }
    void Release() {
        if (!released_) latches_->Release.count_down();
        released_ = true;
    }

private:
    struct Latches {
        std::latch Busy{FilePoolThreads};
        std::latch Release{1};
    };
    // Shared with the held threads, which may still be leaving their wait when this object is gone.
    std::shared_ptr<Latches> latches_ = std::make_shared<Latches>();
    bool released_ = false;
};

// Signals from its shutdown, the first step of its context's end (services shut down newest first).
class EndWitness final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit EndWitness(asio::execution_context& context) : asio::execution_context::service(context) {}
    std::promise<void> Ending;

private:
    void shutdown() override { Ending.set_value(); }
};

} // namespace

// A context that ends while its jobs wait on the pool, or run there, is never touched by them afterwards: a
// waiting job is dropped unrun together with its work (its captures are released with the context), a running
// one is waited for, and neither resumes its caller. Before, such a job released its work on, and posted its
// outcome into, the freed context (a use-after-free under AddressSanitizer; without it, memory of whatever
// context was allocated next).
TEST(FilePoolTests, AJobNeverReportsToAContextThatHasEnded) {
    auto owned = std::make_shared<int>(1);
    std::atomic<int> ran{0};
    std::atomic<int> resumed{0};
    {
        BusyFilePool busy;
        auto context = std::make_unique<asio::io_context>();
        auto awaitsJob = [&]() -> asio::awaitable<void> {
            auto job = [owned, &ran] { ++ran; };
            co_await RunBlockingAsync(std::move(job));
            ++resumed;
        };
        asio::co_spawn(*context, awaitsJob(), asio::detached);
        auto awaitsPending = [&]() -> asio::awaitable<void> {
            PendingBlockingJob<int> pending;
            auto job = [owned, &ran] { return ++ran; };
            pending.Start(co_await asio::this_coro::executor, std::move(job), {}, MakeFilePoolQueue());
            co_await pending.WaitAsync();
            ++resumed;
        };
        asio::co_spawn(*context, awaitsPending(), asio::detached);
        context->poll();
        ASSERT_EQ(owned.use_count(), 3); // both jobs wait on the pool
        context.reset();
        EXPECT_EQ(owned.use_count(), 1);
        busy.Release();
    }
    // A running job: its context's end begins while it runs, and waits for it.
    auto context = std::make_unique<asio::io_context>();
    std::promise<void> running;
    auto awaitsRunningJob = [&]() -> asio::awaitable<void> {
        co_await RunBlockingAsync([] {}); // the context tracks its jobs from now on, before the witness is added
        auto& witness = asio::use_service<EndWitness>(*context);
        auto ending = witness.Ending.get_future().share();
        auto job = [&running, ending, owned, &ran] {
            running.set_value();
            ending.wait();
            ++ran;
        };
        co_await RunBlockingAsync(std::move(job));
        ++resumed;
    };
    asio::co_spawn(*context, awaitsRunningJob(), asio::detached);
    auto started = running.get_future();
    while (started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) context->poll();
    context.reset();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(owned.use_count(), 1);
    EXPECT_EQ(resumed, 0);

    // The pool and a new context work as before.
    asio::io_context next;
    EXPECT_EQ(RunOnContext(next, []() -> asio::awaitable<int> { co_return co_await RunBlockingAsync([] { return 3; }); }()), 3);
}
