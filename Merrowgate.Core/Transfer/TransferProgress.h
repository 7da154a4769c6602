#pragma once
// Progress of one batch run: paced reports while bytes flow and one final report with the run's
// figures. Owned by the peer session; one run at a time per direction.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Transfer/ProgressInfo.h"
#include "Transfer/TransferClock.h"

namespace Merrowgate::Transfer {

// Receives reports on the run's thread; it must hand them on and return at once.
using ProgressSink = std::function<void(const ProgressInfo&)>;

class TransferProgress {
public:
    static constexpr std::chrono::milliseconds ProgressInterval{50};
    static constexpr std::chrono::seconds SpeedInterval{10};

    explicit TransferProgress(std::shared_ptr<const ITransferClock> clock = SystemTransferClock());

    // May be set or cleared at any time from any thread.
    void SetProgressReporter(ProgressSink sink);
    bool HasProgressReporter() const;

    // Starts measuring a run that begins at the given virtual offset.
    void StartRun(std::int64_t startOffset);
    // Stops the run's stopwatch; the final report then uses the stopped time.
    void StopRun() noexcept;
    // Forgets the run (between batches no stopwatch exists and nothing is reported).
    void EndRun() noexcept;
    bool HasRun() const noexcept { return stopwatch_.has_value(); }

    // After every chunk: reports at most once per ProgressInterval. The speed is the average since
    // the run started, refreshed every SpeedInterval, and 0 before the first refresh.
    void UpdateProgress(std::int64_t done, std::int64_t total);
    // Once after the run's loop, with the stopwatch stopped; not paced.
    void ReportFinalProgress(std::int64_t done, std::int64_t total);

    std::int64_t RunStartOffset() const noexcept { return runStartOffset_; }
    double CurrentSpeed() const noexcept { return currentSpeed_; }
    std::optional<std::chrono::nanoseconds> RunTime() const noexcept;

private:
    void Report(const ProgressInfo& info);

    std::shared_ptr<const ITransferClock> clock_;
    mutable std::mutex sinkMutex_;
    ProgressSink sink_;

    std::optional<Stopwatch> stopwatch_;
    std::int64_t runStartOffset_ = 0;
    double currentSpeed_ = 0.0;
    std::chrono::nanoseconds lastProgressReport_{0};
    std::chrono::nanoseconds lastSpeedSample_{0};
};

} // namespace Merrowgate::Transfer
