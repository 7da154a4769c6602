#pragma once
// One progress report of a batch run, from the peer session to whoever shows progress.
#include <chrono>
#include <cstdint>
#include <optional>

namespace Merrowgate::Transfer {

class ProgressInfo {
public:
    // A report while bytes flow.
    static ProgressInfo Running(std::int64_t bytesDone, std::int64_t bytesTotal, double bytesPerSecond) {
        return ProgressInfo(bytesDone, bytesTotal, bytesPerSecond, false, std::nullopt, std::nullopt, std::nullopt);
    }
    // The last report of a run: its average speed, duration and the bytes it moved.
    static ProgressInfo Final(std::int64_t bytesDone, std::int64_t bytesTotal, double averageBytesPerSecond,
                              std::chrono::nanoseconds elapsed, std::int64_t sessionBytes) {
        return ProgressInfo(bytesDone, bytesTotal, 0.0, true, averageBytesPerSecond, elapsed, sessionBytes);
    }

    // Absolute offset reached in the batch's virtual byte space (earlier runs included).
    std::int64_t BytesDone() const noexcept { return bytesDone_; }
    std::int64_t BytesTotal() const noexcept { return bytesTotal_; }
    // The run's speed at the time of the report; 0 in the final report.
    double BytesPerSecond() const noexcept { return bytesPerSecond_; }
    bool IsFinal() const noexcept { return isFinal_; }
    // Final report only.
    std::optional<double> AverageBytesPerSecond() const noexcept { return averageBytesPerSecond_; }
    std::optional<std::chrono::nanoseconds> Elapsed() const noexcept { return elapsed_; }
    std::optional<std::int64_t> SessionBytes() const noexcept { return sessionBytes_; }

    // BytesDone / BytesTotal × 100; 0 for an empty batch.
    double Percentage() const noexcept {
        if (bytesTotal_ == 0) return 0.0;
        return static_cast<double>(bytesDone_) / static_cast<double>(bytesTotal_) * 100.0;
    }

    // Time left at the current speed; none while the speed is not known (not above 0).
    std::optional<std::chrono::nanoseconds> EstimatedRemaining() const noexcept {
        if (!(bytesPerSecond_ > 0.0)) return std::nullopt;
        const double seconds = static_cast<double>(bytesTotal_ - bytesDone_) / bytesPerSecond_;
        const double nanoseconds = seconds * 1e9;
        constexpr double limit = static_cast<double>(std::chrono::nanoseconds::max().count());
        if (nanoseconds >= limit) return std::chrono::nanoseconds::max();
        if (nanoseconds <= -limit) return std::chrono::nanoseconds::min();
        return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
    }

    friend bool operator==(const ProgressInfo&, const ProgressInfo&) = default;

private:
    ProgressInfo(std::int64_t bytesDone, std::int64_t bytesTotal, double bytesPerSecond, bool isFinal,
                 std::optional<double> averageBytesPerSecond, std::optional<std::chrono::nanoseconds> elapsed,
                 std::optional<std::int64_t> sessionBytes)
        : bytesDone_(bytesDone), bytesTotal_(bytesTotal), bytesPerSecond_(bytesPerSecond), isFinal_(isFinal),
          averageBytesPerSecond_(averageBytesPerSecond), elapsed_(elapsed), sessionBytes_(sessionBytes) {}

    std::int64_t bytesDone_;
    std::int64_t bytesTotal_;
    double bytesPerSecond_;
    bool isFinal_;
    std::optional<double> averageBytesPerSecond_;
    std::optional<std::chrono::nanoseconds> elapsed_;
    std::optional<std::int64_t> sessionBytes_;
};

} // namespace Merrowgate::Transfer
