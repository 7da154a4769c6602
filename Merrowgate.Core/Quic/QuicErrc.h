#pragma once
// The QUIC layer's failure kinds as an error_code category, and the exception that carries them.
// Callers compare kinds and application error codes; they never read the message text. The layer gives
// application error codes no meaning: the protocol above reads them.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "Foundation/Errors.h"

namespace Merrowgate::Quic {

enum class QuicErrc {
    StreamAborted = 1,    // the peer aborted the stream (with the application error code it gave)
    ConnectionClosed,     // the peer closed the connection (with the application error code it gave)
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
