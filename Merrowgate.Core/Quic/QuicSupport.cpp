/*
 * Asks the linked ngtcp2 and GnuTLS libraries for their versions and reports the first one that
 * falls short as the problem.
 */
#include "Quic/QuicSupport.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

namespace Merrowgate::Quic {

QuicSupportInfo CheckQuicSupport() {
    QuicSupportInfo info;
    const ngtcp2_info* quic = ngtcp2_version(0);
    // Null when the GnuTLS in use is older than 3.7.0.
    const char* tls = gnutls_check_version("3.7.0");
    if (quic && quic->version_str) info.QuicVersion = quic->version_str;
    if (tls) info.TlsVersion = tls;
    if (!quic) info.Problem = "ngtcp2 is unavailable";
    else if (!tls) info.Problem = "GnuTLS 3.7 or later is required";
    info.Available = info.Problem.empty();
    return info;
}

} // namespace Merrowgate::Quic
