// Hosting, joining, leaving, the role swap and relay fallbacks, and the peer wiring of the main view model.
//
// STUB FILE: the command getters and the shape of each flow stand here; the flows themselves are built by
// the hosting/joining work. Keep every flow a coroutine on ui_ and every core event re-posted via bridge_.
#include "ViewModels/MainWindowViewModel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Ports/ICoordinationClient.h"
#include "Ports/IOfferAnswerBuilder.h"
#include "Ports/IPeerSession.h"

namespace Merrowgate::Gui {

namespace {
asio::awaitable<void> LeaveThenDisposeAsync(std::shared_ptr<IPeerSession> peer) {
    try {
        co_await peer->LeaveRoomAsync();
    } catch (...) {
        Log::Debug(std::current_exception(), "[UI] Leaving the room at shutdown failed");
    }
    peer->Dispose();
}
} // namespace

Command* MainWindowViewModel::CreateRoomCommand() {
    if (!createRoomCommand_)
        createRoomCommand_ = MakeAsync("CreateRoomCommand", [this](QVariant) { return CreateRoom(); });
    return createRoomCommand_;
}

Command* MainWindowViewModel::JoinRoomCommand() {
    if (!joinRoomCommand_) joinRoomCommand_ = MakeAsync("JoinRoomCommand", [this](QVariant) { return JoinRoom(); });
    return joinRoomCommand_;
}

Command* MainWindowViewModel::CopyRoomCodeCommand() {
    if (!copyRoomCodeCommand_)
        copyRoomCodeCommand_ = MakeAsync("CopyRoomCodeCommand", [this](QVariant p) { return CopyRoomCode(std::move(p)); });
    return copyRoomCodeCommand_;
}

Command* MainWindowViewModel::CopyInviteCommand() {
    if (!copyInviteCommand_)
        copyInviteCommand_ = MakeAsync("CopyInviteCommand", [this](QVariant p) { return CopyInvite(std::move(p)); });
    return copyInviteCommand_;
}

Command* MainWindowViewModel::CancelWaitingForPeerCommand() {
    if (!cancelWaitingForPeerCommand_)
        cancelWaitingForPeerCommand_ =
            MakeAsync("CancelWaitingForPeerCommand", [this](QVariant) { return CancelWaitingForPeer(); });
    return cancelWaitingForPeerCommand_;
}

Command* MainWindowViewModel::BackToLobbyCommand() {
    if (!backToLobbyCommand_)
        backToLobbyCommand_ = MakeAsync("BackToLobbyCommand", [this](QVariant) { return BackToLobby(); });
    return backToLobbyCommand_;
}

// STUB: hosting a session.
asio::awaitable<void> MainWindowViewModel::CreateRoom() {
    Log::Warning("[UI] Hosting is not available in this build");
    co_return;
}

// Joining: the code check and the coordination link stand; the rest of the connection flow is a STUB.
asio::awaitable<void> MainWindowViewModel::JoinRoom() {
    const QString code = roomCode_.trimmed().toUpper();
    if (code.isEmpty()) {
        ShowToast(QStringLiteral("Error"), QStringLiteral("Please enter an invite code."), NotificationType::Error);
        co_return;
    }
    SetRoomCode(code);
    if (!deps_.Coordination) co_return;
    auto signaling = deps_.Coordination->Create(config_.SignalingServer());
    currentSignaling_ = signaling;
    SetIsConnecting(true);
    const auto [connected, error] = co_await signaling->ConnectAsync(Role::Client, code.toStdString());
    (void)connected;
    (void)error;
    // STUB: offer, answer, the candidate race and the fallbacks.
    Log::Warning("[UI] Joining is not available in this build");
    co_await CleanupNetworkResourcesAsync();
    SetIsConnecting(false);
}

asio::awaitable<void> MainWindowViewModel::CopyRoomCode(QVariant) {
    if (!deps_.Ui) co_return;
    co_await deps_.Ui->SetClipboardTextAsync(roomCode_.toStdString());
    ShowToast(QStringLiteral("Success"), QStringLiteral("Invite code copied to clipboard."), NotificationType::Success);
}

asio::awaitable<void> MainWindowViewModel::CopyInvite(QVariant) {
    if (!deps_.Ui) co_return;
    co_await deps_.Ui->SetClipboardTextAsync(InvitePreview().toStdString());
    ShowToast(QStringLiteral("Success"), QStringLiteral("Invite message copied to clipboard."), NotificationType::Success);
}

// STUB: stop hosting while waiting.
asio::awaitable<void> MainWindowViewModel::CancelWaitingForPeer() {
    co_await CleanupNetworkResourcesAsync();
    TryFire(AppTrigger::Disconnect);
}

// STUB: leave the room.
asio::awaitable<void> MainWindowViewModel::BackToLobby() {
    co_await CleanupNetworkResourcesAsync();
    TryFire(AppTrigger::Disconnect);
}

// STUB: subscribes the view model to the peer's events (each re-posted through bridge_) and maps the peer's
// transitions onto AppTrigger.
void MainWindowViewModel::SetPeerHandlers(const std::shared_ptr<IPeerSession>& peer) { (void)peer; }

void MainWindowViewModel::StopRoomExpiryTimer() {
    if (roomExpiryCancellation_) roomExpiryCancellation_->Cancel();
    SetRoomExpiryCountdown(QStringLiteral(""));
}

// STUB: ends the current attempt (coordination link, builder, peer) and clears the attempt's members.
asio::awaitable<void> MainWindowViewModel::CleanupNetworkResourcesAsync() {
    if (attemptCancellation_) attemptCancellation_->Cancel();
    if (currentBuilder_) currentBuilder_->Dispose();
    currentBuilder_.reset();
    if (auto signaling = std::exchange(currentSignaling_, nullptr)) co_await signaling->DisposeAsync();
    if (auto peer = std::exchange(currentPeer_, nullptr)) {
        try {
            co_await peer->StopAsync();
        } catch (...) {
            Log::Debug(std::current_exception(), "[UI] Stopping the peer failed");
        }
        peer->Dispose();
    }
    SetIsRelayModeActive(false);
}

void MainWindowViewModel::PinLobbyError(const QString& text) {
    lobbyErrorPinned_ = true;
    ShowBanner(QStringLiteral("Connection Error"), text, NotificationType::Error);
}

// Part of Dispose: cancels the attempt and lets a connected peer say that it leaves (bounded by
// Timings().LeaveOnShutdown) before it is disposed. Runs on the core's threads: the UI may be gone by then.
void MainWindowViewModel::DisposeAttempt() {
    if (attemptCancellation_) attemptCancellation_->Cancel();
    if (currentBuilder_) currentBuilder_->Dispose();
    auto peer = currentPeer_; // kept: a second Dispose disposes it again, harmlessly
    if (!peer) return;
    if (!deps_.CoreContext) {
        peer->Dispose();
        return;
    }
    // The application gives the core's threads Timings().LeaveOnShutdown to finish this at exit.
    asio::co_spawn(*deps_.CoreContext, LeaveThenDisposeAsync(peer), asio::detached);
}

} // namespace Merrowgate::Gui
