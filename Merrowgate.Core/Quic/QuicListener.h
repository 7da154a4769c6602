#pragma once
// The listening side: one UDP port, dual stack ([::]:port also takes IPv4 peers as IPv4-mapped
// addresses), many connections routed by connection ID. The socket can send raw datagrams before and
// while listening (hole punching from the listening port).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/IpEndpoint.h"
#include "Quic/QuicConnection.h"
#include "Quic/QuicEndpointOptions.h"

namespace Merrowgate::Quic {

namespace Detail {
class Endpoint;
}

class QuicListener final {
public:
    // Options for one incoming connection, chosen from the peer's address.
    using OptionsCallback = std::function<QuicEndpointOptions(const IpEndpoint& remote)>;

    // Binds the socket to [::]:port (port 0: any free port). Throws QuicException with AddressInUse
    // or AccessDenied when the system refuses the port.
    static std::unique_ptr<QuicListener> Bind(asio::any_io_executor executor, std::uint16_t port);
    // Binds to the given local endpoint (an IPv6 address is dual stack).
    static std::unique_ptr<QuicListener> Bind(asio::any_io_executor executor, const IpEndpoint& local);

    ~QuicListener(); // Stop()
    QuicListener(const QuicListener&) = delete;
    QuicListener& operator=(const QuicListener&) = delete;

    IpEndpoint LocalEndpoint() const;

    // Sends one datagram from the listening port. Send errors are reported (the caller may ignore them).
    asio::awaitable<void> SendRawAsync(std::span<const std::byte> datagram, IpEndpoint remote, CancellationToken token);

    // Starts accepting connections; the callback is asked for each new connection's options.
    void Start(OptionsCallback optionsCallback);
    void Start(QuicEndpointOptions options);

    // The next connection whose handshake (pin included) has completed. A handshake that failed
    // authentication throws QuicException AuthenticationFailed; one that the dialing side abandoned
    // throws HandshakeCancelled; the listener goes on accepting after either. After Stop() it throws
    // OperationAborted.
    asio::awaitable<std::shared_ptr<QuicConnection>> AcceptAsync(CancellationToken token);

    // Stops accepting. Connections already handed out stay open; the port is released when the last
    // of them has closed. Idempotent.
    void Stop();
    // Waits until the port is released (the last connection handed out has closed), at most `limit`.
    // Returns false when the limit passed first. Call after Stop().
    asio::awaitable<bool> WaitUntilClosedAsync(std::chrono::milliseconds limit);

private:
    explicit QuicListener(std::shared_ptr<Detail::Endpoint> endpoint);
    std::shared_ptr<Detail::Endpoint> endpoint_;
};

} // namespace Merrowgate::Quic
