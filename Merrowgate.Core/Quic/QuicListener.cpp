/*
 * Public face of a listening endpoint: it binds the socket, then hands each operation to the
 * endpoint's strand. Start and Stop only post their work and return before it has run, while
 * accepting and raw sending are awaited. The endpoint is shared, so posted work and connections
 * can outlive this object.
 */
#include "Quic/QuicListener.h"

#include <boost/asio/co_spawn.hpp>

#include "Quic/Detail/Connection.h"
#include "Quic/Detail/Endpoint.h"
#include "Foundation/Errors.h"

namespace Merrowgate::Quic {

std::unique_ptr<QuicListener> QuicListener::Bind(asio::any_io_executor executor, std::uint16_t port) {
    return Bind(std::move(executor), IpEndpoint::AnyV6(port));
}

std::unique_ptr<QuicListener> QuicListener::Bind(asio::any_io_executor executor, const IpEndpoint& local) {
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<QuicListener>(new QuicListener(Detail::Endpoint::Bind(std::move(executor), local)));
}

QuicListener::QuicListener(std::shared_ptr<Detail::Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

QuicListener::~QuicListener() { Stop(); }

IpEndpoint QuicListener::LocalEndpoint() const { return endpoint_->Local(); }

asio::awaitable<void> QuicListener::SendRawAsync(std::span<const std::byte> datagram, IpEndpoint remote, CancellationToken token) {
    // The bytes are copied into a vector that moves to the strand, so the send there does not
    // depend on the caller's span.
    std::vector<std::uint8_t> copy(reinterpret_cast<const std::uint8_t*>(datagram.data()),
                                   reinterpret_cast<const std::uint8_t*>(datagram.data()) + datagram.size());
    co_await asio::co_spawn(endpoint_->GetStrand(), endpoint_->SendRawAsync(std::move(copy), remote, token), asio::use_awaitable);
}

void QuicListener::Start(OptionsCallback optionsCallback) {
    asio::post(endpoint_->GetStrand(), [endpoint = endpoint_, callback = std::move(optionsCallback)]() mutable {
        endpoint->StartListening(std::move(callback));
    });
}

void QuicListener::Start(QuicEndpointOptions options) {
    // The callback ignores the address and returns a fresh copy of the same options for each
    // connection.
    Start([options = std::move(options)](const IpEndpoint&) { return options; });
}

asio::awaitable<std::shared_ptr<QuicConnection>> QuicListener::AcceptAsync(CancellationToken token) {
    token.ThrowIfCancellationRequested();
    auto connection = co_await asio::co_spawn(endpoint_->GetStrand(), endpoint_->AcceptAsync(token), asio::use_awaitable);
    co_return std::make_shared<QuicConnection>(std::move(connection));
}

void QuicListener::Stop() {
    if (!endpoint_) return;
    // Capturing the endpoint rather than this lets the destructor call Stop and finish before the
    // posted work runs.
    asio::post(endpoint_->GetStrand(), [endpoint = endpoint_] { endpoint->StopListening(); });
}

asio::awaitable<bool> QuicListener::WaitUntilClosedAsync(std::chrono::milliseconds limit) {
    if (!endpoint_) co_return true;
    auto endpoint = endpoint_; // the wait keeps the endpoint (and its one-shot) alive
    try {
        co_await endpoint->SocketClosed().WaitAsync(limit);
        co_return true;
    } catch (const TimeoutException&) {
        // Only the time-out becomes false; other exceptions from the wait reach the caller.
        co_return false;
    }
}

} // namespace Merrowgate::Quic
