#pragma once
// The production ports over the core's connection establishment and peer session: the peer factory with
// its QuicPeer sessions (Client and Server), the coordination client (WebSocketSignaling) and the
// offer/answer builder (SignalingUtils).
#include <memory>
#include <string>

#include "Foundation/AsioFwd.h"
#include "Net/NetworkInterfaces.h"
#include "Net/WebSocketClient.h"
#include "Ports/ICoordinationClient.h"
#include "Ports/IOfferAnswerBuilder.h"
#include "Ports/IPeerFactory.h"
#include "Ports/IPeerSession.h"

namespace Merrowgate::Transfer {
class QuicPeer;
}
namespace Merrowgate::Connection {
struct ServerSettings;
}

namespace Merrowgate::Gui {

// Creates Client and Server peers on the core's executor.
class CorePeerFactory final : public IPeerFactory {
public:
    // settings: time-outs and relay options of both sides (by default the core's); tests pass their own.
    explicit CorePeerFactory(asio::any_io_executor executor, std::shared_ptr<const Connection::ServerSettings> settings = nullptr);
    SessionCertificatePtr CreateSelfSignedCertificate() override;
    std::shared_ptr<IPeerSession> CreateServer(SessionCertificatePtr certificate = nullptr) override;
    std::shared_ptr<IPeerSession> CreateClient(SessionCertificatePtr certificate) override;

private:
    asio::any_io_executor executor_;
    std::shared_ptr<const Connection::ServerSettings> settings_;
};

// One QuicPeer (a Client or a Server) behind IPeerSession; its events are re-raised on the port's events.
std::shared_ptr<IPeerSession> WrapPeer(std::shared_ptr<Transfer::QuicPeer> peer, Connection::Role role);

class CoreCoordinationClientFactory final : public ICoordinationClientFactory {
public:
    explicit CoreCoordinationClientFactory(asio::any_io_executor executor, Net::WebSocketOptions options = {});
    std::shared_ptr<ICoordinationClient> Create(std::string serverUrl) override;

private:
    asio::any_io_executor executor_;
    Net::WebSocketOptions options_;
};

class CoreOfferAnswerBuilderFactory final : public IOfferAnswerBuilderFactory {
public:
    // interfaces: the local addresses the offers and answers name (by default the machine's own).
    explicit CoreOfferAnswerBuilderFactory(asio::any_io_executor executor, Net::NetworkInterfaceProvider interfaces = {});
    std::shared_ptr<IOfferAnswerBuilder> Create(std::string stunServer, std::int32_t fixedPort, bool useFixedPort) override;

private:
    asio::any_io_executor executor_;
    Net::NetworkInterfaceProvider interfaces_;
};

} // namespace Merrowgate::Gui
