/*
 * Checks the figures ProgressInfo derives from byte counts and speed, for reports made by Running
 * and by Final. A running report gives a percentage and, when its speed allows, a remaining time;
 * a final one adds the average, elapsed time and session bytes but reports a current speed of
 * zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "Transfer/ProgressInfo.h"

namespace Merrowgate::Transfer {
namespace {

using namespace std::chrono_literals;

struct ProgressCase {
    const char* name;
    ProgressInfo info;
    double percentage;
    // nullopt stands for no estimate and differs from 0s, which says that nothing is left to move.
    std::optional<std::chrono::nanoseconds> remaining;
};

TEST(ProgressInfoTests, DerivesPercentageAndRemainingTime) {
    constexpr std::int64_t MiB = 1024 * 1024;
    // Half leaves 50 bytes at 10 per second, hence 5s. EmptyBatch has a total of zero and must
    // give 0 percent, not the NaN of 0/0.
    const std::vector<ProgressCase> cases{
        {"Half", ProgressInfo::Running(50, 100, 10.0), 50.0, 5s},
        {"ResumedAtSixtyPercent", ProgressInfo::Running(600 * MiB, 1000 * MiB, 0.0), 60.0, std::nullopt},
        {"EmptyBatch", ProgressInfo::Running(0, 0, 0.0), 0.0, std::nullopt},
        {"SpeedUnknown", ProgressInfo::Running(10, 100, 0.0), 10.0, std::nullopt},
        {"Done", ProgressInfo::Running(100, 100, 4.0), 100.0, 0s},
        {"FinalHasNoSpeed", ProgressInfo::Final(100, 100, 25.0, 4s, 100), 100.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(c.info.Percentage(), c.percentage);
        EXPECT_EQ(c.info.EstimatedRemaining(), c.remaining);
    }
}

TEST(ProgressInfoTests, OnlyFinalReportCarriesRunFigures) {
    const auto running = ProgressInfo::Running(10, 20, 3.0);
    EXPECT_FALSE(running.IsFinal());
    EXPECT_FALSE(running.AverageBytesPerSecond().has_value());
    EXPECT_FALSE(running.Elapsed().has_value());
    EXPECT_FALSE(running.SessionBytes().has_value());

    const auto final = ProgressInfo::Final(20, 20, 5.0, 2s, 10);
    EXPECT_TRUE(final.IsFinal());
    EXPECT_EQ(final.BytesPerSecond(), 0.0);
    // The average covers this session, not the whole batch: 10 session bytes in 2s give 5,
    // although 20 bytes are done.
    EXPECT_EQ(final.AverageBytesPerSecond(), 5.0);
    EXPECT_EQ(final.Elapsed(), std::chrono::nanoseconds(2s));
    EXPECT_EQ(final.SessionBytes(), 10);
}

TEST(ProgressInfoTests, RemainingTimeSaturatesAtTinySpeeds) {
    // About 9.2e18 bytes at 1e-9 per second is far beyond what nanoseconds can count, so the
    // result must be clamped before conversion to an integer.
    const auto info = ProgressInfo::Running(0, std::numeric_limits<std::int64_t>::max(), 1e-9);
    EXPECT_EQ(info.EstimatedRemaining(), std::chrono::nanoseconds::max());
}

} // namespace
} // namespace Merrowgate::Transfer
