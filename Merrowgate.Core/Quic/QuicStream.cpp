/*
 * Public handle over one stream's state. Reads, writes and the finish check the token and the
 * disposed flag, then run on the connection's strand, where the stream state is handled; Abort and
 * Dispose post their work and do not wait. The handle holds both the connection and the state, so
 * they last as long as it does.
 */
#include "Quic/QuicStream.h"

#include <boost/asio/co_spawn.hpp>

#include "Quic/Detail/Connection.h"

namespace Merrowgate::Quic {

// The id comes from state_, since the parameter has been moved from by then; this relies on state_
// being declared before id_.
QuicStream::QuicStream(std::shared_ptr<Detail::Connection> connection, std::shared_ptr<Detail::StreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)), id_(state_->Id) {}

QuicStream::~QuicStream() { Dispose(); }

asio::awaitable<std::size_t> QuicStream::ReadSomeAsync(std::span<std::byte> buffer, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    if (disposed_) throw ObjectDisposedException("QuicStream");
    // The span is passed on as a view, so the caller must keep the buffer alive until the read
    // completes.
    auto n = co_await asio::co_spawn(connection_->GetStrand(), connection_->ReadAsync(state_, buffer, token), asio::use_awaitable);
    co_return n;
}

asio::awaitable<void> QuicStream::ReadExactlyAsync(std::span<std::byte> buffer, CancellationToken token) {
    // Each pass shrinks the span by what arrived: for 10 bytes, a read of 4 leaves 6 to fill. An
    // empty buffer returns at once, without checking the token or the disposed flag.
    while (!buffer.empty()) {
        const std::size_t n = co_await ReadSomeAsync(buffer, token);
        // A read of 0 bytes into a non-empty buffer means the peer has finished. The bytes stored
        // so far stay in the buffer, but their count is lost.
        if (n == 0) throw EndOfStreamException();
        buffer = buffer.subspan(n);
    }
}

asio::awaitable<std::size_t> QuicStream::ReadFullAsync(std::span<std::byte> buffer, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    if (disposed_) throw ObjectDisposedException("QuicStream");
    // The whole fill is one operation on the strand, unlike ReadExactlyAsync, which goes there
    // once per partial read.
    auto n = co_await asio::co_spawn(connection_->GetStrand(), connection_->ReadFullAsync(state_, buffer, token), asio::use_awaitable);
    co_return n;
}

asio::awaitable<std::vector<StreamBlock>> QuicStream::ReadBlocksAsync(std::size_t max, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    if (disposed_) throw ObjectDisposedException("QuicStream");
    auto blocks = co_await asio::co_spawn(connection_->GetStrand(), connection_->ReadBlocksAsync(state_, max, token), asio::use_awaitable);
    co_return blocks;
}

asio::awaitable<void> QuicStream::WriteOwnedAsync(std::shared_ptr<const std::byte[]> data, std::size_t size,
                                                  CancellationToken token) {
    token.ThrowIfCancellationRequested();
    if (disposed_) throw ObjectDisposedException("QuicStream");
    // Shared ownership travels with the call, so the caller may drop its own reference, but must
    // not change the bytes while the write may still read them.
    co_await asio::co_spawn(connection_->GetStrand(), connection_->WriteOwnedAsync(state_, std::move(data), size, token),
                            asio::use_awaitable);
}

asio::awaitable<void> QuicStream::WriteAsync(std::span<const std::byte> data, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    if (disposed_) throw ObjectDisposedException("QuicStream");
    // Only a view goes to the strand, so the data must stay valid and unchanged until this
    // completes.
    co_await asio::co_spawn(connection_->GetStrand(), connection_->WriteAsync(state_, data, token), asio::use_awaitable);
}

asio::awaitable<void> QuicStream::FinishAsync(CancellationToken token) {
    token.ThrowIfCancellationRequested();
    if (disposed_) throw ObjectDisposedException("QuicStream");
    // The token is not passed on, so cancelling after this point does not interrupt the finish.
    co_await asio::co_spawn(connection_->GetStrand(), connection_->FinishAsync(state_), asio::use_awaitable);
}

void QuicStream::Abort(std::uint64_t code) {
    // The disposed flag is not checked here. An Abort followed by Dispose on one thread reaches
    // the strand in that order, so the abort's code is handled before the release.
    asio::post(connection_->GetStrand(), [connection = connection_, state = state_, code] { connection->AbortStream(state, code); });
}

void QuicStream::Dispose() {
    if (disposed_) return;
    disposed_ = true;
    // The captured references keep connection and state alive until the release has run, even when
    // the destructor made this call.
    asio::post(connection_->GetStrand(), [connection = connection_, state = state_] { connection->ReleaseStream(state); });
}

} // namespace Merrowgate::Quic
