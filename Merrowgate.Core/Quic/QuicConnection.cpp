/*
 * Public handle over a shared Detail::Connection. Each asynchronous operation is spawned on the
 * connection's strand and its result comes back to the awaiting coroutine; streams are wrapped
 * together with the connection, which they keep alive. Once Dispose has run, opening and accepting
 * streams throw ObjectDisposedException.
 */
#include "Quic/QuicConnection.h"

#include <boost/asio/co_spawn.hpp>

#include "Quic/Detail/Connection.h"

namespace Merrowgate::Quic {

// The endpoints are read through connection_, not the moved-from parameter, which works because
// connection_ is declared first. The copies can then be returned by reference without visiting the
// strand.
QuicConnection::QuicConnection(std::shared_ptr<Detail::Connection> connection)
    : connection_(std::move(connection)), remote_(connection_->Remote()), local_(connection_->Local()) {}

QuicConnection::~QuicConnection() { Dispose(); }

asio::awaitable<std::shared_ptr<QuicStream>> QuicConnection::OpenStreamAsync(CancellationToken token) {
    token.ThrowIfCancellationRequested();
    if (disposed_) throw ObjectDisposedException("QuicConnection");
    auto state = co_await asio::co_spawn(connection_->GetStrand(), connection_->OpenStreamAsync(token), asio::use_awaitable);
    co_return std::make_shared<QuicStream>(connection_, std::move(state));
}

asio::awaitable<std::shared_ptr<QuicStream>> QuicConnection::AcceptStreamAsync(CancellationToken token) {
    token.ThrowIfCancellationRequested();
    if (disposed_) throw ObjectDisposedException("QuicConnection");
    auto state = co_await asio::co_spawn(connection_->GetStrand(), connection_->AcceptStreamAsync(token), asio::use_awaitable);
    co_return std::make_shared<QuicStream>(connection_, std::move(state));
}

asio::awaitable<void> QuicConnection::CloseAsync(std::uint64_t code, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    // The token is checked only before this point; once spawned, the close is not given it and
    // runs to its end.
    co_await asio::co_spawn(connection_->GetStrand(), connection_->CloseAsync(code), asio::use_awaitable);
}

void QuicConnection::Dispose() {
    if (disposed_) return;
    disposed_ = true;
    // The lambda holds its own reference, so the release can still run after the destructor has
    // returned.
    asio::post(connection_->GetStrand(), [connection = connection_] { connection->Release(); });
}

bool QuicConnection::IsConnected() const noexcept { return connection_->IsConnected(); }

std::optional<std::uint64_t> QuicConnection::PeerCloseCode() const noexcept { return connection_->PeerCloseCode(); }

} // namespace Merrowgate::Quic
