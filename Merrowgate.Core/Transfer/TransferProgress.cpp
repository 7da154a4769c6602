/*
 * Measures one run and passes its figures to the sink. StartRun sets the baseline, UpdateProgress
 * sends paced reports, StopRun freezes the time for ReportFinalProgress, and EndRun discards the
 * stopwatch, after which both report methods do nothing. The mutex guards the sink alone; the
 * run's figures are read and written without a lock.
 */
#include "Transfer/TransferProgress.h"

#include <utility>

namespace Merrowgate::Transfer {

namespace {
double Seconds(std::chrono::nanoseconds time) {
    return std::chrono::duration<double>(time).count();
}
} // namespace

TransferProgress::TransferProgress(std::shared_ptr<const ITransferClock> clock) : clock_(std::move(clock)) {}

void TransferProgress::SetProgressReporter(ProgressSink sink) {
    std::lock_guard lock(sinkMutex_);
    sink_ = std::move(sink);
}

bool TransferProgress::HasProgressReporter() const {
    std::lock_guard lock(sinkMutex_);
    return static_cast<bool>(sink_);
}

void TransferProgress::StartRun(std::int64_t startOffset) {
    stopwatch_.emplace(Stopwatch::StartNew(clock_));
    runStartOffset_ = startOffset;
    lastProgressReport_ = lastSpeedSample_ = std::chrono::nanoseconds::zero();
    currentSpeed_ = 0.0;
}

void TransferProgress::StopRun() noexcept {
    if (stopwatch_) stopwatch_->Stop();
}

void TransferProgress::EndRun() noexcept {
    stopwatch_.reset();
}

std::optional<std::chrono::nanoseconds> TransferProgress::RunTime() const noexcept {
    if (!stopwatch_) return std::nullopt;
    return stopwatch_->Elapsed();
}

void TransferProgress::UpdateProgress(std::int64_t done, std::int64_t total) {
    if (!stopwatch_) return;
    const auto now = stopwatch_->Elapsed();
    // Also holds back the first report until 50 ms into the run.
    if (now - lastProgressReport_ < ProgressInterval) return;
    lastProgressReport_ = now;
    if (now - lastSpeedSample_ >= SpeedInterval) {
        const double seconds = Seconds(now);
        // Bytes before the start offset don't count: a run resumed at 1,000,000 that stands at
        // 21,000,000 after 10 s shows 2,000,000 bytes per second.
        if (seconds > 0) currentSpeed_ = static_cast<double>(done - runStartOffset_) / seconds;
        lastSpeedSample_ = now;
    }
    Report(ProgressInfo::Running(done, total, currentSpeed_));
}

void TransferProgress::ReportFinalProgress(std::int64_t done, std::int64_t total) {
    if (!stopwatch_ || !HasProgressReporter()) return;
    const auto elapsed = stopwatch_->Elapsed();
    const double seconds = Seconds(elapsed);
    const std::int64_t sessionBytes = done - runStartOffset_;
    const double average = seconds > 0 ? static_cast<double>(sessionBytes) / seconds : 0.0;
    Report(ProgressInfo::Final(done, total, average, elapsed, sessionBytes));
}

void TransferProgress::Report(const ProgressInfo& info) {
    ProgressSink sink;
    {
        std::lock_guard lock(sinkMutex_);
        sink = sink_;
    }
    // Called on a copy with the mutex released, so a sink may itself call SetProgressReporter
    // without deadlock; a sink replaced meanwhile can still get this report.
    if (sink) sink(info);
}

} // namespace Merrowgate::Transfer
