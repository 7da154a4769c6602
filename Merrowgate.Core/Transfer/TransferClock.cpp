/*
 * Supplies the steady system clock with its cancellable timer delay, and a stopwatch that adds up
 * running spans on whichever clock it was given. The stopwatch reads time only through that clock,
 * so a hand-moved clock drives it too.
 */
#include "Transfer/TransferClock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/AsioCancellation.h"

namespace Merrowgate::Transfer {

namespace {

class SystemClock final : public ITransferClock {
public:
    std::chrono::nanoseconds Now() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    }
    asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, CancellationToken token) override {
        // The qualifier selects the free function; without it the name would find this method and
        // recurse.
        return Transfer::DelayAsync(delay, std::move(token));
    }
};

} // namespace

std::shared_ptr<ITransferClock> SystemTransferClock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, CancellationToken token) {
    // Checked before the zero-delay return, so a cancelled token throws even when there is nothing
    // to wait for.
    token.ThrowIfCancellationRequested();
    if (delay <= std::chrono::nanoseconds::zero()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await WithCancellation(timer.async_wait(asio::use_awaitable), token);
    // A cancellation that raced with the expiry still ends the wait as cancelled.
    token.ThrowIfCancellationRequested();
}

Stopwatch::Stopwatch(std::shared_ptr<const ITransferClock> clock) : clock_(std::move(clock)) {}

Stopwatch Stopwatch::StartNew(std::shared_ptr<const ITransferClock> clock) {
    Stopwatch stopwatch(std::move(clock));
    stopwatch.Start();
    return stopwatch;
}

void Stopwatch::Start() noexcept {
    // A second start keeps the first start time, so the running span is not cut short.
    if (running_) return;
    startedAt_ = clock_->Now();
    running_ = true;
}

void Stopwatch::Stop() noexcept {
    if (!running_) return;
    accumulated_ += clock_->Now() - startedAt_;
    running_ = false;
}

void Stopwatch::Restart() noexcept {
    accumulated_ = std::chrono::nanoseconds::zero();
    startedAt_ = clock_->Now();
    running_ = true;
}

std::chrono::nanoseconds Stopwatch::Elapsed() const noexcept {
    // After a stopped span of 3 s and 2 s into the next, this gives 5 s without stopping the
    // watch.
    return running_ ? accumulated_ + (clock_->Now() - startedAt_) : accumulated_;
}

} // namespace Merrowgate::Transfer
