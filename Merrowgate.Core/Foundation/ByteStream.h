#pragma once
// The asynchronous byte-stream interfaces that the control channel and the batch streams use.
// The QUIC stream implements both; tests can use in-memory pipes.
#include <cstddef>
#include <span>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"

namespace Merrowgate {

class IAsyncReadStream {
public:
    virtual ~IAsyncReadStream() = default;
    // Reads at least one byte and at most buffer.size(); returns 0 at the end of the stream.
    // A stream that fails (aborted, connection lost) throws.
    virtual asio::awaitable<std::size_t> ReadSomeAsync(std::span<std::byte> buffer, CancellationToken token) = 0;
};

class IAsyncWriteStream {
public:
    virtual ~IAsyncWriteStream() = default;
    // Writes all bytes (waiting for flow-control credit); throws when the stream fails.
    virtual asio::awaitable<void> WriteAsync(std::span<const std::byte> data, CancellationToken token) = 0;
};

} // namespace Merrowgate
