// The transfer commands of the main view model (their runs belong to the send and receive flows), what it
// forwards to those flows, and the transfer half of the peer wiring: the transition mapping, progress and
// outcomes, which drive the view model's own state machine and properties.
//
// Every peer event is re-posted to the UI thread through the bridge and acts only for the current peer; the
// scan, acceptance and offer events are handed to the flow they belong to.
#include "ViewModels/MainWindowViewModel.h"

#include <algorithm>
#include <chrono>

#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Ports/IPeerSession.h"
#include "Transfer/ProgressInfo.h"
#include "ViewModels/PendingTransferDisplay.h"
#include "ViewModels/PendingTransfersModel.h"
#include "ViewModels/ReceiveFlow.h"
#include "ViewModels/SendFlow.h"
#include "ViewModels/SettingsWriter.h"
#include "ViewModels/TransferTexts.h"

namespace Merrowgate::Gui {

Command* MainWindowViewModel::BrowseFilesCommand() {
    // The command is built once and bound to the send flow's executor, so send_ must exist before
    // the first request. The lambda returns the flow's awaitable, which makes the command's run
    // the flow's run.
    if (!browseFilesCommand_) browseFilesCommand_ = MakeAsync("BrowseFilesCommand", send_->Executor(), [this](QVariant) { return send_->BrowseFiles(); });
    return browseFilesCommand_;
}

Command* MainWindowViewModel::BrowseFoldersCommand() {
    if (!browseFoldersCommand_)
        browseFoldersCommand_ = MakeAsync("BrowseFoldersCommand", send_->Executor(), [this](QVariant) { return send_->BrowseFolders(); });
    return browseFoldersCommand_;
}

Command* MainWindowViewModel::RemoveStagedItemCommand() {
    if (!removeStagedItemCommand_)
        removeStagedItemCommand_ = MakeSync("RemoveStagedItemCommand", [this](const QVariant& p) { send_->RemoveStagedItem(p); });
    return removeStagedItemCommand_;
}

Command* MainWindowViewModel::ClearStagedItemsCommand() {
    if (!clearStagedItemsCommand_)
        clearStagedItemsCommand_ = MakeSync("ClearStagedItemsCommand", [this](const QVariant&) { send_->ClearStagedItems(); });
    return clearStagedItemsCommand_;
}

Command* MainWindowViewModel::SendFilesCommand() {
    if (!sendFilesCommand_) sendFilesCommand_ = MakeAsync("SendFilesCommand", send_->Executor(), [this](QVariant) { return send_->SendFiles(); });
    return sendFilesCommand_;
}

Command* MainWindowViewModel::CancelBatchOfferCommand() {
    if (!cancelBatchOfferCommand_)
        cancelBatchOfferCommand_ = MakeAsync("CancelBatchOfferCommand", send_->Executor(), [this](QVariant) { return send_->CancelBatchOffer(); });
    return cancelBatchOfferCommand_;
}

Command* MainWindowViewModel::PauseTransferCommand() {
    if (!pauseTransferCommand_)
        pauseTransferCommand_ = MakeAsync("PauseTransferCommand", send_->Executor(), [this](QVariant) { return send_->PauseTransfer(); });
    return pauseTransferCommand_;
}

Command* MainWindowViewModel::ResumeTransferCommand() {
    if (!resumeTransferCommand_)
        resumeTransferCommand_ = MakeAsync("ResumeTransferCommand", send_->Executor(), [this](QVariant) { return send_->ResumeTransfer(); });
    return resumeTransferCommand_;
}

Command* MainWindowViewModel::CancelTransferCommand() {
    if (!cancelTransferCommand_)
        cancelTransferCommand_ = MakeAsync("CancelTransferCommand", send_->Executor(), [this](QVariant) { return send_->CancelTransfer(); });
    return cancelTransferCommand_;
}

Command* MainWindowViewModel::RefreshPendingTransfersCommand() {
    if (!refreshPendingTransfersCommand_)
        refreshPendingTransfersCommand_ =
            MakeAsync("RefreshPendingTransfersCommand", receive_->Executor(), [this](QVariant) { return receive_->RefreshPendingTransfers(); });
    return refreshPendingTransfersCommand_;
}

Command* MainWindowViewModel::RemovePendingTransferCommand() {
    // This runs on the receive flow's executor, because that flow owns the rows. The parameter
    // must carry the row object itself: the flow casts it back and ignores one that is no longer
    // in its list.
    if (!removePendingTransferCommand_)
        removePendingTransferCommand_ = MakeAsync("RemovePendingTransferCommand", receive_->Executor(),
                                                  [this](QVariant p) { return receive_->RemovePendingTransfer(std::move(p)); });
    return removePendingTransferCommand_;
}

Command* MainWindowViewModel::SendPendingTransferCommand() {
    // The rows are kept by the receive flow, but sending one again is the send flow's work, so the
    // row travels across as the command's parameter.
    if (!sendPendingTransferCommand_)
        sendPendingTransferCommand_ =
            MakeAsync("SendPendingTransferCommand", send_->Executor(), [this](QVariant p) { return send_->SendPendingTransfer(std::move(p)); });
    return sendPendingTransferCommand_;
}


namespace {

// These are the room states with a batch under way. InRoom_Idle is left out, so a peer's cancel or
// reject that arrives when the window is already idle fires no Cancel trigger.
bool IsBatchState(AppState state) {
    return state == AppState::InRoom_Gathering || state == AppState::InRoom_Negotiating ||
           state == AppState::InRoom_Transferring || state == AppState::InRoom_Paused;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Forwarded to the send flow
// ---------------------------------------------------------------------------------------------------------

void MainWindowViewModel::AddStagedItems(const QStringList& paths) { send_->AddStagedItems(paths); }

// ---------------------------------------------------------------------------------------------------------
// Forwarded to the receive flow
// ---------------------------------------------------------------------------------------------------------

void MainWindowViewModel::CloseOfferDialog() { receive_->CloseOfferDialog(); }
void MainWindowViewModel::QueuePendingTransfersRefresh() { receive_->QueuePendingTransfersRefresh(); }
void MainWindowViewModel::DropPendingSendRow(const QString& batchId) { receive_->DropPendingSendRow(batchId); }
// This is no coroutine itself; it passes on the flow's awaitable, and nothing is loaded until the
// caller awaits or spawns it.
asio::awaitable<void> MainWindowViewModel::LoadPendingTransfersAsync() { return receive_->LoadPendingTransfersAsync(); }
PendingTransfersModel* MainWindowViewModel::PendingTransfersRows() { return receive_->PendingTransfersRows(); }
// The first call also creates the full row model if needed, since the outgoing list is a filter
// over it.
PendingSendTransfersModel* MainWindowViewModel::PendingSendTransfersRows() { return receive_->PendingSendTransfersRows(); }

// ---------------------------------------------------------------------------------------------------------
// Peer wiring: events, transition mapping, progress, outcomes
// ---------------------------------------------------------------------------------------------------------

void MainWindowViewModel::SetPeerTransferHandlers(const std::shared_ptr<IPeerSession>& peer) {
    if (!peer) return;
    // The handlers are stored in the peer itself, so a shared pointer captured in them would be a
    // cycle that keeps the peer alive for good.
    std::weak_ptr<IPeerSession> weak = peer;
    auto bridge = bridge_;
    // The handlers can outlive the window's view model. They only carry this pointer along, and it
    // is tested inside the posted work.
    QPointer<MainWindowViewModel> self(this);
    // Runs the work on the UI thread for the wired peer while it is still the current one.
    auto post = [bridge, self, weak](std::function<void(MainWindowViewModel&, const std::shared_ptr<IPeerSession>&)> work) {
        // The checks sit inside the posted work because the window may be disposed or the peer
        // replaced between the event and its turn on the UI thread.
        bridge->Post([self, weak, work = std::move(work)] {
            if (!self || self->disposed_) return;
            // The locked pointer keeps the peer alive until the work returns. Comparing it with
            // CurrentPeer drops events still queued from a peer that has since been replaced.
            auto wired = weak.lock();
            if (!wired || wired != self->CurrentPeer()) return;
            work(*self, wired);
        });
    };

    peer->OnBatchScanned.Add([post](std::string id, std::int64_t total, std::vector<std::string> paths) {
        // The log line is written before the post, so it appears even when the posted work is then
        // dropped for a stale peer.
        Log::Information("[UI] Batch scanned. Id: {BatchId}, Bytes: {Bytes}, Files: {Count}", id, total, paths.size());
        QStringList list;
        for (const auto& p : paths) list.append(QString::fromStdString(p));
        post([id = QString::fromStdString(id), total, list](MainWindowViewModel& vm, const auto&) {
            vm.send_->OnBatchScanned(id, total, list);
        });
    });
    peer->OnBatchAccepted.Add([post](std::string id) {
        post([id = QString::fromStdString(id)](MainWindowViewModel& vm, const auto&) {
            vm.send_->OnBatchAccepted(id);
        });
    });
    // A rejection takes the same path as a finished transfer: its status is turned into a notice
    // by HandleFileTransferCompleted.
    peer->OnTransferRejected.Add([post](Transfer::FileTransferStatus status) {
        post([status](MainWindowViewModel& vm, const auto&) { vm.HandleFileTransferCompleted(status); });
    });
    peer->OnBatchOffered.Add([post](std::string id, std::int32_t count, std::int64_t total, std::string manifest) {
        Log::Information("[UI] Batch offered. Id: {BatchId}, Count: {FileCount}, Size: {TotalSize}", id, count, total);
        // The peer is passed along with the offer because the receive flow suspends several times
        // and must check after each wait whether this peer is still the current one.
        post([id = QString::fromStdString(id), count, total, manifest = std::move(manifest)](
                 MainWindowViewModel& vm, const std::shared_ptr<IPeerSession>& wired) {
            vm.receive_->OnBatchOffered(wired, id, count, total, manifest);
        });
    });
    peer->OnReceiveCompleted.Add([post](std::string path) {
        post([path = QString::fromStdString(path)](MainWindowViewModel& vm, const auto&) {
            vm.SetReceivedOutputPath(path);
            vm.ShowToast(QStringLiteral("Transfer Complete"), QStringLiteral("File saved to ") + path, NotificationType::Success);
        });
    });
    peer->OnTransferStateChanged.Add([post] { post([](MainWindowViewModel& vm, const auto&) { vm.Notify("CanResume"); }); });
    peer->OnTransferInitiationStateChanged.Add([] {});
    peer->OnPeerTransition.Add([post](Transfer::PeerState source, Transfer::PeerState destination, Transfer::PeerTrigger trigger) {
        post([source, destination, trigger](MainWindowViewModel& vm, const std::shared_ptr<IPeerSession>& wired) {
            vm.ApplyPeerTransition(wired, source, destination, trigger);
        });
    });
}

void MainWindowViewModel::ApplyPeerTransition(const std::shared_ptr<IPeerSession>& peer, Transfer::PeerState source,
                                              Transfer::PeerState destination, Transfer::PeerTrigger trigger) {
    // A transition is applied only if the peer is still in its destination. When Negotiating to
    // Transferring is queued and the peer has reached Completed before it runs, the Transferring
    // step is skipped, so a case below cannot count on an earlier one having run.
    if (peer != CurrentPeer() || peer->State() != destination) return; // left already, or a stale peer
    // This marks an end for which the send flow gets no outcome from the transition. Paused to
    // Idle counts, Completed to Idle does not, and Disconnected counts from any source.
    const bool endsWithoutOutcome =
        destination == Transfer::PeerState::Disconnected ||
        (destination == Transfer::PeerState::Idle &&
         (source == Transfer::PeerState::Negotiating || source == Transfer::PeerState::Transferring || source == Transfer::PeerState::Paused));
    switch (destination) {
    case Transfer::PeerState::Disconnected:
        // An open offer is answered with a default decision first, so the flow waiting on the
        // dialog can go on before the window leaves its state.
        CloseOfferDialog();
        TryFire(AppTrigger::Disconnect);
        break;
    case Transfer::PeerState::Idle:
        if (source == Transfer::PeerState::Transferring || source == Transfer::PeerState::Negotiating) QueuePendingTransfersRefresh();
        if (source == Transfer::PeerState::Negotiating && receive_->OpenDialog()) CloseOfferDialog();
        // Both sides are checked: the trigger tells a cancel or reject from other ways into Idle,
        // and the window must still be in a batch state.
        if ((trigger == Transfer::PeerTrigger::Cancel || trigger == Transfer::PeerTrigger::Reject) && IsBatchState(state_))
            TryFire(AppTrigger::Cancel);
        break;
    case Transfer::PeerState::Negotiating:
        // OfferSent marks the sending side. For an incoming offer this case fires nothing, so the
        // window stays in its state until the transfer starts.
        if (trigger == Transfer::PeerTrigger::OfferSent) {
            // The text depends on the state before StartNegotiation, so it has to be chosen ahead
            // of the TryFire that may change state_.
            SetStatusMessage(state_ == AppState::InRoom_Gathering ? QStringLiteral("Waiting for peer to accept transfer...")
                                                                  : QStringLiteral(""));
            TryFire(AppTrigger::StartNegotiation);
        }
        SetIsSending(trigger == Transfer::PeerTrigger::OfferSent);
        break;
    case Transfer::PeerState::Transferring:
        SetStatusMessage(QStringLiteral(""));
        if (trigger == Transfer::PeerTrigger::Accept || trigger == Transfer::PeerTrigger::StartTransfer) {
            // A receiver arrives here straight from InRoom_Idle and needs two triggers in a row,
            // StartNegotiation and then AcceptOffer. A sender has fired the first one with its
            // offer and needs only the second.
            if (state_ == AppState::InRoom_Idle) TryFire(AppTrigger::StartNegotiation);
            TryFire(AppTrigger::AcceptOffer);
            // The send flow tracks its batch from the start. A batch of small files can end before this transition
            // reaches the window; a new run here dropped (or cleared) the summary of its final report.
            if (peer->IsSending() && progressPeer_.lock() != peer) TrackProgress();
        } else if (trigger == Transfer::PeerTrigger::Resume) {
            TryFire(AppTrigger::Resume);
        }
        break;
    case Transfer::PeerState::Paused:
        // Any initiator other than Remote is shown as a pause made on this side.
        SetStatusMessage(peer->CurrentPauseInitiator() == Transfer::PauseInitiator::Remote ? QStringLiteral("Transfer paused by peer.")
                                                                                 : QStringLiteral("Transfer paused by me."));
        TryFire(AppTrigger::Pause);
        break;
    case Transfer::PeerState::Completed:
        QueuePendingTransfersRefresh();
        TryFire(AppTrigger::FinishTransfer);
        break;
    }
    // The send flow is told after the switch, when the window's own triggers have been fired.
    if (endsWithoutOutcome) send_->OnEndedWithoutOutcome();
    Notify("CanResume");
}

void MainWindowViewModel::TrackProgress() {
    auto peer = CurrentPeer();
    if (!peer) return;
    // The last batch's summary is cleared here, or it could appear in the outcome text of the next
    // one.
    completionSummary_ = QString();
    // The number tells the runs apart. If a report of run 4 is still queued when this makes the
    // count 5, ApplyProgress finds 4 unequal to 5 and drops it.
    const std::uint64_t run = ++progressRun_;
    // ApplyPeerTransition compares against this peer to see that a run is already installed, and
    // then starts no second one.
    progressPeer_ = peer;
    std::weak_ptr<IPeerSession> weak = peer;
    auto bridge = bridge_;
    QPointer<MainWindowViewModel> self(this);
    peer->SetProgressReporter([bridge, self, weak, run](const Transfer::ProgressInfo& info) {
        // The report is copied into the posted work, since the reference it came by need not last
        // until the UI thread gets to it.
        bridge->Post([self, weak, run, info] {
            if (!self || self->disposed_) return;
            if (auto wired = weak.lock()) self->ApplyProgress(wired, run, info);
        });
    });
}

// A report counts only for the current peer and the run it was installed for; it moves the window into
// the transfer only while that peer really transfers (a report that lands after a cancel moves nothing).
void MainWindowViewModel::ApplyProgress(const std::shared_ptr<IPeerSession>& peer, std::uint64_t run,
                                        const Transfer::ProgressInfo& info) {
    if (peer != CurrentPeer() || run != progressRun_) return;
    // Progress can reach the window ahead of the transition to Transferring, so the first report
    // with bytes makes the same moves. A report of zero bytes moves nothing.
    if (info.BytesDone() > 0 && (state_ == AppState::InRoom_Idle || state_ == AppState::InRoom_Negotiating) &&
        peer->State() == Transfer::PeerState::Transferring) {
        if (state_ == AppState::InRoom_Idle) TryFire(AppTrigger::StartNegotiation);
        TryFire(AppTrigger::AcceptOffer);
    }
    // Only a status line containing "Resuming" is cleared, such as the receive flow's "Resuming
    // transfer..."; any other text is left standing.
    if (state_ == AppState::InRoom_Transferring && statusMessage_.contains(QStringLiteral("Resuming")))
        SetStatusMessage(QStringLiteral(""));
    SetProgressPercentage(info.Percentage());
    const ProgressLine line = BuildProgressLine(info);
    if (line.Summary) {
        // The summary and the outcome can arrive in either order. Stored here, it is picked up by
        // HandleFileTransferCompleted; if the success message is already showing, that message is
        // rewritten with the summary in brackets.
        completionSummary_ = *line.Summary;
        if (successMessage_.contains(QStringLiteral("completed")))
            SetSuccessMessage(QStringLiteral("Transfer completed successfully. (") + *line.Summary + QStringLiteral(")"));
    }
    SetProgressText(line.Text);
}

void MainWindowViewModel::HandleFileTransferCompleted(Transfer::FileTransferStatus status) {
    // Without a current peer there is no failure detail, but the status is still described and
    // shown.
    const std::optional<std::string> detail = CurrentPeer() ? CurrentPeer()->TransferFailureDetail() : std::nullopt;
    const OutcomeNotice notice = DescribeOutcome(status, detail, completionSummary_);
    // An outcome is shown in one place at most, and Kind::None leaves the window as it is.
    switch (notice.Shown) {
    case OutcomeNotice::Kind::Toast: ShowToast(notice.Title, notice.Text, notice.Type); break;
    case OutcomeNotice::Kind::Banner: ShowBanner(notice.Title, notice.Text, notice.Type); break;
    case OutcomeNotice::Kind::Success: SetSuccessMessage(notice.Text); break;
    case OutcomeNotice::Kind::None: break;
    }
}

void MainWindowViewModel::ClearStaging() { send_->ClearStaging(); }

void MainWindowViewModel::ResetTransfersAfterDisconnect() {
    // Closing does nothing when no offer is open, so this needs no check first.
    CloseOfferDialog();
    ClearStaging();
    // The list is read again from the stored sessions, so batches interrupted by the disconnect
    // can show up as pending.
    QueuePendingTransfersRefresh();
}

} // namespace Merrowgate::Gui
