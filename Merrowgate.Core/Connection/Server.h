#pragma once
// The listening side's peer. For a direct connection it punches from its listening port towards every address
// and port of the offer (one-byte 0xFF datagrams, three each), listens with QUIC on that port, sorts each
// accepted candidate connection's incoming streams by their type byte, and promotes the first candidate that
// holds all three streams (under one lock); every other candidate is closed. Through the relay it runs the
// relay latch as role "b" and accepts the one relayed connection.
//
// The offer comes from the other side, so its lists are bounded before punching: unspecified, multicast and
// broadcast addresses and port 0 are dropped, duplicates removed, at most MaxPunchAddresses × MaxPunchPorts
// targets. A handshake with a wrong or missing certificate is logged and does not end the set-up at once: the
// listener keeps accepting, and "Your peer has provided an invalid certificate." is reported only when no
// candidate has won InvalidCertificateGrace later.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Connection/PeerConnectionSettings.h"
#include "Foundation/AsioFwd.h"
#include "Foundation/IpEndpoint.h"
#include "Transfer/QuicPeer.h"

namespace Merrowgate::Quic {
class QuicListener;
}

namespace Merrowgate::Connection {

struct ServerSettings : PeerConnectionSettings {
    // After a handshake with a wrong certificate: how long a right one may still win before the failure is reported.
    std::chrono::milliseconds InvalidCertificateGrace{10'000};
};

class Server : public Transfer::QuicPeer {
public:
    static constexpr const char* InvalidCertificateText = "Your peer has provided an invalid certificate.";

    // One race candidate: an accepted connection and the streams sorted so far.
    struct CandidateState {
        std::shared_ptr<Quic::QuicConnection> Connection;
        std::shared_ptr<Quic::QuicStream> ControlStream;
        std::shared_ptr<Quic::QuicStream> FileStream;
        std::shared_ptr<Quic::QuicStream> TimeoutStream;
    };

    // A new session certificate.
    explicit Server(asio::any_io_executor executor, Transfer::QuicPeerOptions options = {}, ServerSettings settings = {});
    // The given certificate (role swap, relay fallback).
    Server(asio::any_io_executor executor, std::shared_ptr<const Quic::SessionCertificate> certificate,
           Transfer::QuicPeerOptions options = {}, ServerSettings settings = {});
    ~Server() override;

    // Punches, listens on localPort and starts accepting; completes once the listener listens. The outcome comes
    // later through GotConnectedToPeer. A refused port fails with the fixed-port message.
    asio::awaitable<void> StartAsync(std::int32_t localPort, std::string expectedClientThumbprint,
                                     std::vector<IpAddress> clientIps, std::vector<std::int32_t> clientPorts);

    // The relay latch as role "b", then the one relayed connection within the accept window; its first three
    // streams must carry 1, 2, 3. Failures go to RelayFailureReason and GotConnectedToPeer false; only an error
    // before the latch (no free port) fails the task.
    asio::awaitable<void> StartRelayAsync(std::string relayHost, std::int32_t relayPort, std::string relayUrlBase,
                                          std::string sessionId, std::string token, std::int32_t localPort,
                                          std::string expectedThumbprint);

    asio::awaitable<void> StopAsync() override;

    // The punch targets of an offer after the bounds above, address by address.
    static std::vector<IpEndpoint> PunchTargets(const std::vector<IpAddress>& clientIps,
                                                      const std::vector<std::int32_t>& clientPorts,
                                                      const PeerConnectionSettings& settings);

    // ---- observable state (tests) ----
    std::size_t CandidateCount() const;
    bool HasWinner() const noexcept { return winner_.load(std::memory_order_acquire); }
    std::uint16_t ListeningPort() const;

private:
    asio::awaitable<void> AcceptConnection();
    asio::awaitable<void> HandleStreamsAsync(std::int32_t candidateId);
    asio::awaitable<void> TryPromoteCandidateAsync(std::int32_t candidateId, std::shared_ptr<CandidateState> candidate);
    asio::awaitable<void> CleanupCandidateAsync(std::int32_t candidateId, std::shared_ptr<CandidateState> candidate);
    asio::awaitable<void> ReportInvalidCertificateLaterAsync();
    asio::awaitable<std::shared_ptr<Quic::QuicStream>> AcceptTypedStreamAsync(Quic::QuicConnection& connection,
                                                                             std::uint8_t& type, CancellationToken token);
    // Logs a failed relay attempt, records its reason (unless one is recorded) and fails GotConnectedToPeer.
    void FailRelay(const std::exception_ptr& error);
    std::shared_ptr<Quic::QuicListener> BindListener(std::int32_t localPort);

    asio::any_io_executor executor_;
    ServerSettings settings_;

    // listener_, candidates_ and promoted_ are read by StopAsync and the observers from any thread.
    mutable std::mutex mutex_;
    std::shared_ptr<Quic::QuicListener> listener_;
    std::map<std::int32_t, std::shared_ptr<CandidateState>> candidates_;
    std::shared_ptr<CandidateState> promoted_;
    // Set on the session's strand by the first candidate that holds all three streams (a candidate's stream slots
    // are written on the strand too); StopAsync clears it.
    std::atomic<bool> winner_{false};
    std::atomic<std::int32_t> nextCandidateId_{0};
    std::atomic<bool> invalidCertificateSeen_{false};
};

} // namespace Merrowgate::Connection
