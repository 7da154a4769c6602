/*
 * Creates a self-signed X.509 certificate with GnuTLS and keeps it beside its private key, DER
 * bytes, thumbprint and TLS credentials. Creation runs in a fixed order: key, certificate fields,
 * signature, export, thumbprint, credentials. Each step builds on what the earlier ones left in
 * Impl, and the first GnuTLS failure throws. The finished object is handed out as const, and its
 * accessors only read Impl.
 */
#include "Quic/SessionCertificate.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gnutls/x509-ext.h>

#include <array>
#include <cctype>
#include <ctime>

#include "Foundation/Errors.h"
#include "Quic/Detail/CertificateAccess.h"

namespace Merrowgate::Quic {

namespace {

constexpr const char* SubjectName = "CN=tallowick-peer";
constexpr const char* ServerAuthOid = "1.3.6.1.5.5.7.3.1";
constexpr const char* ClientAuthOid = "1.3.6.1.5.5.7.3.2";
constexpr const char* KeyUsageOid = "2.5.29.15";
constexpr std::time_t OneDay = 24 * 60 * 60;

// GnuTLS reports failure as a negative value; zero and positive results pass.
void Check(int rv, const char* what) {
    if (rv < 0) throw SecurityException(std::string("Could not create the session certificate: ") + what + ": " + gnutls_strerror(rv));
}

// The high half of each byte comes first and small values keep their zero: 0x05 gives 05, 0xA7
// gives A7.
std::string HexUpper(const unsigned char* data, std::size_t size) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(Digits[data[i] >> 4]);
        text.push_back(Digits[data[i] & 0x0f]);
    }
    return text;
}

} // namespace

struct SessionCertificate::Impl {
    gnutls_x509_crt_t Certificate = nullptr;
    gnutls_x509_privkey_t Key = nullptr;
    gnutls_certificate_credentials_t Credentials = nullptr;
    std::vector<std::byte> Der;
    std::string Thumbprint;

    // Handles start as null and are released only if set, so an exception halfway through creation
    // frees just what was made by then.
    ~Impl() {
        if (Credentials) gnutls_certificate_free_credentials(Credentials);
        if (Certificate) gnutls_x509_crt_deinit(Certificate);
        if (Key) gnutls_x509_privkey_deinit(Key); // clears the key material
    }
};

SessionCertificate::SessionCertificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs the complete Impl.
SessionCertificate::~SessionCertificate() = default;

const std::string& SessionCertificate::Thumbprint() const noexcept { return impl_->Thumbprint; }
const std::vector<std::byte>& SessionCertificate::Der() const noexcept { return impl_->Der; }

std::shared_ptr<const SessionCertificate> SessionCertificate::CreateSelfSignedCertificate() {
    auto impl = std::make_unique<Impl>();

    Check(gnutls_x509_privkey_init(&impl->Key), "key");
    // The macro packs the curve into the bits argument, which selects P-521 itself rather than a
    // key size.
    Check(gnutls_x509_privkey_generate(impl->Key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP521R1), 0),
          "key generation");

    Check(gnutls_x509_crt_init(&impl->Certificate), "certificate");
    gnutls_x509_crt_t crt = impl->Certificate;
    Check(gnutls_x509_crt_set_version(crt, 3), "version");
    std::array<unsigned char, 16> serial{};
    Check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()), "serial");
    // DER integers are signed, so a set top bit would read as negative. A random 0x80 ends as
    // 0x01, 0xFE as 0x7F.
    serial[0] &= 0x7f; // a positive integer
    serial[0] |= 0x01; // without a leading zero byte
    Check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial");
    const char* error = nullptr;
    Check(gnutls_x509_crt_set_dn(crt, SubjectName, &error), "subject");
    Check(gnutls_x509_crt_set_issuer_dn(crt, SubjectName, &error), "issuer");
    Check(gnutls_x509_crt_set_key(crt, impl->Key), "public key");
    const std::time_t now = std::time(nullptr);
    // Starting a day back means a peer whose clock runs up to a day behind still finds the
    // certificate valid.
    Check(gnutls_x509_crt_set_activation_time(crt, now - OneDay), "validity");
    Check(gnutls_x509_crt_set_expiration_time(crt, now + 365 * OneDay), "validity");

    // Key usage (digital signature only) and then extended key usage, neither critical.
    gnutls_datum_t keyUsage{};
    Check(gnutls_x509_ext_export_key_usage(GNUTLS_KEY_DIGITAL_SIGNATURE, &keyUsage), "key usage");
    // The result is held until the buffer is freed; checking it at once would leak the buffer on a
    // throw.
    const int keyUsageResult = gnutls_x509_crt_set_extension_by_oid(crt, KeyUsageOid, keyUsage.data, keyUsage.size, 0);
    gnutls_free(keyUsage.data);
    Check(keyUsageResult, "key usage");
    Check(gnutls_x509_crt_set_key_purpose_oid(crt, ServerAuthOid, 0), "extended key usage");
    Check(gnutls_x509_crt_set_key_purpose_oid(crt, ClientAuthOid, 0), "extended key usage");

    // Signing comes after all the fields, since the signature covers them; passing the certificate
    // as its own issuer makes it self-signed.
    Check(gnutls_x509_crt_sign2(crt, crt, impl->Key, GNUTLS_DIG_SHA256, 0), "signature");

    gnutls_datum_t der{};
    Check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), "export");
    impl->Der.assign(reinterpret_cast<const std::byte*>(der.data), reinterpret_cast<const std::byte*>(der.data) + der.size);
    gnutls_free(der.data);
    impl->Thumbprint = ComputeThumbprint(impl->Der.data(), impl->Der.size());

    Check(gnutls_certificate_allocate_credentials(&impl->Credentials), "credentials");
    Check(gnutls_certificate_set_x509_key(impl->Credentials, &impl->Certificate, 1, impl->Key), "credentials");

    return std::shared_ptr<const SessionCertificate>(new SessionCertificate(std::move(impl)));
}

std::string SessionCertificate::ComputeThumbprint(const void* der, std::size_t size) {
    std::array<unsigned char, 20> digest{};
    Check(gnutls_hash_fast(GNUTLS_DIG_SHA1, der, size, digest.data()), "thumbprint");
    return HexUpper(digest.data(), digest.size());
}

bool SessionCertificate::ThumbprintMatches(const std::string& actual, const std::string& expected) noexcept {
    // Two empty texts would otherwise count as equal; the size check also keeps the index within
    // both strings.
    if (expected.empty() || actual.size() != expected.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(actual[i])) != std::toupper(static_cast<unsigned char>(expected[i])))
            return false;
    }
    return true;
}

namespace Detail {
// The handle stays owned by the certificate and is valid only while that lives.
gnutls_certificate_credentials_t CertificateAccess::Credentials(const SessionCertificate& certificate) noexcept {
    return certificate.impl_->Credentials;
}
} // namespace Detail

} // namespace Merrowgate::Quic
