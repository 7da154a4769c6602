#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Foundation/FilePool.h"
#include "Foundation/IoRuntime.h"

using namespace Merrowgate;
using namespace std::chrono_literals;

namespace {

// Stands for a session: it owns a strand of the runtime's io_context, so it must be gone before the io_context.
struct Session {
    explicit Session(asio::any_io_executor executor) : Strand(asio::make_strand(executor)) {}
    asio::strand<asio::any_io_executor> Strand;
};

} // namespace

TEST(IoRuntimeTests, StopLetsABlockingJobResumeItsCallerSoThatTheSessionItKeepsGoesFirst) {
    auto runtime = std::make_unique<IoRuntime>(2);
    std::promise<void> jobStarted;
    std::promise<void> gate;
    auto gateOpen = gate.get_future().share();
    std::weak_ptr<Session> watch;
    {
        auto session = std::make_shared<Session>(runtime->Executor());
        watch = session;
        auto work = [session, &jobStarted, gateOpen]() -> asio::awaitable<void> {
            auto job = [&jobStarted, gateOpen] {
                jobStarted.set_value();
                gateOpen.wait();
            };
            co_await RunBlockingAsync(std::move(job));
        };
        asio::co_spawn(session->Strand, std::move(work), asio::detached);
    }
    jobStarted.get_future().wait();
    // The job is still running when the runtime is asked to stop; it ends a moment later.
    std::thread opener([&gate] { gate.set_value(); });
    EXPECT_TRUE(runtime->Stop(10s));
    opener.join();
    // The coroutine ran to its end while the io_context existed, and released the session with it.
    EXPECT_TRUE(watch.expired());
    runtime.reset();
}

TEST(IoRuntimeTests, WorkThatNeverEndsIsCutOffAfterTheDrain) {
    IoRuntime runtime(1);
    asio::steady_timer timer(runtime.Executor());
    timer.expires_after(std::chrono::hours(1));
    timer.async_wait([](boost::system::error_code) {});
    EXPECT_FALSE(runtime.Stop(20ms));
    EXPECT_TRUE(runtime.Stop(20ms)); // idempotent
}

TEST(IoRuntimeTests, AFailingThreadStartFailsTheConstructor) {
    EXPECT_THROW(IoRuntime(2, [] { throw std::runtime_error("no namespace"); }), std::runtime_error);
}
