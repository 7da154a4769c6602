#pragma once
// The self-signed certificate that authenticates one peer session. Both TLS roles present it, and its
// thumbprint travels in the offer or answer so that the other side can pin it. The private key lives
// only in memory. Shared (shared_ptr) so that a role swap or the relay fallback can keep it.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Merrowgate::Quic {

namespace Detail {
struct CertificateAccess;
}

class SessionCertificate {
public:
    // A new P-521 ECDSA key and a certificate for "CN=tallowick-peer", signed with SHA-256, key usage
    // digital signature, extended key usage server and client authentication, valid from now - 1 day
    // to now + 1 year. Key generation takes milliseconds: call it off latency-sensitive strands.
    // Throws SecurityException when the TLS library fails.
    static std::shared_ptr<const SessionCertificate> CreateSelfSignedCertificate();

    ~SessionCertificate();
    SessionCertificate(const SessionCertificate&) = delete;
    SessionCertificate& operator=(const SessionCertificate&) = delete;

    // SHA-1 of the DER encoding as 40 upper-case hexadecimal digits.
    const std::string& Thumbprint() const noexcept;
    // The certificate's DER encoding.
    const std::vector<std::byte>& Der() const noexcept;

    // The thumbprint text of any DER-encoded certificate.
    static std::string ComputeThumbprint(const void* der, std::size_t size);
    // The pin comparison: equal ignoring letter case; an empty expected text never matches.
    static bool ThumbprintMatches(const std::string& actual, const std::string& expected) noexcept;

private:
    friend struct Detail::CertificateAccess;
    struct Impl;
    explicit SessionCertificate(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Merrowgate::Quic
