#pragma once
// The dialing side's peer. It turns the answer's candidates into one QUIC connection: one attempt per candidate
// at once, candidate i dialled from reserved local port i, the listening side's certificate pinned by
// thumbprint; the first attempt to complete its handshake wins (one atomic claim), opens the control, file and
// timeout streams (type bytes 1, 2, 3) and hands them to the session. It also dials through the relay after the
// relay latch (role "a").
//
// Attempts that lose the race are cancelled; one that completes after the winner was chosen is closed at once,
// and StopAsync waits (bounded) until every attempt has released its reserved port.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Connection/PeerConnectionSettings.h"
#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/IpEndpoint.h"
#include "Quic/QuicEndpointOptions.h"
#include "Transfer/QuicPeer.h"

namespace Merrowgate::Connection {

class Client : public Transfer::QuicPeer {
public:
    static constexpr const char* FirewallText = "Failed to connect to peer due to strict firewalls or NAT routing.";

    Client(asio::any_io_executor executor, std::shared_ptr<const Quic::SessionCertificate> certificate,
           Transfer::QuicPeerOptions options = {}, PeerConnectionSettings settings = {});
    ~Client() override;

    // Races the candidates (candidate i from local port i) and sets the session up with the winner. Ends when
    // the race is decided: GotConnectedToPeer true (streams up, Connect fired), or false with the firewall text
    // through OnDisconnected. A failure while opening the streams fails the task and leaves the result open.
    asio::awaitable<void> StartAsync(std::vector<IpEndpoint> candidates, std::string expectedServerThumbprint,
                                     std::vector<std::int32_t> localPorts);

    // The relay latch as role "a", then one QUIC connection to the relay with the same pin (relay mismatch
    // line). Failures are recorded in RelayFailureReason ("timeout" or "exception: <type>: <message>") and
    // GotConnectedToPeer false; they do not fail the task.
    asio::awaitable<void> StartRelayAsync(std::string relayHost, std::int32_t relayPort, std::string relayUrlBase,
                                          std::string sessionId, std::string token, std::string expectedThumbprint,
                                          std::int32_t localPort);

    asio::awaitable<void> StopAsync() override;

    // ---- building blocks ----
    // The winning connection, or none when no attempt connected.
    asio::awaitable<std::shared_ptr<Quic::QuicConnection>> RaceConnectionsAsync(std::vector<IpEndpoint> candidates,
                                                                                std::vector<std::int32_t> localPorts,
                                                                                Quic::QuicEndpointOptions options);
    // One attempt; never fails (none on any error).
    asio::awaitable<std::shared_ptr<Quic::QuicConnection>> AttemptSingleConnectionAsync(IpEndpoint remote,
                                                                                        std::int32_t localPort,
                                                                                        Quic::QuicEndpointOptions options,
                                                                                        CancellationToken token);

private:
    struct RaceState;
    asio::awaitable<std::shared_ptr<Quic::QuicConnection>> RaceOnStrandAsync(std::vector<IpEndpoint> candidates,
                                                                             std::vector<std::int32_t> localPorts,
                                                                             Quic::QuicEndpointOptions options);
    // Opens the control, file and timeout streams (type bytes 1, 2, 3) and attaches the session to them.
    asio::awaitable<void> OpenStreamsAsync(std::shared_ptr<Quic::QuicConnection> connection);
    // Logs a failed relay attempt, records its reason (unless one is recorded) and fails GotConnectedToPeer.
    void FailRelay(const std::exception_ptr& error);

    asio::any_io_executor executor_;
    PeerConnectionSettings settings_;
    // On the session's strand:
    std::vector<std::shared_ptr<RaceState>> races_;          // for StopAsync's drain
    std::shared_ptr<Quic::QuicConnection> pendingConnection_; // won but not yet attached to the session
};

} // namespace Merrowgate::Connection
