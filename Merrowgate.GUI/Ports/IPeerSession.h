#pragma once
// One peer session as the main window uses it: the core's QuicPeer behind a narrow interface, so that the
// view model's flows can be tested with a fake. Events are raised on the peer's own threads (never on the
// UI thread by themselves); the view model re-posts them through its bridge.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Connection/Role.h"
#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Event.h"
#include "Foundation/IpEndpoint.h"
#include "Foundation/OneShot.h"
#include "Transfer/PeerTypes.h"
#include "Transfer/ProgressInfo.h"

namespace Merrowgate::Quic {
class SessionCertificate;
}

namespace Merrowgate::Gui {

using SessionCertificatePtr = std::shared_ptr<const Quic::SessionCertificate>;

struct PeerOfferDecision {
    std::optional<std::string> SaveFolder;
    std::int64_t ResumeOffset = 0;
    bool Accepted = false;
};

// Arguments of a relay start (the dialing side is role "a", the listening side role "b").
struct RelayStartParameters {
    std::string RelayHost;
    std::int32_t RelayPort = 0;
    std::string RelayUrlBase;
    std::string SessionId;
    std::string Token;
    std::string ExpectedThumbprint;
    std::int32_t LocalPort = 0;
};

class IPeerSession {
public:
    virtual ~IPeerSession() = default;

    virtual Connection::Role PeerRole() const = 0;

    // The session certificate, handed on to every later peer of the attempt, and its SHA-1 thumbprint as
    // upper-case hexadecimal text.
    virtual SessionCertificatePtr Certificate() const = 0;
    virtual std::string CertificateThumbprint() const = 0;
    // Keeps the certificate alive when this peer is disposed (the next peer of the attempt uses it).
    virtual void SuppressCertDispose() = 0;

    // Completed with true when the three streams are up, false when the attempt ended without a peer;
    // never completed when nothing happens: every wait is bounded by the caller.
    virtual std::shared_ptr<OneShot<bool>> GotConnectedToPeer() const = 0;
    virtual std::optional<std::string> RelayFailureReason() const = 0;

    // Connection set-up. Listening side (Server): punches and listens on the port. Dialing side (Client):
    // races the candidates from the reserved ports. Either side: through the relay.
    virtual asio::awaitable<void> StartListeningAsync(std::int32_t localPort, std::string expectedClientThumbprint,
                                                      std::vector<IpAddress> clientIps,
                                                      std::vector<std::int32_t> clientPorts) = 0;
    virtual asio::awaitable<void> StartDialingAsync(std::vector<IpEndpoint> candidates,
                                                    std::string expectedServerThumbprint,
                                                    std::vector<std::int32_t> localPorts) = 0;
    virtual asio::awaitable<void> StartRelayAsync(RelayStartParameters parameters) = 0;

    // The peer's own state machine: current state, and every transition (source, destination, trigger),
    // raised on the thread that fired it.
    virtual Transfer::PeerState State() const = 0;
    Event<Transfer::PeerState, Transfer::PeerState, Transfer::PeerTrigger> OnPeerTransition{"OnPeerTransition"};

    // Transfer members.
    virtual Transfer::PauseInitiator CurrentPauseInitiator() const = 0;
    virtual bool IsSending() const = 0;
    virtual void SetIsSending(bool value) = 0;
    virtual void SetSendPaths(std::vector<std::string> paths) = 0;
    virtual void SetUploadLimit(std::optional<std::int64_t> bytesPerSecond) = 0;
    virtual void SetDownloadLimit(std::optional<std::int64_t> bytesPerSecond) = 0;
    virtual void SetProgressReporter(std::function<void(const Transfer::ProgressInfo&)> sink) = 0;
    virtual std::optional<std::string> TransferFailureDetail() const = 0;
    virtual std::shared_ptr<OneShot<Transfer::FileTransferStatus>> FileTransferCompleted() const = 0;
    // Completes the pending incoming offer's decision; false when it was already decided.
    virtual bool DecideOffer(PeerOfferDecision decision) = 0;
    // Ends when the pending incoming offer's decision has been made, by anyone: this side's DecideOffer, or the
    // peer itself (the sender withdrew the offer, the session ended). Throws OperationCanceledException when the
    // token fires first.
    virtual asio::awaitable<void> WaitOfferDecidedAsync(CancellationToken token) = 0;

    // Operations.
    virtual asio::awaitable<void> StartSending(std::optional<std::string> expectedBatchId) = 0;
    virtual void CancelScanning() = 0;
    virtual asio::awaitable<void> PauseTransfer() = 0;
    virtual asio::awaitable<void> ResumeTransfer() = 0;
    virtual asio::awaitable<void> CancelTransfer(std::optional<std::string> reason) = 0;
    virtual asio::awaitable<void> CancelBatchOffer() = 0;
    virtual asio::awaitable<void> LeaveRoomAsync() = 0;
    virtual asio::awaitable<void> StopAsync() = 0;
    // Idempotent; never throws.
    virtual void Dispose() = 0;

    // Events (the core peer's, with the same arguments).
    Event<std::string> OnDisconnected{"OnDisconnected"};
    Event<std::string, std::int64_t, std::vector<std::string>> OnBatchScanned{"OnBatchScanned"};
    Event<std::string> OnBatchAccepted{"OnBatchAccepted"};
    Event<Transfer::FileTransferStatus> OnTransferRejected{"OnTransferRejected"};
    Event<std::string, std::int32_t, std::int64_t, std::string> OnBatchOffered{"OnBatchOffered"};
    Event<std::string> OnReceiveCompleted{"OnReceiveCompleted"};
    Event<> OnTransferStateChanged{"OnTransferStateChanged"};
    Event<> OnTransferInitiationStateChanged{"OnTransferInitiationStateChanged"};
};

} // namespace Merrowgate::Gui
