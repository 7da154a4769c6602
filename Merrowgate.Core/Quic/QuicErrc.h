#pragma once
// The QUIC layer's failure kinds as an error_code category, and the exception that carries them.
// Callers compare kinds and application error codes; they never read the message text.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "Foundation/Errors.h"

namespace Merrowgate::Quic {

// Application error codes of the peer protocol.
namespace AppErrorCodes {
inline constexpr std::uint64_t StreamReleased = 10;     // a stream released while open, a cancelled pending operation
inline constexpr std::uint64_t ConnectionReleased = 11; // a connection released without an explicit close
inline constexpr std::uint64_t Paused = 16;
inline constexpr std::uint64_t Cancelled = 17;
inline constexpr std::uint64_t LeaveRoomStream = 18;    // streams aborted because a side leaves the room
inline constexpr std::uint64_t LeaveRoomConnection = 4608; // connection closed because a side leaves the room
} // namespace AppErrorCodes

enum class QuicErrc {
    PeerLeft = 1,         // the peer aborted the stream with 18 or closed the connection with 4608
    StreamAborted,        // the peer aborted the stream with another application code
    ConnectionClosed,     // the peer closed the connection with another application code
    OperationAborted,     // this side aborted the stream, or closed or released the connection (teardown)
    IdleTimeout,          // no packet from the peer within the idle time-out
    HandshakeTimeout,     // the handshake did not complete in time
    HandshakeCancelled,   // the other side abandoned the handshake (a losing race attempt)
    AuthenticationFailed, // certificate pin, missing client certificate, ALPN or another TLS failure
    AddressInUse,         // the local UDP port is taken
    AccessDenied,         // the system refused the local UDP port
    TransportError,       // any other transport failure (protocol violation, unreachable peer, socket error)
};

const std::error_category& QuicCategory() noexcept;
inline std::error_code make_error_code(QuicErrc e) noexcept { return {static_cast<int>(e), QuicCategory()}; }

// The thumbprints of a rejected peer certificate: the one it presented and the one this side expected.
struct CertificatePin {
    std::string Actual;
    std::string Expected;
};

// A failure of the QUIC transport. Code() is make_error_code(Kind()).
class QuicException : public IoException {
public:
    QuicException(QuicErrc kind, std::string message, std::optional<std::uint64_t> applicationErrorCode = std::nullopt,
                  bool byPeer = false, std::optional<CertificatePin> pinMismatch = std::nullopt)
        : IoException(std::move(message), make_error_code(kind)), kind_(kind), appCode_(applicationErrorCode),
          byPeer_(byPeer), pinMismatch_(std::move(pinMismatch)) {}

    QuicErrc Kind() const noexcept { return kind_; }
    // The application error code of an abort or close, when there is one.
    std::optional<std::uint64_t> ApplicationErrorCode() const noexcept { return appCode_; }
    // True when the other side caused the failure (its abort, close, alert or abandoned handshake).
    bool ByPeer() const noexcept { return byPeer_; }
    // The peer left the room: it aborted with 18 or closed with 4608.
    bool IsRoomExit() const noexcept { return kind_ == QuicErrc::PeerLeft; }
    // AuthenticationFailed on the side that rejected the peer's certificate because its thumbprint differs from
    // the pinned one: both thumbprints. None for every other failure (also on the rejected side).
    const std::optional<CertificatePin>& PinMismatch() const noexcept { return pinMismatch_; }

private:
    QuicErrc kind_;
    std::optional<std::uint64_t> appCode_;
    bool byPeer_;
    std::optional<CertificatePin> pinMismatch_;
};

// The peer ended its side of a stream before the bytes that ReadExactlyAsync needed arrived.
class EndOfStreamException : public IoException {
public:
    EndOfStreamException() : IoException("Unexpected end of stream.") {}
};

} // namespace Merrowgate::Quic

template <>
struct std::is_error_code_enum<Merrowgate::Quic::QuicErrc> : std::true_type {};
