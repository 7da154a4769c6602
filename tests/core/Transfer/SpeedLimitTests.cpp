/*
 * Checks the pacing of transferred chunks at two levels: the plain calculation of the wait a chunk
 * still owes, and the coroutine that sleeps for that wait. The coroutine tests for pacing use a
 * manual clock, which moves when a test advances it or when a delay is awaited, and which records
 * those delays for comparison. The last test needs real time and a second thread, because it
 * covers the system timer itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Foundation/Errors.h"
#include "Transfer/SpeedLimit.h"
#include "support/ByteSizes.h"
#include "support/ManualTransferClock.h"
#include "support/RunToEnd.h"

namespace Merrowgate::Transfer {
namespace {

using namespace std::chrono_literals;
using Testing::ManualTransferClock;
using Testing::RunToEnd;

using Testing::MiB;

struct WaitCase {
    const char* name;
    std::int64_t chunkBytes;
    std::optional<std::int64_t> limit;
    std::chrono::nanoseconds spent;
    std::chrono::milliseconds expected;
};

// The wait is chunk bytes divided by limit, less the time spent, cut to whole milliseconds and
// never below zero. 1000 bytes at 3 per second want 333.333 s, giving 333333 ms; 1000 ms less
// 100.6 ms leaves 899.4, giving 899.
TEST(SpeedLimitTests, WaitMakesEachChunkTakeItsWantedTime) {
    const std::vector<WaitCase> cases{
        {"OneMiBAtOneMiBPerSecond", MiB, MiB, 200ms, 800ms},
        {"NoLimit", MiB, std::nullopt, 200ms, 0ms},
        {"ZeroLimit", MiB, 0, 200ms, 0ms},
        {"NegativeLimit", MiB, -5, 200ms, 0ms},
        {"SlowChunkNoWait", MiB, MiB, 1200ms, 0ms},
        {"ExactlyOnTime", MiB, MiB, 1000ms, 0ms},
        {"HalfChunk", MiB / 2, MiB, 0ms, 500ms},
        {"TruncatedToWholeMilliseconds", 1000, 3, 0ms, 333333ms},
        {"SpentFractionTruncates", MiB, MiB, std::chrono::microseconds(100600), 899ms},
        {"LessThanOneMillisecondOwed", MiB, MiB, std::chrono::microseconds(999500), 0ms},
        {"EmptyChunk", 0, MiB, 0ms, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SpeedLimitWait(c.chunkBytes, c.limit, c.spent), c.expected);
    }
}

TEST(SpeedLimitTests, RunHoldsItsRateAndTakesNewLimitsFromTheNextChunk) {
    auto clock = std::make_shared<ManualTransferClock>();
    SpeedLimit limit(MiB);
    const auto start = clock->Now();
    RunToEnd([&]() -> asio::awaitable<void> {
        for (int chunk = 0; chunk < 6; ++chunk) {
            auto chunkStopwatch = Stopwatch::StartNew(clock);
            clock->Advance(chunk == 2 ? 1500ms : 200ms); // read, write and progress of the chunk
            // The limit changes before this chunk's own wait is worked out, so chunk 4 already
            // runs without a delay, and so does chunk 5.
            if (chunk == 4) limit.Set(std::nullopt);
            co_await ApplySpeedLimitAsync(*clock, MiB, limit, chunkStopwatch, {});
        }
    }());
    // A chunk that owes nothing leaves no entry here, not even a zero one.
    const std::vector<std::chrono::nanoseconds> expected{800ms, 800ms, 800ms}; // chunks 0, 1, 3
    EXPECT_EQ(clock->Delays(), expected);
    // Chunk 2 was slow; its lost time is not made up by the next chunk.
    EXPECT_EQ(clock->Now() - start, std::chrono::nanoseconds(200ms * 5 + 1500ms + 800ms * 3));
}

TEST(SpeedLimitTests, CancelledTokenEndsTheWait) {
    auto clock = std::make_shared<ManualTransferClock>();
    SpeedLimit limit(1);
    CancellationSource source;
    source.Cancel();
    auto chunkStopwatch = Stopwatch::StartNew(clock);
    // One MiB at one byte per second owes about twelve days, so a wait is certainly due and only
    // the cancelled token can end it.
    EXPECT_THROW(RunToEnd(ApplySpeedLimitAsync(*clock, MiB, limit, chunkStopwatch, source.Token())), OperationCanceledException);
}

TEST(SpeedLimitTests, SystemDelayWaitsOnATimerAndHonoursCancellation) {
    // A short delay completes, and not before its time.
    const auto before = std::chrono::steady_clock::now();
    RunToEnd(DelayAsync(30ms, {}));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);

    // A long delay ends as soon as its token is cancelled from another thread.
    CancellationSource source;
    // The thread uses the source by reference, so it must be joined before the source goes out of
    // scope.
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        source.Cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(RunToEnd(SystemTransferClock()->DelayAsync(std::chrono::hours(1), source.Token())), OperationCanceledException);
    canceller.join();
    // The bound is loose enough for a busy machine yet far below the hour that was asked for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

} // namespace
} // namespace Merrowgate::Transfer
