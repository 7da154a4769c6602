#pragma once
// An established QUIC connection (handshake complete, peer certificate pinned). Operations may be
// called from any thread; they run on the owning endpoint's strand. Releasing the object while the
// connection is open closes it with the options' ConnectionReleasedErrorCode.
#include <cstdint>
#include <memory>
#include <optional>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/IpEndpoint.h"
#include "Quic/QuicStream.h"

namespace Merrowgate::Quic {

namespace Detail {
class Connection;
}

class QuicConnection final {
public:
    explicit QuicConnection(std::shared_ptr<Detail::Connection> connection);
    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    // Opens an outbound bidirectional stream, waiting for stream credit from the peer.
    asio::awaitable<std::shared_ptr<QuicStream>> OpenStreamAsync(CancellationToken token);
    // The next stream opened by the peer, in the order the peer opened them.
    asio::awaitable<std::shared_ptr<QuicStream>> AcceptStreamAsync(CancellationToken token);
    // Closes the connection with the application error code; pending operations fail with
    // OperationAborted. Completes once the close has been sent. No effect when already closed.
    asio::awaitable<void> CloseAsync(std::uint64_t code, CancellationToken token = {});
    // Closes with the options' ConnectionReleasedErrorCode if still open. Idempotent.
    void Dispose();

    bool IsConnected() const noexcept;
    // The application error code with which the peer closed the connection, once it has.
    std::optional<std::uint64_t> PeerCloseCode() const noexcept;
    const IpEndpoint& RemoteEndpoint() const noexcept { return remote_; }
    const IpEndpoint& LocalEndpoint() const noexcept { return local_; }

private:
    std::shared_ptr<Detail::Connection> connection_;
    IpEndpoint remote_;
    IpEndpoint local_;
    bool disposed_ = false;
};

} // namespace Merrowgate::Quic
