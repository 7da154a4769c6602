#pragma once
// A transfer clock that tests move by hand. Delays complete at once: they record the requested
// time and move the clock forward by it, so a run under a speed limit finishes instantly.
#include <chrono>
#include <mutex>
#include <vector>

#include "Foundation/Cancellation.h"
#include "Transfer/TransferClock.h"

namespace Merrowgate::Testing {

class ManualTransferClock final : public Transfer::ITransferClock {
public:
    std::chrono::nanoseconds Now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, CancellationToken token) override {
        token.ThrowIfCancellationRequested();
        {
            std::lock_guard lock(mutex_);
            delays_.push_back(delay);
            now_ += delay;
        }
        co_return;
    }
    void Advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    std::vector<std::chrono::nanoseconds> Delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::nanoseconds now_{std::chrono::hours(1)};
    std::vector<std::chrono::nanoseconds> delays_;
};

} // namespace Merrowgate::Testing
