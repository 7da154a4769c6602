#pragma once
// The QUIC and TLS profile of one side of a peer connection. The defaults are the peer protocol's:
// TLS 1.3, ALPN "fileShare", server name "tallowick-peer", idle time-out 60 s, keep-alive 2 s, the
// dialing side's inbound stream limits (100/100), the release codes 10 and 11. Tests shorten the time-outs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Quic/SessionCertificate.h"

namespace Merrowgate::Quic {

struct QuicEndpointOptions {
    // Presented by both roles. A client without one sends no certificate (and is rejected).
    std::shared_ptr<const SessionCertificate> Certificate;
    // The thumbprint that the peer's certificate must have, compared ignoring case. An empty text
    // rejects every peer: there is no "accept anything".
    // A mismatch fails the handshake with AuthenticationFailed carrying both thumbprints (QuicException::PinMismatch).
    std::string ExpectedPeerThumbprint;

    std::string ApplicationProtocol = "fileShare";
    std::string ServerName = "tallowick-peer"; // sent by the dialing side

    std::chrono::milliseconds IdleTimeout{60'000};
    std::chrono::milliseconds KeepAliveInterval{2'000}; // zero: no keep-alive
    std::chrono::milliseconds HandshakeTimeout{10'000};

    // The largest UDP payload this side takes in, announced to the peer (max_udp_payload_size), which
    // then sends nothing larger. Clamped to 1,200..65,527.
    std::uint64_t MaxUdpPayloadSize = 65527;

    std::uint64_t MaxInboundBidirectionalStreams = 100;
    std::uint64_t MaxInboundUnidirectionalStreams = 100;

    // The application error codes this layer sends when it ends something on its own: a stream released
    // while open or whose pending read or write was cancelled, and a connection released without an
    // explicit close or a handshake abandoned. The defaults are the peer protocol's (10 and 11).
    std::uint64_t StreamReleasedErrorCode = 10;
    std::uint64_t ConnectionReleasedErrorCode = 11;

    // The dialing side's profile (inbound limits 100 and 100).
    static QuicEndpointOptions Dialing(std::shared_ptr<const SessionCertificate> certificate, std::string expectedPeerThumbprint) {
        QuicEndpointOptions options;
        options.Certificate = std::move(certificate);
        options.ExpectedPeerThumbprint = std::move(expectedPeerThumbprint);
        return options;
    }
    // The listening side's profile (inbound limits 10 and 10).
    static QuicEndpointOptions Listening(std::shared_ptr<const SessionCertificate> certificate, std::string expectedPeerThumbprint) {
        QuicEndpointOptions options = Dialing(std::move(certificate), std::move(expectedPeerThumbprint));
        options.MaxInboundBidirectionalStreams = 10;
        options.MaxInboundUnidirectionalStreams = 10;
        return options;
    }
};

} // namespace Merrowgate::Quic
