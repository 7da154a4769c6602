#pragma once
// Gives the TLS glue the GnuTLS credentials of a session certificate. Only for Quic/*.cpp.
#include <gnutls/gnutls.h>

#include "Quic/SessionCertificate.h"

namespace Merrowgate::Quic::Detail {

struct CertificateAccess {
    // Credentials holding the certificate and its key; shared by every session that presents it.
    static gnutls_certificate_credentials_t Credentials(const SessionCertificate& certificate) noexcept;
};

} // namespace Merrowgate::Quic::Detail
