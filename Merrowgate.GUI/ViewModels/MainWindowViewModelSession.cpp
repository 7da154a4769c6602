// The session commands of the main view model and what it forwards to its session flow (SessionFlow).
#include "ViewModels/MainWindowViewModel.h"

#include "Ports/IPeerSession.h"
#include "ViewModels/SessionFlow.h"

namespace Merrowgate::Gui {

// ---------------------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------------------

Command* MainWindowViewModel::CreateRoomCommand() {
    // The command is built on the first call and kept, so later calls return the same object and
    // whatever is connected to it stays valid. Nothing locks this test, so two threads must not
    // make the first call together. The executor is read from session_ right here, which means the
    // constructor must have created the flow before anyone asks for the command.
    if (!createRoomCommand_)
        createRoomCommand_ = MakeAsync("CreateRoomCommand", session_->Executor(), [this](QVariant) { return session_->CreateRoom(); });
    return createRoomCommand_;
}

Command* MainWindowViewModel::JoinRoomCommand() {
    if (!joinRoomCommand_) joinRoomCommand_ = MakeAsync("JoinRoomCommand", session_->Executor(), [this](QVariant) { return session_->JoinRoom(); });
    return joinRoomCommand_;
}

Command* MainWindowViewModel::CopyRoomCodeCommand() {
    // Unlike the create and join commands, which ignore their argument, this one moves the command
    // parameter on to the flow.
    if (!copyRoomCodeCommand_)
        copyRoomCodeCommand_ = MakeAsync("CopyRoomCodeCommand", session_->Executor(), [this](QVariant p) { return session_->CopyRoomCode(std::move(p)); });
    return copyRoomCodeCommand_;
}

Command* MainWindowViewModel::CopyInviteCommand() {
    if (!copyInviteCommand_)
        copyInviteCommand_ = MakeAsync("CopyInviteCommand", session_->Executor(), [this](QVariant p) { return session_->CopyInvite(std::move(p)); });
    return copyInviteCommand_;
}

Command* MainWindowViewModel::CancelWaitingForPeerCommand() {
    // The lambda looks up session_ when the command runs, not when it is built; only the executor
    // is fixed at creation.
    if (!cancelWaitingForPeerCommand_)
        cancelWaitingForPeerCommand_ =
            MakeAsync("CancelWaitingForPeerCommand", session_->Executor(), [this](QVariant) { return session_->CancelWaitingForPeer(); });
    return cancelWaitingForPeerCommand_;
}

Command* MainWindowViewModel::BackToLobbyCommand() {
    if (!backToLobbyCommand_)
        backToLobbyCommand_ = MakeAsync("BackToLobbyCommand", session_->Executor(), [this](QVariant) { return session_->BackToLobby(); });
    return backToLobbyCommand_;
}

// ---------------------------------------------------------------------------------------------------------
// Forwarded to the session flow
// ---------------------------------------------------------------------------------------------------------

const std::shared_ptr<IPeerSession>& MainWindowViewModel::CurrentPeer() const noexcept {
    // The function returns a reference, so the empty case needs an object that outlives the call;
    // a local or temporary pointer would dangle.
    static const std::shared_ptr<IPeerSession> none;
    // session_ is still null while the constructor builds the account flow, and a call at that
    // point gets the empty pointer.
    return session_ ? session_->CurrentPeer() : none;
}

// There is no null test here as in CurrentPeer, so call it only once the constructor has created
// session_.
void MainWindowViewModel::StartRoomExpiryTimer(int seconds) { session_->StartRoomExpiryTimer(seconds); }

// This and the four helpers below call static functions of SessionFlow, so they neither read
// session_ nor depend on its being created.
bool MainWindowViewModel::IsInvalidRoomCodeReason(const QString& reason) { return SessionFlow::IsInvalidRoomCodeReason(reason); }
bool MainWindowViewModel::IsRoomExpiredReason(const QString& reason) { return SessionFlow::IsRoomExpiredReason(reason); }
QString MainWindowViewModel::FormatCountdown(int seconds) { return SessionFlow::FormatCountdown(seconds); }
bool MainWindowViewModel::IsAcceptableRoomCode(const QString& code) { return SessionFlow::IsAcceptableRoomCode(code); }
bool MainWindowViewModel::IsConnectedToPeer(const std::shared_ptr<IPeerSession>& peer) { return SessionFlow::IsConnectedToPeer(peer); }

} // namespace Merrowgate::Gui
