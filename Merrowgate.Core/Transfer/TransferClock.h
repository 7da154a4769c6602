#pragma once
// Monotonic time and awaitable delays for batch runs and the session store. Production code uses the
// system clock and Asio timers; tests inject a clock they move by hand.
#include <chrono>
#include <memory>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"

namespace Merrowgate::Transfer {

class ITransferClock {
public:
    virtual ~ITransferClock() = default;
    // Monotonic time since an arbitrary epoch.
    virtual std::chrono::nanoseconds Now() const = 0;
    // Completes after the delay, on the caller's executor, without blocking a thread. A cancelled
    // token ends the wait at once with OperationCanceledException.
    virtual asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, CancellationToken token) = 0;
};

// steady_clock and a steady_timer on the caller's executor.
std::shared_ptr<ITransferClock> SystemTransferClock();

// The timer-based delay behind SystemTransferClock.
asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, CancellationToken token);

// Measures elapsed time on a clock, like a stopwatch: Start, Stop, Restart, Elapsed.
class Stopwatch {
public:
    explicit Stopwatch(std::shared_ptr<const ITransferClock> clock);
    static Stopwatch StartNew(std::shared_ptr<const ITransferClock> clock);

    void Start() noexcept;
    void Stop() noexcept;
    void Restart() noexcept;
    bool IsRunning() const noexcept { return running_; }
    std::chrono::nanoseconds Elapsed() const noexcept;

private:
    std::shared_ptr<const ITransferClock> clock_;
    std::chrono::nanoseconds accumulated_{0};
    std::chrono::nanoseconds startedAt_{0};
    bool running_ = false;
};

} // namespace Merrowgate::Transfer
