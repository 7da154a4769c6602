#include "Quic/Detail/Connection.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "Foundation/Log.h"
#include "Quic/Detail/CertificateAccess.h"
#include "Quic/SessionCertificate.h"

namespace Merrowgate::Quic::Detail {

namespace {

// TLS 1.3 only; AES-GCM first (ChaCha20 is far slower in this GnuTLS); the groups that QUIC stacks use.
constexpr const char* TlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

// Nothing may unwind through GnuTLS frames.
int VerifyPeerCb(gnutls_session_t session) {
    try {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        return static_cast<Connection*>(ref->user_data)->VerifyPeerCertificate(session) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    } catch (...) {
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
}

} // namespace

// ---- TLS session and pin ------------------------------------------------------------------------

void Connection::InitTls() {
    if (options_.KeepAliveInterval.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(options_.KeepAliveInterval.count()) * NGTCP2_MILLISECONDS);

    auto check = [](int rv, const char* what) {
        if (rv < 0) throw QuicException(QuicErrc::TransportError, std::string("TLS set-up failed: ") + what + ": " + gnutls_strerror(rv));
    };
    const bool server = role_ == Role::Server;
    check(gnutls_init(&tls_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS), "init");
    check(gnutls_priority_set_direct(tls_, TlsPriority, nullptr), "priority");
    if ((server ? ngtcp2_crypto_gnutls_configure_server_session(tls_) : ngtcp2_crypto_gnutls_configure_client_session(tls_)) != 0)
        throw QuicException(QuicErrc::TransportError, "TLS set-up failed: QUIC configuration");
    gnutls_session_set_ptr(tls_, &connRef_);

    gnutls_certificate_credentials_t credentials = nullptr;
    if (options_.Certificate) {
        credentials = CertificateAccess::Credentials(*options_.Certificate);
    } else {
        check(gnutls_certificate_allocate_credentials(&emptyCredentials_), "credentials");
        credentials = emptyCredentials_;
    }
    check(gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials), "credentials");

    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options_.ApplicationProtocol.data()),
                        static_cast<unsigned>(options_.ApplicationProtocol.size())};
    check(gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0)), "ALPN");

    if (server) {
        // Require the client certificate, and send no list of acceptable CA names: with one, GnuTLS
        // clients withhold a self-signed certificate that no listed CA issued.
        gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
        gnutls_certificate_send_x509_rdn_sequence(tls_, 1);
    } else {
        check(gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, options_.ServerName.data(), options_.ServerName.size()), "server name");
    }
    // The pin replaces chain, trust and host-name checks, which are never run.
    gnutls_session_set_verify_function(tls_, VerifyPeerCb);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
}

bool Connection::VerifyPeerCertificate(gnutls_session_t session) {
    unsigned count = 0;
    const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
    if (certificates == nullptr || count == 0) {
        Log::Debug("[Quic] Peer {Endpoint} presented no certificate", remote_.ToString());
        authenticationRejected_ = true;
        return false;
    }
    std::string actual = SessionCertificate::ComputeThumbprint(certificates[0].data, certificates[0].size);
    if (SessionCertificate::ThumbprintMatches(actual, options_.ExpectedPeerThumbprint)) return true;
    // Reported with the authentication failure; the layer above decides what the user and the log are told.
    Log::Debug("[Quic] Peer {Endpoint} presented a certificate that does not match the pin", remote_.ToString());
    pinMismatch_ = CertificatePin{std::move(actual), options_.ExpectedPeerThumbprint};
    authenticationRejected_ = true;
    return false;
}
} // namespace Merrowgate::Quic::Detail
