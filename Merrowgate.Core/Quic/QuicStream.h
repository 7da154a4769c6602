#pragma once
// One bidirectional QUIC stream. Operations may be called from any thread; they run on the owning
// endpoint's strand. Failures throw QuicException (kind, application code, who caused it).
//
// Operations are cancelled through their CancellationToken (an Asio cancellation slot does not reach
// them). Cancelling a pending read or write aborts the stream in both directions with the endpoint
// options' StreamReleasedErrorCode, as does releasing the object while the stream is still open. A
// stream whose writing side was finished (FinishAsync) keeps delivering its bytes after release; only
// its reading side is then aborted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/ByteStream.h"
#include "Foundation/Cancellation.h"

namespace Merrowgate::Quic {

namespace Detail {
class Connection;
struct StreamState;
} // namespace Detail

// Received bytes handed over without a copy: a range of one of the stream's own buffers. Data points at
// the first byte and keeps the buffer alive; the buffer goes back to the stream's pool when the last such
// reference is let go (on any thread, also after the stream and its connection are gone).
struct StreamBlock {
    std::shared_ptr<const std::byte[]> Data;
    std::size_t Size = 0;
};

class QuicStream final : public IAsyncReadStream, public IAsyncWriteStream {
public:
    QuicStream(std::shared_ptr<Detail::Connection> connection, std::shared_ptr<Detail::StreamState> state);
    ~QuicStream() override;
    QuicStream(const QuicStream&) = delete;
    QuicStream& operator=(const QuicStream&) = delete;

    std::int64_t Id() const noexcept { return id_; }

    // Reads at least one byte and at most buffer.size(); 0 at the end of the stream.
    asio::awaitable<std::size_t> ReadSomeAsync(std::span<std::byte> buffer, CancellationToken token) override;
    // Fills the whole buffer; throws EndOfStreamException when the stream ends first.
    asio::awaitable<void> ReadExactlyAsync(std::span<std::byte> buffer, CancellationToken token);
    // Reads until the buffer is full or the stream ends, on the stream's strand in one go (no thread
    // hop per piece that arrives); returns the bytes read, fewer than buffer.size() only at the end.
    asio::awaitable<std::size_t> ReadFullAsync(std::span<std::byte> buffer, CancellationToken token);
    // As ReadFullAsync for up to `max` bytes, but hands over the stream's own buffers instead of copying
    // out of them: the blocks in stream order, fewer than `max` bytes in all only at the end (none there).
    // The bytes stay as they are until the caller lets go of the blocks.
    asio::awaitable<std::vector<StreamBlock>> ReadBlocksAsync(std::size_t max, CancellationToken token);
    // Queues all bytes, waiting while the send buffer is full. A zero-length write sends nothing and
    // succeeds only while the stream's writing side and the connection are usable (a liveness probe).
    asio::awaitable<void> WriteAsync(std::span<const std::byte> data, CancellationToken token) override;
    // Queues the first `size` bytes of `data` without copying them: the stream keeps the buffer until the
    // peer has acknowledged them or the stream or its connection has ended, then lets go of it. The caller
    // must not change the bytes meanwhile. Waits while the send buffer is full; otherwise as WriteAsync.
    asio::awaitable<void> WriteOwnedAsync(std::shared_ptr<const std::byte[]> data, std::size_t size, CancellationToken token);
    // Ends the writing side (FIN) after the queued bytes.
    asio::awaitable<void> FinishAsync(CancellationToken token);
    // Aborts both directions with the application error code: pending and later operations on both
    // sides fail (here with OperationAborted, at the peer with the code). No effect on a closed stream.
    void Abort(std::uint64_t code);
    // Releases the stream: aborts what is still open with StreamReleasedErrorCode (see above). Idempotent.
    void Dispose();

private:
    std::shared_ptr<Detail::Connection> connection_;
    std::shared_ptr<Detail::StreamState> state_;
    std::int64_t id_;
    bool disposed_ = false;
};

} // namespace Merrowgate::Quic
