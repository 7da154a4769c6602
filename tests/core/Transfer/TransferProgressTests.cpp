/*
 * Drives the progress tracker through runs on a manual clock and inspects the reports it hands to
 * a callback. A run starts at a byte offset, updates within it are thinned out by time, stopping
 * it freezes the elapsed time, and a final report then gives the figures of the whole run. Speed
 * and average count just the bytes moved since the offset, while the percentage counts all bytes
 * done.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "Transfer/TransferProgress.h"
#include "support/ByteSizes.h"
#include "support/ManualTransferClock.h"

namespace Merrowgate::Transfer {
namespace {

using namespace std::chrono_literals;
using Testing::ManualTransferClock;

using Testing::MiB;

class TransferProgressTests : public testing::Test {
protected:
    // The callback is set in the constructor body, when the later member reports already exists.
    TransferProgressTests() {
        progress.SetProgressReporter([this](const ProgressInfo& info) { reports.push_back(info); });
    }
    // Must stay declared before progress, which is initialised from it.
    std::shared_ptr<ManualTransferClock> clock = std::make_shared<ManualTransferClock>();
    TransferProgress progress{clock};
    std::vector<ProgressInfo> reports;
};

TEST_F(TransferProgressTests, ReportsAtMostEveryFiftyMilliseconds) {
    progress.StartRun(0);
    // One chunk every 10 ms for one second.
    for (int i = 1; i <= 100; ++i) {
        clock->Advance(10ms);
        progress.UpdateProgress(i * 1000, 100'000);
    }
    // 1000 ms at one report per 50 ms gives 20. The first falls on the fifth update, hence 5000
    // bytes. Reaching the total in an ordinary update does not make its report final.
    ASSERT_EQ(reports.size(), 20u);
    EXPECT_EQ(reports.front().BytesDone(), 5000);
    EXPECT_EQ(reports.back().BytesDone(), 100'000);
    for (const auto& r : reports) EXPECT_FALSE(r.IsFinal());
}

TEST_F(TransferProgressTests, ChunksFasterThanTheIntervalAreNotReported) {
    progress.StartRun(0);
    clock->Advance(49ms);
    progress.UpdateProgress(10, 100);
    EXPECT_TRUE(reports.empty());
    // The interval is inclusive: 50 ms after the start is enough. The earlier update is dropped,
    // not queued, so the report carries the newer 20 bytes.
    clock->Advance(1ms);
    progress.UpdateProgress(20, 100);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].BytesDone(), 20);
}

TEST_F(TransferProgressTests, SpeedIsZeroForTenSecondsThenTheRunAverage) {
    progress.StartRun(600 * MiB);
    std::int64_t done = 600 * MiB;
    // 4 MiB per 100 ms = 40 MiB/s for 12 seconds.
    for (int i = 0; i < 120; ++i) {
        clock->Advance(100ms);
        done += 4 * MiB;
        progress.UpdateProgress(done, 1000 * MiB);
    }
    ASSERT_EQ(reports.size(), 120u);
    // Report i is made at (i + 1) * 100 ms, so index 98 is at 9.9 s and index 99 at exactly 10 s.
    // There the average is 400 MiB over 10 s, leaving out the 600 MiB done before the run.
    for (int i = 0; i < 99; ++i) {
        EXPECT_EQ(reports[i].BytesPerSecond(), 0.0) << i;
        EXPECT_FALSE(reports[i].EstimatedRemaining().has_value()) << i;
    }
    EXPECT_GE(reports.front().Percentage(), 60.0);
    // At 10 s the average since the start is taken; it then stays until the next refresh.
    EXPECT_DOUBLE_EQ(reports[99].BytesPerSecond(), 40.0 * MiB);
    EXPECT_DOUBLE_EQ(reports.back().BytesPerSecond(), 40.0 * MiB);
    ASSERT_TRUE(reports.back().EstimatedRemaining().has_value());
}

TEST_F(TransferProgressTests, FinalReportCarriesTheRunFigures) {
    progress.StartRun(600 * MiB);
    clock->Advance(4s);
    progress.UpdateProgress(1000 * MiB, 1000 * MiB);
    progress.StopRun();
    clock->Advance(5s); // time after the stop does not count
    // The update above made an ordinary report, which is dropped so that the final one stands
    // alone.
    reports.clear();
    progress.ReportFinalProgress(1000 * MiB, 1000 * MiB);

    ASSERT_EQ(reports.size(), 1u);
    const auto& final = reports[0];
    EXPECT_TRUE(final.IsFinal());
    EXPECT_EQ(final.BytesDone(), 1000 * MiB);
    EXPECT_EQ(final.SessionBytes(), 400 * MiB);
    EXPECT_EQ(final.Elapsed(), std::chrono::nanoseconds(4s));
    // 400 MiB in 4 s is 100 MiB/s. The current speed stays zero, as the run ended before its first
    // ten seconds were over.
    EXPECT_DOUBLE_EQ(*final.AverageBytesPerSecond(), 100.0 * MiB);
    EXPECT_EQ(final.BytesPerSecond(), 0.0);
}

TEST_F(TransferProgressTests, FinalReportIsNotPacedAndHandlesZeroTime) {
    progress.StartRun(0);
    progress.StopRun();
    progress.ReportFinalProgress(0, 0);
    ASSERT_EQ(reports.size(), 1u);
    // The average is present and zero, not absent: an empty optional would not equal 0.0. Neither
    // the zero duration nor the zero total may lead to a division.
    EXPECT_EQ(reports[0].AverageBytesPerSecond(), 0.0);
    EXPECT_EQ(reports[0].Percentage(), 0.0);
}

TEST_F(TransferProgressTests, NothingIsReportedWithoutARunOrAReporter) {
    clock->Advance(1s);
    progress.UpdateProgress(10, 100);
    progress.ReportFinalProgress(10, 100);
    EXPECT_TRUE(reports.empty());

    // Now a run exists but the reporter is gone, which silences both ordinary and final reports.
    progress.StartRun(0);
    progress.SetProgressReporter(nullptr);
    clock->Advance(1s);
    progress.UpdateProgress(10, 100);
    progress.StopRun();
    progress.ReportFinalProgress(10, 100);
    EXPECT_TRUE(reports.empty());

    progress.EndRun();
    EXPECT_FALSE(progress.HasRun());
}

TEST_F(TransferProgressTests, NewRunStartsFresh) {
    progress.StartRun(0);
    // Eleven seconds pass the ten-second mark, so the first run has a speed that could leak into
    // the next one.
    clock->Advance(11s);
    progress.UpdateProgress(110, 1000);
    EXPECT_GT(progress.CurrentSpeed(), 0.0);
    progress.StopRun();

    progress.StartRun(110);
    EXPECT_EQ(progress.CurrentSpeed(), 0.0);
    EXPECT_EQ(progress.RunStartOffset(), 110);
    clock->Advance(50ms);
    reports.clear();
    progress.UpdateProgress(120, 1000);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].BytesPerSecond(), 0.0);
}

} // namespace
} // namespace Merrowgate::Transfer
