#pragma once
// The start-up self-check of the QUIC layer: are the QUIC and TLS libraries present in versions this layer works with?
#include <string>

namespace Merrowgate::Quic {

struct QuicSupportInfo {
    bool Available = false;
    std::string QuicVersion; // the ngtcp2 version, e.g. "0.12.1"; empty when unavailable
    std::string TlsVersion;  // the GnuTLS version, e.g. "3.7.9"; empty when too old or unavailable
    std::string Problem;     // why it is unavailable; empty when available
};

QuicSupportInfo CheckQuicSupport();

} // namespace Merrowgate::Quic
