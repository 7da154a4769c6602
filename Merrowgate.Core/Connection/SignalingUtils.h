#pragma once
// Builds the offer (dialing side) and the answer (listening side) of the direct-connection handshake: finds the
// usable local addresses, reserves local UDP ports, learns each reserved port's public endpoint from the STUN
// server, and keeps every reserved port bound by a hold socket until the QUIC endpoint is about to take it over.
//
// One instance serves one connection attempt and one role, one call at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/IpEndpoint.h"
#include "Net/NetworkInterfaces.h"
#include "Net/StunClient.h"

namespace Merrowgate::Net {
class UdpSocket;
}

namespace Merrowgate::Connection {

struct StunServerAddress {
    std::string Host;
    int Port = 19302;
};

class SignalingUtils {
public:
    static constexpr int DefaultStunPort = 19302;
    static constexpr int MinimumOfferReservations = 25;

    // interfaces: where the local addresses come from (the machine's own by default; tests inject a list).
    SignalingUtils(asio::any_io_executor executor, std::string stunServer, std::int32_t fixedPort, bool useFixedPort,
                   Net::NetworkInterfaceProvider interfaces = {}, Net::StunSettings stunSettings = {});
    ~SignalingUtils();
    SignalingUtils(const SignalingUtils&) = delete;
    SignalingUtils& operator=(const SignalingUtils&) = delete;

    std::string StunServer;
    std::int32_t FixedPort = 0;
    bool UseFixedPort = false;

    std::vector<std::int32_t> ReservedPorts;   // one per offer reservation, in start order
    std::vector<IpAddress> ClientIps;     // the offer's addresses (listening side)
    std::vector<std::int32_t> ClientPorts;     // the offer's ports (listening side)
    std::string ClientThumbprint;
    std::string ServerThumbprint;
    std::vector<IpEndpoint> Candidates;   // the answer's endpoints (dialing side)
    std::int32_t LocalPort() const noexcept { return localPort_; }
    std::size_t HoldSocketCount() const noexcept { return holdSockets_.size(); }

    // Returns the offer's JSON text. portCount > 0 sets the number of reservations; otherwise
    // max(25, number of local addresses). Throws InvalidOperationException with the fixed-port message when a
    // bind is refused; then no hold socket of this offer is kept.
    asio::awaitable<std::string> ConstructOfferAsync(std::string ownThumbprint, int portCount = 0, CancellationToken token = {});

    // Reads the offer, reserves the listening port (the fixed port when enabled) and returns the answer's JSON text.
    asio::awaitable<std::string> ConstructAnswerAsync(std::string offerJson, std::string ownThumbprint, CancellationToken token = {});

    // Reads the answer: ServerThumbprint and the candidates that are IP endpoints.
    void ProcessAnswer(const std::string& answerJson);

    // Closes every hold socket so that the QUIC endpoint can bind the ports. Repeatable.
    void ReleaseHoldSockets() noexcept;
    void Dispose() noexcept { ReleaseHoldSockets(); }

    // ---- building blocks ----
    std::vector<IpAddress> GetLocalIps() const;
    static bool IsApipaOrLinkLocal(const IpAddress& address);
    // True for interface names of virtual adapters (containers, bridges, hypervisors).
    static bool IsVirtualInterface(const Net::NetworkInterfaceInfo& info);
    // "host[:port]": the port after the first ':' when it is a decimal number, else 19302; further pieces ignored.
    static StunServerAddress ParseStunServer(const std::string& setting);
    // The fixed-port message for a refused bind.
    static std::string FixedPortMessage(int port);

    struct Reservation {
        std::int32_t Port = 0;
        std::optional<IpEndpoint> PublicEndpoint;
        std::unique_ptr<Net::UdpSocket> HoldSocket;
    };
    // Binds one socket to the port (0: any) and keeps it for the whole reservation; the STUN query goes out
    // from it. Throws InvalidOperationException with the fixed-port message for address-in-use or access-denied.
    asio::awaitable<Reservation> ReservePortAndStunAsync(int port, CancellationToken token = {});
    // The public endpoint the STUN server sees for the socket, or nothing. Never throws (except cancellation).
    asio::awaitable<std::optional<IpEndpoint>> GetStunEndpointAsync(Net::UdpSocket& socket, CancellationToken token = {});

private:
    asio::any_io_executor executor_;
    Net::NetworkInterfaceProvider interfaces_;
    Net::StunSettings stunSettings_;
    std::int32_t localPort_ = 0;
    std::vector<std::unique_ptr<Net::UdpSocket>> holdSockets_;
};

} // namespace Merrowgate::Connection
