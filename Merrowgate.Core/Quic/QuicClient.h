#pragma once
// The dialing side: one connection from a chosen local UDP endpoint to one remote endpoint.
#include <memory>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/IpEndpoint.h"
#include "Quic/QuicConnection.h"
#include "Quic/QuicEndpointOptions.h"

namespace Merrowgate::Quic {

class QuicClient {
public:
    // Binds localEndpoint (use the unspecified address of the remote's family and the chosen port),
    // runs the handshake with the options' pin and completes once the handshake is confirmed, that
    // is once the listening side has accepted this side's certificate. A cancelled attempt abandons
    // its handshake, which the listening side reports as HandshakeCancelled.
    // Throws QuicException (AuthenticationFailed, HandshakeTimeout, AddressInUse, AccessDenied, …)
    // or OperationCanceledException.
    static asio::awaitable<std::shared_ptr<QuicConnection>> ConnectAsync(asio::any_io_executor executor,
                                                                         IpEndpoint localEndpoint,
                                                                         IpEndpoint remoteEndpoint,
                                                                         QuicEndpointOptions options,
                                                                         CancellationToken token);
};

} // namespace Merrowgate::Quic
