/*
 * Lets the GUI drive peers, signaling and offer/answer building through its own interfaces instead
 * of the core classes. Calls go down: each adapter owns or shares one core object and forwards to
 * it, adding little beyond type checks and lifetime care. Events go up: handlers added in Wire
 * raise the adapter's own event of the same meaning. The factories at the end keep the executor
 * and the settings, build the core object, wrap it, and call Wire where there are events before
 * handing the adapter out.
 */
#include "Adapters/CoreConnectionAdapters.h"

#include "Connection/Client.h"
#include "Connection/Server.h"
#include "Connection/SignalingUtils.h"
#include "Connection/WebSocketSignaling.h"
#include "Foundation/Errors.h"
#include "Quic/SessionCertificate.h"
#include "Transfer/QuicPeer.h"

namespace Merrowgate::Gui {

namespace {

// Must be owned by a shared_ptr before Wire runs. In the constructor, or on an object not made
// through a shared_ptr, weak_from_this gives an empty pointer, and every handler would drop its
// event without a sign.
class QuicPeerSession final : public IPeerSession, public std::enable_shared_from_this<QuicPeerSession> {
public:
    QuicPeerSession(std::shared_ptr<Transfer::QuicPeer> peer, Connection::Role role) : peer_(std::move(peer)), role_(role) {}

    // Subscribes to the peer's events; the handlers hold the port weakly.
    void Wire() {
        // The session owns the peer and the peer keeps the handlers, so a strong capture would
        // close a ring (session, peer, handler, session) and neither would ever be freed. The
        // handlers are not removed again; once the session is gone, lock gives null and the event
        // is dropped. Call Wire once per session, since a second call subscribes everything again.
        std::weak_ptr<QuicPeerSession> weak = weak_from_this();
        peer_->Machine().OnTransitioned([weak](const auto& t) {
            // The locked pointer lasts for the whole Raise, so a subscriber that drops the last
            // outside reference to the session cannot destroy it in the middle of its own event.
            if (auto self = weak.lock()) self->OnPeerTransition.Raise(t.Source, t.Destination, t.Trigger);
        });
        peer_->OnDisconnected.Add([weak](const std::string& text) {
            if (auto self = weak.lock()) self->OnDisconnected.Raise(text);
        });
        peer_->OnBatchScanned.Add([weak](const std::string& id, std::int64_t total, const std::vector<std::string>& paths) {
            if (auto self = weak.lock()) self->OnBatchScanned.Raise(id, total, paths);
        });
        peer_->OnBatchAccepted.Add([weak](const std::string& id) {
            if (auto self = weak.lock()) self->OnBatchAccepted.Raise(id);
        });
        peer_->OnTransferRejected.Add([weak](Transfer::FileTransferStatus status) {
            if (auto self = weak.lock()) self->OnTransferRejected.Raise(status);
        });
        peer_->OnBatchOffered.Add([weak](const std::string& id, std::int32_t files, std::int64_t total, const std::string& manifest) {
            if (auto self = weak.lock()) self->OnBatchOffered.Raise(id, files, total, manifest);
        });
        peer_->OnReceiveCompleted.Add([weak](const std::string& path) {
            if (auto self = weak.lock()) self->OnReceiveCompleted.Raise(path);
        });
        // This event and the next carry no arguments; a listener has to read what changed from the
        // session.
        peer_->OnTransferStateChanged.Add([weak] {
            if (auto self = weak.lock()) self->OnTransferStateChanged.Raise();
        });
        peer_->OnTransferInitiationStateChanged.Add([weak] {
            if (auto self = weak.lock()) self->OnTransferInitiationStateChanged.Raise();
        });
    }

    Connection::Role PeerRole() const override { return role_; }
    SessionCertificatePtr Certificate() const override { return peer_->Certificate(); }
    std::string CertificateThumbprint() const override {
        // A peer without a certificate gives an empty string, so callers must test for empty
        // before comparing thumbprints.
        return peer_->Certificate() ? peer_->Certificate()->Thumbprint() : std::string();
    }
    void SuppressCertDispose() override { peer_->SuppressCertDispose(); }
    std::shared_ptr<OneShot<bool>> GotConnectedToPeer() const override { return peer_->GotConnectedToPeer(); }
    std::optional<std::string> RelayFailureReason() const override { return peer_->RelayFailureReason(); }

    // The peer's real type decides whether this is allowed, not the stored role. An asio awaitable
    // starts only when it is awaited, so the exception for a wrong side comes out of the co_await
    // and not out of the call itself.
    asio::awaitable<void> StartListeningAsync(std::int32_t localPort, std::string expectedClientThumbprint,
                                              std::vector<IpAddress> clientIps, std::vector<std::int32_t> clientPorts) override {
        // Besides checking the type, the local pointer lives in the coroutine frame and keeps the
        // server alive until StartAsync is done, even if the session is released meanwhile.
        auto server = std::dynamic_pointer_cast<Connection::Server>(peer_);
        if (!server) throw InvalidOperationException("Only the listening side can listen.");
        co_await server->StartAsync(localPort, std::move(expectedClientThumbprint), std::move(clientIps),
                                    std::move(clientPorts));
    }
    asio::awaitable<void> StartDialingAsync(std::vector<IpEndpoint> candidates, std::string expectedServerThumbprint,
                                            std::vector<std::int32_t> localPorts) override {
        auto client = std::dynamic_pointer_cast<Connection::Client>(peer_);
        if (!client) throw InvalidOperationException("Only the dialing side can dial.");
        co_await client->StartAsync(std::move(candidates), std::move(expectedServerThumbprint), std::move(localPorts));
    }
    // Takes the parameters by value because their strings are moved on into the peer. Only one
    // branch runs, so each field is moved at most once.
    asio::awaitable<void> StartRelayAsync(RelayStartParameters p) override {
        if (auto client = std::dynamic_pointer_cast<Connection::Client>(peer_)) {
            co_await client->StartRelayAsync(std::move(p.RelayHost), p.RelayPort, std::move(p.RelayUrlBase),
                                             std::move(p.SessionId), std::move(p.Token),
                                             std::move(p.ExpectedThumbprint), p.LocalPort);
        } else if (auto server = std::dynamic_pointer_cast<Connection::Server>(peer_)) {
            // Mind the order of the last two arguments: the server takes the local port before the
            // expected thumbprint, the client takes the thumbprint first.
            co_await server->StartRelayAsync(std::move(p.RelayHost), p.RelayPort, std::move(p.RelayUrlBase),
                                             std::move(p.SessionId), std::move(p.Token), p.LocalPort,
                                             std::move(p.ExpectedThumbprint));
        } else {
            // Reached when the peer is neither a Client nor a Server; the parameters are still
            // untouched then.
            throw InvalidOperationException("The peer cannot use the relay.");
        }
    }

    Transfer::PeerState State() const override { return peer_->State(); }
    Transfer::PauseInitiator CurrentPauseInitiator() const override { return peer_->CurrentPauseInitiator(); }
    bool IsSending() const override { return peer_->IsSending(); }
    void SetIsSending(bool value) override { peer_->SetIsSending(value); }
    void SetSendPaths(std::vector<std::string> paths) override { peer_->SetSendPaths(std::move(paths)); }
    void SetUploadLimit(std::optional<std::int64_t> value) override { peer_->UploadLimit.Set(value); }
    void SetDownloadLimit(std::optional<std::int64_t> value) override { peer_->DownloadLimit.Set(value); }
    // Unlike the events, the sink goes to the peer without a weak wrapper, so what it captures,
    // and for how long that must live, is up to the caller.
    void SetProgressReporter(std::function<void(const Transfer::ProgressInfo&)> sink) override {
        peer_->SetProgressReporter(std::move(sink));
    }
    std::optional<std::string> TransferFailureDetail() const override { return peer_->TransferFailureDetail(); }
    std::shared_ptr<OneShot<Transfer::FileTransferStatus>> FileTransferCompleted() const override {
        return peer_->FileTransferCompleted();
    }
    // Returns true when the decision was delivered, not when the offer was accepted: a refusal
    // with Accepted false can return true as well. False means that there was no decision to
    // answer or that TryComplete turned this one down. The pending object is fetched once, so the
    // null check and the completion concern the same offer.
    bool DecideOffer(PeerOfferDecision decision) override {
        auto pending = peer_->OfferDecision();
        // The result is filled by position: folder, offset, accepted. Reordering the fields of
        // OfferDecisionResult means changing this line too.
        return pending && pending->TryComplete(
                              Transfer::OfferDecisionResult{decision.SaveFolder, decision.ResumeOffset, decision.Accepted});
    }
    // Returns at once when no offer is pending; an offer that arrives later is not waited for. The
    // outcome is not passed on, so the caller learns only that the wait is over.
    asio::awaitable<void> WaitOfferDecidedAsync(CancellationToken token) override {
        auto pending = peer_->OfferDecision();
        if (!pending) co_return;
        co_await pending->WaitAsync(std::move(token));
    }

    asio::awaitable<void> StartSending(std::optional<std::string> expectedBatchId) override {
        // The copy in the coroutine frame keeps the peer alive across the await, even if the
        // session is released while the call is running. The session itself must still exist when
        // the coroutine first runs, because peer_ is read only then. The other forwarding
        // coroutines below do the same.
        auto peer = peer_;
        co_await peer->StartSending(std::move(expectedBatchId));
    }
    void CancelScanning() override { peer_->CancelScanning(); }
    asio::awaitable<void> PauseTransfer() override {
        auto peer = peer_;
        co_await peer->PauseTransfer();
    }
    asio::awaitable<void> ResumeTransfer() override {
        auto peer = peer_;
        co_await peer->ResumeTransfer();
    }
    asio::awaitable<void> CancelTransfer(std::optional<std::string> reason) override {
        auto peer = peer_;
        co_await peer->CancelTransfer(std::move(reason));
    }
    asio::awaitable<void> CancelBatchOffer() override {
        auto peer = peer_;
        co_await peer->CancelBatchOffer();
    }
    asio::awaitable<void> LeaveRoomAsync() override {
        auto peer = peer_;
        co_await peer->LeaveRoomAsync();
    }
    asio::awaitable<void> StopAsync() override {
        auto peer = peer_;
        co_await peer->StopAsync();
    }
    // The pointer stays set after this, so later calls still reach the disposed peer.
    void Dispose() override { peer_->Dispose(); }

private:
    std::shared_ptr<Transfer::QuicPeer> peer_;
    // Only reported through PeerRole; the start methods go by the peer's real type, so whoever
    // wraps a peer must pass the matching role.
    Connection::Role role_;
};

// Follows the same pattern as the peer session: made by make_shared, then wired, with a weak
// handler so that the signaling object does not keep its owner alive.
class CoordinationClient final : public ICoordinationClient, public std::enable_shared_from_this<CoordinationClient> {
public:
    explicit CoordinationClient(std::shared_ptr<Connection::WebSocketSignaling> signaling) : signaling_(std::move(signaling)) {}

    void Wire() {
        std::weak_ptr<CoordinationClient> weak = weak_from_this();
        signaling_->OnDisconnected.Add([weak](const std::string& status, const std::string& description) {
            if (auto self = weak.lock()) self->OnDisconnected.Raise(status, description);
        });
    }

    asio::awaitable<std::pair<bool, std::string>> ConnectAsync(Connection::Role role, std::string roomCode) override {
        // Held in the frame for the same reason as the peer above: closing or dropping the client
        // during the await must not destroy the signaling object under the running call.
        auto signaling = signaling_;
        co_return co_await signaling->ConnectAsync(role, std::move(roomCode));
    }
    asio::awaitable<void> SendAsync(std::string data, std::string messageType) override {
        auto signaling = signaling_;
        co_await signaling->SendAsync(std::move(data), std::move(messageType));
    }
    asio::awaitable<void> RequestRelayAsync() override {
        auto signaling = signaling_;
        co_await signaling->RequestRelayAsync();
    }
    asio::awaitable<void> CloseAsync() override {
        auto signaling = signaling_;
        co_await signaling->CloseAsync();
    }
    asio::awaitable<void> DisposeAsync() override {
        auto signaling = signaling_;
        co_await signaling->DisposeAsync();
    }
    // Every socket state other than Open counts as not open, including a connection still being
    // set up or closed.
    bool IsOpen() const override { return signaling_->Socket().State() == Net::WebSocketState::Open; }
    // These accessors return references reached through the signaling object, not shared pointers
    // as the peer session does. The caller must keep this client alive for as long as it waits on
    // one of them.
    OneShot<Connection::RoomInfo>& PendingRoomInfo() override { return signaling_->PendingRoomInfo; }
    OneShot<std::string>& PendingOffer() override { return signaling_->PendingOffer; }
    OneShot<std::string>& PendingAnswer() override { return signaling_->PendingAnswer; }
    OneShot<std::string>& PendingSwapRoles() override { return signaling_->PendingSwapRoles; }
    OneShot<Connection::RelayInfo>& PendingRelayInfo() override { return signaling_->PendingRelayInfo; }

private:
    std::shared_ptr<Connection::WebSocketSignaling> signaling_;
};

// Sole owner of its SignalingUtils and without events, so it needs no Wire step.
class OfferAnswerBuilder final : public IOfferAnswerBuilder {
public:
    explicit OfferAnswerBuilder(std::unique_ptr<Connection::SignalingUtils> utils) : utils_(std::move(utils)) {}

    asio::awaitable<std::string> ConstructOfferAsync(std::string ownThumbprint) override {
        // No copy can be held in the frame here, because utils_ is a unique_ptr. The builder
        // itself must therefore outlive the await; the same holds for ConstructAnswerAsync.
        co_return co_await utils_->ConstructOfferAsync(std::move(ownThumbprint));
    }
    asio::awaitable<std::string> ConstructAnswerAsync(std::string offerJson, std::string ownThumbprint) override {
        co_return co_await utils_->ConstructAnswerAsync(std::move(offerJson), std::move(ownThumbprint));
    }
    void ProcessAnswer(const std::string& answerJson) override { utils_->ProcessAnswer(answerJson); }
    void ReleaseHoldSockets() override { utils_->ReleaseHoldSockets(); }
    void Dispose() override { utils_->Dispose(); }
    // The getters from here on return copies, so a list fetched before a later step does not
    // follow changes made by that step. Fetch it again when needed.
    std::vector<std::int32_t> ReservedPorts() const override { return utils_->ReservedPorts; }
    std::vector<IpEndpoint> Candidates() const override { return utils_->Candidates; }
    std::vector<IpAddress> ClientIps() const override { return utils_->ClientIps; }
    std::vector<std::int32_t> ClientPorts() const override { return utils_->ClientPorts; }
    std::string ClientThumbprint() const override { return utils_->ClientThumbprint; }
    std::string ServerThumbprint() const override { return utils_->ServerThumbprint; }
    std::int32_t LocalPort() const override { return utils_->LocalPort(); }

private:
    std::unique_ptr<Connection::SignalingUtils> utils_;
};

} // namespace

// The peer must not be null, as Wire uses it at once. Wiring comes after make_shared, which
// weak_from_this needs, and before the return, so the caller never holds a session that does not
// forward events.
std::shared_ptr<IPeerSession> WrapPeer(std::shared_ptr<Transfer::QuicPeer> peer, Connection::Role role) {
    auto session = std::make_shared<QuicPeerSession>(std::move(peer), role);
    session->Wire();
    return session;
}

// Null settings are replaced by default ones, which is why the Create methods can dereference
// settings_ without a check.
CorePeerFactory::CorePeerFactory(asio::any_io_executor executor, std::shared_ptr<const Connection::ServerSettings> settings)
    : executor_(std::move(executor)),
      settings_(settings ? std::move(settings) : std::make_shared<const Connection::ServerSettings>()) {}

SessionCertificatePtr CorePeerFactory::CreateSelfSignedCertificate() { return Transfer::QuicPeer::CreateSelfSignedCertificate(); }

std::shared_ptr<IPeerSession> CorePeerFactory::CreateServer(SessionCertificatePtr certificate) {
    // A null certificate selects the constructor that takes none, rather than passing the null on.
    auto server = certificate
                      ? std::make_shared<Connection::Server>(executor_, std::move(certificate), Transfer::QuicPeerOptions{}, *settings_)
                      : std::make_shared<Connection::Server>(executor_, Transfer::QuicPeerOptions{}, *settings_);
    return WrapPeer(std::move(server), Connection::Role::Server);
}

std::shared_ptr<IPeerSession> CorePeerFactory::CreateClient(SessionCertificatePtr certificate) {
    // The client receives the shared settings as PeerConnectionSettings, while the server gets the
    // full ServerSettings. A null certificate is not treated specially here but goes to the client
    // as it is.
    const Connection::PeerConnectionSettings& settings = *settings_;
    return WrapPeer(std::make_shared<Connection::Client>(executor_, std::move(certificate), Transfer::QuicPeerOptions{}, settings),
                    Connection::Role::Client);
}

CoreCoordinationClientFactory::CoreCoordinationClientFactory(asio::any_io_executor executor, Net::WebSocketOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

std::shared_ptr<ICoordinationClient> CoreCoordinationClientFactory::Create(std::string serverUrl) {
    // The executor and options are passed as copies or references to the members, not moved, so
    // one factory can create any number of clients.
    auto client = std::make_shared<CoordinationClient>(Connection::WebSocketSignaling::Create(executor_, std::move(serverUrl), options_));
    client->Wire();
    return client;
}

CoreOfferAnswerBuilderFactory::CoreOfferAnswerBuilderFactory(asio::any_io_executor executor,
                                                             Net::NetworkInterfaceProvider interfaces)
    : executor_(std::move(executor)), interfaces_(std::move(interfaces)) {}

std::shared_ptr<IOfferAnswerBuilder> CoreOfferAnswerBuilderFactory::Create(std::string stunServer, std::int32_t fixedPort,
                                                                           bool useFixedPort) {
    // Each builder gets a new SignalingUtils, so ports and candidates gathered for one negotiation
    // do not mix with those of another.
    return std::make_shared<OfferAnswerBuilder>(
        std::make_unique<Connection::SignalingUtils>(executor_, std::move(stunServer), fixedPort, useFixedPort, interfaces_));
}

} // namespace Merrowgate::Gui
