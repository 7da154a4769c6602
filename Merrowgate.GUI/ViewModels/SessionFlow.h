#pragma once
// The session flows of the main window: hosting, joining, leaving, the role swap and relay fallbacks, the
// room-expiry countdown and the session half of the peer wiring (its disconnects).
//
// One ConnectionAttempt per host or join (see ConnectionAttempt.h); the flow keeps the current attempt, the
// current peer and the coordination client. Every flow is a coroutine in the flow's scope. Core work
// (connecting, building offers and answers, starting listeners and races, sending) runs as worker tasks on the
// core's executor and is awaited with the attempt's token. Core events are re-posted to the UI thread through
// the surface's bridge and re-checked there: a step of an attempt that is no longer current (or was cancelled)
// changes nothing. The transfer half of each new peer's wiring is handed to the surface (WireTransfers).
//
// Dispose closes the scope, stops the countdown, cancels the attempt and lets a connected peer say that it
// leaves before it is disposed.
#include <QString>
#include <QVariant>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "ViewModels/MainWindowFlow.h"

namespace Merrowgate::Gui {

class IPeerSession;
class ICoordinationClient;
class IOfferAnswerBuilder;
struct ConnectionAttempt;
enum class SwapOutcome : int;

class SessionFlow final : public MainWindowFlow {
public:
    using MainWindowFlow::MainWindowFlow;
    ~SessionFlow() override;

    // Closes the scope, stops the countdown, and lets the current peer leave, then disposes it.
    void Dispose() override;

    const std::shared_ptr<IPeerSession>& CurrentPeer() const noexcept { return currentPeer_; }
    // Makes the peer the current one without wiring it (the flows wire each peer they make; tests hand one over).
    void HoldPeer(std::shared_ptr<IPeerSession> peer) { currentPeer_ = std::move(peer); }

    asio::awaitable<void> CreateRoom();
    asio::awaitable<void> JoinRoom();
    asio::awaitable<void> CopyRoomCode(QVariant parameter);
    asio::awaitable<void> CopyInvite(QVariant parameter);
    asio::awaitable<void> CancelWaitingForPeer();
    asio::awaitable<void> BackToLobby();

    void StartRoomExpiryTimer(int seconds);
    void StopRoomExpiryTimer();

    // Close descriptions of the coordination server, the countdown text, the accepted room codes.
    static bool IsInvalidRoomCodeReason(const QString& reason);
    static bool IsRoomExpiredReason(const QString& reason);
    static QString FormatCountdown(int seconds);
    static bool IsAcceptableRoomCode(const QString& code);
    // True once the peer's connection has completed with true (never waits).
    static bool IsConnectedToPeer(const std::shared_ptr<IPeerSession>& peer);

private:
    void SetPeerHandlers(const std::shared_ptr<IPeerSession>& peer);
    asio::awaitable<void> CleanupNetworkResourcesAsync();
    void PinLobbyError(const QString& text);
    // Shutdown part of the attempt: cancels it and lets the peer leave, then disposes it.
    void DisposeAttempt();

    asio::any_io_executor CoreExecutor() const;
    bool IsLive(const std::shared_ptr<ConnectionAttempt>& attempt) const;
    asio::awaitable<void> HostFlowAsync(std::shared_ptr<ConnectionAttempt> attempt);
    asio::awaitable<void> JoinFlowAsync(std::shared_ptr<ConnectionAttempt> attempt);
    asio::awaitable<void> RunAttemptAsync(std::shared_ptr<ConnectionAttempt> attempt);
    asio::awaitable<void> FinishAttemptAsync(std::shared_ptr<ConnectionAttempt> attempt, bool cancelled);
    asio::awaitable<void> EnterRoomAsync(std::shared_ptr<ConnectionAttempt> attempt, std::string closingLine);
    asio::awaitable<void> HandleCreatorRoleSwapAsync(std::shared_ptr<ConnectionAttempt> attempt, std::string payload);
    asio::awaitable<SwapOutcome> HostSwapAttemptAsync(std::shared_ptr<ConnectionAttempt> attempt,
                                                      std::shared_ptr<IPeerSession> client);
    asio::awaitable<bool> JoinerRoleSwapAsync(std::shared_ptr<ConnectionAttempt> attempt);
    asio::awaitable<SwapOutcome> JoinerSwapAttemptAsync(std::shared_ptr<ConnectionAttempt> attempt,
                                                        std::shared_ptr<IPeerSession> server);
    asio::awaitable<bool> RelayFallbackAsync(std::shared_ptr<ConnectionAttempt> attempt, bool dialing);
    // One QUIC race of the dialing side within the budget: (connected, timed out).
    asio::awaitable<std::pair<bool, bool>> StartClientWithTimeoutAsync(std::shared_ptr<ConnectionAttempt> attempt,
                                                                       std::shared_ptr<IPeerSession> client,
                                                                       std::shared_ptr<IOfferAnswerBuilder> builder,
                                                                       std::string phase, std::chrono::milliseconds budget);
    asio::awaitable<void> DisposeCurrentPeerForRoleSwapAsync(std::shared_ptr<ConnectionAttempt> attempt);
    void FailWithTroubleshooting(const std::shared_ptr<ConnectionAttempt>& attempt, const std::string& reason);
    // Ends a live attempt with a pinned error: cancelled, code cleared, back to the lobby.
    void FailAttempt(const std::shared_ptr<ConnectionAttempt>& attempt, const QString& text);
    void SubscribeSignalingDisconnect(const std::shared_ptr<ConnectionAttempt>& attempt);
    asio::awaitable<void> OnSignalingDisconnectedAsync(std::shared_ptr<ConnectionAttempt> attempt, QString reason);
    void OnPeerDisconnected(const std::shared_ptr<IPeerSession>& peer, const QString& message);
    asio::awaitable<void> CountdownAsync(int seconds, CancellationToken token);

    std::shared_ptr<ConnectionAttempt> currentAttempt_;
    std::shared_ptr<IPeerSession> currentPeer_;
    std::shared_ptr<ICoordinationClient> currentSignaling_;
    std::shared_ptr<IOfferAnswerBuilder> currentBuilder_;
    std::shared_ptr<CancellationSource> attemptCancellation_;
    std::uint64_t attemptGeneration_ = 0;
    bool lobbyErrorPinned_ = false;
    bool leavingLocally_ = false;
    std::shared_ptr<CancellationSource> roomExpiryCancellation_;
};

} // namespace Merrowgate::Gui
