/*
 * Supplies the error category behind QuicErrc: its name, its message texts and the one instance
 * that all QUIC error codes share.
 */
#include "Quic/QuicErrc.h"

namespace Merrowgate::Quic {

namespace {
class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "quic"; }
    std::string message(int value) const override {
        // There is no default label, so a compiler can warn when a new enumerator lacks a text.
        // Values outside the enum, such as 0, fall through to the unknown text.
        switch (static_cast<QuicErrc>(value)) {
        case QuicErrc::StreamAborted: return "The stream was aborted by the peer.";
        case QuicErrc::ConnectionClosed: return "The connection was closed by the peer.";
        case QuicErrc::OperationAborted: return "The operation was aborted.";
        case QuicErrc::IdleTimeout: return "The connection timed out from inactivity.";
        case QuicErrc::HandshakeTimeout: return "The connection handshake timed out.";
        case QuicErrc::HandshakeCancelled: return "The peer canceled the connection handshake.";
        case QuicErrc::AuthenticationFailed: return "Authentication failed.";
        case QuicErrc::AddressInUse: return "The address is already in use.";
        case QuicErrc::AccessDenied: return "Access to the address is denied.";
        case QuicErrc::TransportError: return "A QUIC transport error occurred.";
        }
        return "Unknown QUIC error.";
    }
};
} // namespace

const std::error_category& QuicCategory() noexcept {
    // Error categories compare by address, so codes match only if they share this object. It is
    // created on first use, and that initialisation is thread-safe.
    static const Category category;
    return category;
}

} // namespace Merrowgate::Quic
