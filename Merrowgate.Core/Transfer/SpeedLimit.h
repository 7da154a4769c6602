#pragma once
// The per-chunk speed limit of batch runs. A limit is bytes per second; none, 0 or a negative value
// means unlimited. The UI changes it at any time; a run reads it once per chunk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Transfer/TransferClock.h"

namespace Merrowgate::Transfer {

// A limit value that one thread writes and another reads without a lock.
class SpeedLimit {
public:
    SpeedLimit() = default;
    explicit SpeedLimit(std::optional<std::int64_t> bytesPerSecond) { Set(bytesPerSecond); }
    void Set(std::optional<std::int64_t> bytesPerSecond) noexcept {
        value_.store(bytesPerSecond.value_or(None), std::memory_order_relaxed);
    }
    std::optional<std::int64_t> Get() const noexcept {
        const auto value = value_.load(std::memory_order_relaxed);
        if (value == None) return std::nullopt;
        return value;
    }

private:
    static constexpr std::int64_t None = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> value_{None};
};

// The wait owed after a chunk of chunkBytes that took `spent` to handle: the chunk's wanted time at
// the limit minus the time spent, truncated to whole milliseconds; zero when unlimited or when the
// chunk was already slow enough (time lost is not made up later).
std::chrono::milliseconds SpeedLimitWait(std::int64_t chunkBytes, std::optional<std::int64_t> limit,
                                         std::chrono::nanoseconds spent) noexcept;

// The step after every chunk: reads the limit now, measures the chunk on its stopwatch (started
// before the chunk's read) and waits what is owed on the clock's timer. Cancellation of the token
// ends the wait with OperationCanceledException.
asio::awaitable<void> ApplySpeedLimitAsync(ITransferClock& clock, std::int64_t chunkBytes, const SpeedLimit& limit,
                                           const Stopwatch& chunkStopwatch, CancellationToken token);

} // namespace Merrowgate::Transfer
