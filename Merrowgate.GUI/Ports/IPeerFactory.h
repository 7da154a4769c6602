#pragma once
// Creates the peer sessions of a connection attempt: a listening side (Server) with a new or a given
// certificate, a dialing side (Client) with a given certificate, and new session certificates.
#include <memory>

#include "Ports/IPeerSession.h"

namespace Merrowgate::Gui {

class IPeerFactory {
public:
    virtual ~IPeerFactory() = default;
    virtual SessionCertificatePtr CreateSelfSignedCertificate() = 0;
    // A listening side; with no certificate it creates its own.
    virtual std::shared_ptr<IPeerSession> CreateServer(SessionCertificatePtr certificate = nullptr) = 0;
    virtual std::shared_ptr<IPeerSession> CreateClient(SessionCertificatePtr certificate) = 0;
};

} // namespace Merrowgate::Gui
