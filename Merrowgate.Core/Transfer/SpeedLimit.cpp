/*
 * Works out how long a chunk still owes under the limit, then awaits that pause on the clock
 * passed in. The calculation touches no clock of its own, so the same inputs give the same wait.
 */
#include "Transfer/SpeedLimit.h"

#include <cmath>

namespace Merrowgate::Transfer {

std::chrono::milliseconds SpeedLimitWait(std::int64_t chunkBytes, std::optional<std::int64_t> limit,
                                         std::chrono::nanoseconds spent) noexcept {
    if (!limit || *limit <= 0 || chunkBytes <= 0) return std::chrono::milliseconds::zero();
    // With 65536 bytes at 131072 bytes per second the chunk wants 500 ms; if 120.4 ms were spent,
    // 379.6 ms remain and 379 are waited.
    const double wantedMs = static_cast<double>(chunkBytes) / static_cast<double>(*limit) * 1000.0;
    const double spentMs = std::chrono::duration<double, std::milli>(spent).count();
    if (!(wantedMs > spentMs)) return std::chrono::milliseconds::zero();
    // A chunk is at most a few MiB, so the wait fits easily; clamp all the same.
    const double waitMs = std::trunc(wantedMs - spentMs);
    constexpr double maxMs = 1e12;
    return std::chrono::milliseconds(static_cast<std::int64_t>(waitMs < maxMs ? waitMs : maxMs));
}

asio::awaitable<void> ApplySpeedLimitAsync(ITransferClock& clock, std::int64_t chunkBytes, const SpeedLimit& limit,
                                           const Stopwatch& chunkStopwatch, CancellationToken token) {
    const auto wait = SpeedLimitWait(chunkBytes, limit.Get(), chunkStopwatch.Elapsed());
    if (wait > std::chrono::milliseconds::zero()) co_await clock.DelayAsync(wait, std::move(token));
}

} // namespace Merrowgate::Transfer
