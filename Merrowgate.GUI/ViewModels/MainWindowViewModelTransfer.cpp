// Sending, receiving, pause/resume/cancel and the pending-transfers list of the main view model, and the
// transfer half of the peer wiring: the transition mapping, progress and outcomes.
//
// Every peer event is re-posted to the UI thread through bridge_ and acts only for the current peer.
// Peer operations are awaited (they run on the peer's strand); file work (the resume count, the session
// store) runs on the file pool.
#include "ViewModels/MainWindowViewModel.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>

#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/Log.h"
#include "Foundation/OneShot.h"
#include "Ports/IPeerSession.h"
#include "Transfer/ProgressInfo.h"
#include "Platform/UserFolders.h"
#include "ViewModels/FileOfferDialogViewModel.h"
#include "ViewModels/PendingTransferDisplay.h"
#include "ViewModels/PendingTransfersModel.h"
#include "ViewModels/ResumeCount.h"
#include "ViewModels/SendFlow.h"
#include "ViewModels/SettingsWriter.h"
#include "ViewModels/TransferTexts.h"

namespace Merrowgate::Gui {

Command* MainWindowViewModel::BrowseFilesCommand() {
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
            MakeAsync("RefreshPendingTransfersCommand", [this](QVariant) { return RefreshPendingTransfers(); });
    return refreshPendingTransfersCommand_;
}

Command* MainWindowViewModel::RemovePendingTransferCommand() {
    if (!removePendingTransferCommand_)
        removePendingTransferCommand_ = MakeAsync("RemovePendingTransferCommand",
                                                  [this](QVariant p) { return RemovePendingTransfer(std::move(p)); });
    return removePendingTransferCommand_;
}

Command* MainWindowViewModel::SendPendingTransferCommand() {
    if (!sendPendingTransferCommand_)
        sendPendingTransferCommand_ =
            MakeAsync("SendPendingTransferCommand", send_->Executor(), [this](QVariant p) { return send_->SendPendingTransfer(std::move(p)); });
    return sendPendingTransferCommand_;
}


namespace {

bool IsBatchState(AppState state) {
    return state == AppState::InRoom_Gathering || state == AppState::InRoom_Negotiating ||
           state == AppState::InRoom_Transferring || state == AppState::InRoom_Paused;
}

// The dialog window over the main window; a window closed without a decision rejects.
asio::awaitable<void> ShowOfferDialogAsync(std::shared_ptr<IUiServices> ui, QPointer<FileOfferDialogViewModel> dialog) {
    if (dialog) {
        QObject* viewModel = dialog.data();
        co_await ui->ShowModalAsync(ModalWindow::FileOffer, viewModel);
    }
    if (dialog) {
        dialog->OnClosed();
        dialog->deleteLater();
    }
}

// The bytes already staged for the offer in the stored session's save folder, on the file pool.
asio::awaitable<void> CountResumeOffsetAsync(QPointer<FileOfferDialogViewModel> dialog, std::string saveFolder,
                                             std::string manifestJson, std::int64_t totalBytes,
                                             std::shared_ptr<std::int64_t> offsetOut, CancellationToken token) {
    std::int64_t offset = 0;
    bool failed = false;
    try {
        offset = co_await CountStagedBytesAsync(std::move(saveFolder), std::move(manifestJson), token);
    } catch (const OperationCanceledException&) {
        co_return;
    } catch (...) {
        Log::Error(std::current_exception(), "Failed to calculate existing bytes for resume");
        failed = true;
    }
    if (!dialog) co_return;
    if (failed) {
        dialog->SetIsCalculating(false);
        dialog->SetCanChangePath(true);
        dialog->ValidatePath(dialog->SavePath());
        dialog->UpdateMessage(0);
        co_return;
    }
    if (offset >= totalBytes) offset = 0;
    *offsetOut = offset;
    if (offset > 0) Log::Information("[UI] Found resume candidate. Offset: {Offset}", offset);
    dialog->UpdateResumeOffset(offset);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Forwarded to the send flow
// ---------------------------------------------------------------------------------------------------------

void MainWindowViewModel::AddStagedItems(const QStringList& paths) { send_->AddStagedItems(paths); }

// ---------------------------------------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------------------------------------

asio::awaitable<void> MainWindowViewModel::ReceiveOfferAsync(std::shared_ptr<IPeerSession> peer, QString batchId,
                                                             std::int32_t fileCount, std::int64_t totalBytes,
                                                             std::string manifestJson) {
    const auto completed = peer->FileTransferCompleted(); // this offer's outcome
    SetStatusMessage(QStringLiteral(""));
    std::optional<Transfer::PendingReceiveTransfer> candidate;
    if (deps_.Sessions) candidate = co_await deps_.Sessions->LoadReceiveSessionAsync(batchId.toStdString());
    // The dialog's file list: a large batch's manifest takes long to parse, which the UI thread must not.
    auto readFiles = [manifestJson] { return FileOfferDialogViewModel::ReadManifestFiles(manifestJson); };
    std::vector<ManifestFileItem> files = co_await RunBlockingAsync(std::move(readFiles));
    const bool hasCandidate = candidate && candidate->StagingFolderPath && !candidate->StagingFolderPath->empty();

    if (peer != CurrentPeer() || peer->State() != Transfer::PeerState::Negotiating) {
        Log::Information("[UI] Discarding file offer dialog due to state change (offer was likely cancelled).");
        co_return;
    }
    // A stored session resumes into its own save folder: that folder is proposed (and locked once a
    // resume offset is found), and the offset is counted in the staging folder inside it.
    std::string proposed = Platform::ChooseReceiveFolder(config_.ReceiverPath.value_or(""), Platform::CurrentReceiveFallbacks()).string();
    if (hasCandidate && candidate->SaveFolder && !candidate->SaveFolder->empty()) proposed = *candidate->SaveFolder;

    FileOfferDialogViewModel::Options options;
    options.FileCount = fileCount;
    options.TotalBytes = totalBytes;
    options.SaveFolder = proposed;
    options.ManifestJson = manifestJson;
    options.Files = std::move(files);
    options.IsCalculating = hasCandidate;
    options.Ui = deps_.Ui.get();
    options.Executor = ui_;
    QPointer<FileOfferDialogViewModel> dialog = new FileOfferDialogViewModel(std::move(options), this);
    currentOfferDialog_ = dialog.data();
    auto decisionSlot = dialog->Decision();

    auto offset = std::make_shared<std::int64_t>(0);
    if (hasCandidate) {
        SpawnOnUi(ui_, CountResumeOffsetAsync(dialog, proposed, manifestJson, totalBytes, offset, lifetime_.Token()),
                  "ResumeCount");
    }
    if (deps_.Ui) {
        SpawnOnUi(ui_, ShowOfferDialogAsync(deps_.Ui, dialog), "OfferDialog");
    }
    // The decision made by anyone else (the sender withdrew the offer, the session ended) closes the dialog.
    auto dialogOpen = std::make_shared<CancellationSource>(CancellationSource::CreateLinked(lifetime_.Token()));
    SpawnOnUi(ui_, CloseOfferDialogWhenDecidedAsync(peer, dialog, dialogOpen->Token()), "OfferDecided");

    OfferDialogDecision decision;
    try {
        decision = co_await decisionSlot->WaitAsync(lifetime_.Token());
    } catch (const OperationCanceledException&) {
        co_return;
    }
    dialogOpen->Cancel();
    if (currentOfferDialog_ == dialog.data()) currentOfferDialog_ = nullptr;
    if (!deps_.Ui && dialog) dialog->deleteLater();
    Log::Information("[UI] User decision for batch {Id}: Accepted={Accepted}, Path={Path}", batchId.toStdString(),
                     decision.Accepted, decision.Folder.value_or(""));

    const bool accepted = decision.Accepted && decision.Folder && peer == CurrentPeer() &&
                          peer->State() == Transfer::PeerState::Negotiating;
    std::int64_t resumeOffset = 0;
    if (accepted) {
        // The offset counts only what lies in the staging folder of the folder finally chosen.
        if (decision.Folder == proposed) resumeOffset = *offset;
        HideBanner();
        Transfer::PendingReceiveTransfer session;
        session.BatchId = batchId.toStdString();
        session.StagingFolderPath = StagingFolderPath(*decision.Folder, batchId.toStdString());
        session.SaveFolder = *decision.Folder;
        session.TotalBytes = totalBytes;
        session.FileCount = fileCount;
        session.ManifestJson = manifestJson;
        session.Timestamp = SessionTimestampNow();
        if (deps_.Sessions) co_await deps_.Sessions->SaveReceiveSessionAsync(std::move(session));
    }
    peer->DecideOffer(PeerOfferDecision{accepted ? decision.Folder : std::nullopt, resumeOffset, accepted});
    if (!accepted) co_return;
    if (resumeOffset > 0) {
        SetStatusMessage(QStringLiteral("Resuming transfer..."));
        ShowToast(QStringLiteral("Resuming Transfer"), QStringLiteral("Resuming transfer..."), NotificationType::Information);
    }
    TrackProgress();

    config_.ReceiverPath = *decision.Folder;
    settingsWriter_->Save(config_, "Could not store the receive folder");
    Log::Information("[UI] Receive transfer started.");
    Transfer::FileTransferStatus status = Transfer::FileTransferStatus::Etc;
    try {
        status = co_await completed->WaitAsync(lifetime_.Token());
    } catch (const OperationCanceledException&) {
        co_return;
    }
    Log::Information("[UI] Receive transfer finished with status: {Status}", ToString(status));
    if (deps_.Sessions && (status == Transfer::FileTransferStatus::Completed || status == Transfer::FileTransferStatus::CancelledFilesChanged)) {
        co_await deps_.Sessions->RemoveSessionAsync(batchId.toStdString(), Transfer::TransferDirection::Receiving,
                                                    status == Transfer::FileTransferStatus::CancelledFilesChanged);
    }
    QueuePendingTransfersRefresh();
    HandleFileTransferCompleted(status);
}

asio::awaitable<void> MainWindowViewModel::CloseOfferDialogWhenDecidedAsync(std::shared_ptr<IPeerSession> peer,
                                                                            QPointer<FileOfferDialogViewModel> dialog,
                                                                            CancellationToken token) {
    try {
        co_await peer->WaitOfferDecidedAsync(token);
    } catch (const OperationCanceledException&) {
        co_return; // the dialog was answered here
    } catch (...) {
        Log::Debug(std::current_exception(), "[UI] The offer's decision ended with an error");
    }
    if (!dialog || currentOfferDialog_ != dialog.data()) co_return;
    Log::Information("[UI] Incoming offer dialog interrupted by peer cancellation.");
    CloseOfferDialog();
}

void MainWindowViewModel::CloseOfferDialog() {
    auto* dialog = qobject_cast<FileOfferDialogViewModel*>(currentOfferDialog_.data());
    currentOfferDialog_ = nullptr;
    if (dialog) dialog->Decide(OfferDialogDecision{});
}

// ---------------------------------------------------------------------------------------------------------
// Peer wiring: events, transition mapping, progress, outcomes
// ---------------------------------------------------------------------------------------------------------

void MainWindowViewModel::SetPeerTransferHandlers(const std::shared_ptr<IPeerSession>& peer) {
    if (!peer) return;
    std::weak_ptr<IPeerSession> weak = peer;
    auto bridge = bridge_;
    QPointer<MainWindowViewModel> self(this);
    // Runs the work on the UI thread for the wired peer while it is still the current one.
    auto post = [bridge, self, weak](std::function<void(MainWindowViewModel&, const std::shared_ptr<IPeerSession>&)> work) {
        bridge->Post([self, weak, work = std::move(work)] {
            if (!self || self->disposed_) return;
            auto wired = weak.lock();
            if (!wired || wired != self->CurrentPeer()) return;
            work(*self, wired);
        });
    };

    peer->OnBatchScanned.Add([post](std::string id, std::int64_t total, std::vector<std::string> paths) {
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
    peer->OnTransferRejected.Add([post](Transfer::FileTransferStatus status) {
        post([status](MainWindowViewModel& vm, const auto&) { vm.HandleFileTransferCompleted(status); });
    });
    peer->OnBatchOffered.Add([post](std::string id, std::int32_t count, std::int64_t total, std::string manifest) {
        Log::Information("[UI] Batch offered. Id: {BatchId}, Count: {FileCount}, Size: {TotalSize}", id, count, total);
        post([id = QString::fromStdString(id), count, total, manifest = std::move(manifest)](
                 MainWindowViewModel& vm, const std::shared_ptr<IPeerSession>& wired) {
            vm.Spawn(vm.ReceiveOfferAsync(wired, id, count, total, manifest), "ReceiveOffer");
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
    if (peer != CurrentPeer() || peer->State() != destination) return; // left already, or a stale peer
    const bool endsWithoutOutcome =
        destination == Transfer::PeerState::Disconnected ||
        (destination == Transfer::PeerState::Idle &&
         (source == Transfer::PeerState::Negotiating || source == Transfer::PeerState::Transferring || source == Transfer::PeerState::Paused));
    switch (destination) {
    case Transfer::PeerState::Disconnected:
        CloseOfferDialog();
        TryFire(AppTrigger::Disconnect);
        break;
    case Transfer::PeerState::Idle:
        if (source == Transfer::PeerState::Transferring || source == Transfer::PeerState::Negotiating) QueuePendingTransfersRefresh();
        if (source == Transfer::PeerState::Negotiating && currentOfferDialog_) CloseOfferDialog();
        if ((trigger == Transfer::PeerTrigger::Cancel || trigger == Transfer::PeerTrigger::Reject) && IsBatchState(state_))
            TryFire(AppTrigger::Cancel);
        break;
    case Transfer::PeerState::Negotiating:
        if (trigger == Transfer::PeerTrigger::OfferSent) {
            SetStatusMessage(state_ == AppState::InRoom_Gathering ? QStringLiteral("Waiting for peer to accept transfer...")
                                                                  : QStringLiteral(""));
            TryFire(AppTrigger::StartNegotiation);
        }
        SetIsSending(trigger == Transfer::PeerTrigger::OfferSent);
        break;
    case Transfer::PeerState::Transferring:
        SetStatusMessage(QStringLiteral(""));
        if (trigger == Transfer::PeerTrigger::Accept || trigger == Transfer::PeerTrigger::StartTransfer) {
            if (state_ == AppState::InRoom_Idle) TryFire(AppTrigger::StartNegotiation);
            TryFire(AppTrigger::AcceptOffer);
            if (peer->IsSending()) TrackProgress();
        } else if (trigger == Transfer::PeerTrigger::Resume) {
            TryFire(AppTrigger::Resume);
        }
        break;
    case Transfer::PeerState::Paused:
        SetStatusMessage(peer->CurrentPauseInitiator() == Transfer::PauseInitiator::Remote ? QStringLiteral("Transfer paused by peer.")
                                                                                 : QStringLiteral("Transfer paused by me."));
        TryFire(AppTrigger::Pause);
        break;
    case Transfer::PeerState::Completed:
        QueuePendingTransfersRefresh();
        TryFire(AppTrigger::FinishTransfer);
        break;
    }
    if (endsWithoutOutcome) send_->OnEndedWithoutOutcome();
    Notify("CanResume");
}

void MainWindowViewModel::TrackProgress() {
    auto peer = CurrentPeer();
    if (!peer) return;
    completionSummary_ = QString();
    const std::uint64_t run = ++progressRun_;
    std::weak_ptr<IPeerSession> weak = peer;
    auto bridge = bridge_;
    QPointer<MainWindowViewModel> self(this);
    peer->SetProgressReporter([bridge, self, weak, run](const Transfer::ProgressInfo& info) {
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
    if (info.BytesDone() > 0 && (state_ == AppState::InRoom_Idle || state_ == AppState::InRoom_Negotiating) &&
        peer->State() == Transfer::PeerState::Transferring) {
        if (state_ == AppState::InRoom_Idle) TryFire(AppTrigger::StartNegotiation);
        TryFire(AppTrigger::AcceptOffer);
    }
    if (state_ == AppState::InRoom_Transferring && statusMessage_.contains(QStringLiteral("Resuming")))
        SetStatusMessage(QStringLiteral(""));
    SetProgressPercentage(info.Percentage());
    const ProgressLine line = BuildProgressLine(info);
    if (line.Summary) {
        completionSummary_ = *line.Summary;
        if (successMessage_.contains(QStringLiteral("completed")))
            SetSuccessMessage(QStringLiteral("Transfer completed successfully. (") + *line.Summary + QStringLiteral(")"));
    }
    SetProgressText(line.Text);
}

void MainWindowViewModel::HandleFileTransferCompleted(Transfer::FileTransferStatus status) {
    const std::optional<std::string> detail = CurrentPeer() ? CurrentPeer()->TransferFailureDetail() : std::nullopt;
    const OutcomeNotice notice = DescribeOutcome(status, detail, completionSummary_);
    switch (notice.Shown) {
    case OutcomeNotice::Kind::Toast: ShowToast(notice.Title, notice.Text, notice.Type); break;
    case OutcomeNotice::Kind::Banner: ShowBanner(notice.Title, notice.Text, notice.Type); break;
    case OutcomeNotice::Kind::Success: SetSuccessMessage(notice.Text); break;
    case OutcomeNotice::Kind::None: break;
    }
}

void MainWindowViewModel::ClearStaging() { send_->ClearStaging(); }

void MainWindowViewModel::ResetTransfersAfterDisconnect() {
    CloseOfferDialog();
    ClearStaging();
    QueuePendingTransfersRefresh();
}

// ---------------------------------------------------------------------------------------------------------
// Pending transfers
// ---------------------------------------------------------------------------------------------------------

void MainWindowViewModel::QueuePendingTransfersRefresh() {
    auto bridge = bridge_;
    QPointer<MainWindowViewModel> self(this);
    bridge->Post([self] {
        if (self && !self->disposed_) self->Spawn(self->RefreshPendingTransfersSafeAsync(), "PendingRefresh");
    });
}

asio::awaitable<void> MainWindowViewModel::RefreshPendingTransfersSafeAsync() {
    std::exception_ptr failure;
    try {
        co_await LoadPendingTransfersAsync();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) Log::Error(failure, "[UI] Failed to refresh pending transfers");
}

asio::awaitable<void> MainWindowViewModel::RefreshPendingTransfers() { co_await LoadPendingTransfersAsync(); }

// The finished batch's row leaves the list now, not with the next load. A load begun before its session was
// removed may still hold it: such loads are not applied (the refresh queued after this one is).
void MainWindowViewModel::DropPendingSendRow(const QString& batchId) {
    ++pendingLoadsStarted_;
    QList<PendingTransferDisplay*> dropped;
    for (auto* row : pendingTransfers_)
        if (row->Direction == Transfer::TransferDirection::Sending && row->BatchId == batchId) dropped.append(row);
    if (dropped.isEmpty()) return;
    for (auto* row : dropped) {
        pendingTransfers_.removeOne(row);
        row->deleteLater();
    }
    NotifyPendingListChanged();
}

// Loads may overlap: each is numbered, and only the newest one started is applied.
asio::awaitable<void> MainWindowViewModel::LoadPendingTransfersAsync() {
    if (!deps_.Sessions) co_return;
    const std::uint64_t number = ++pendingLoadsStarted_;
    auto sends = co_await deps_.Sessions->LoadAllSendSessionsAsync();
    auto receives = co_await deps_.Sessions->LoadAllReceiveSessionsAsync();
    if (number != pendingLoadsStarted_ || disposed_) co_return;

    for (auto* row : std::exchange(pendingTransfers_, {})) row->deleteLater();
    for (const auto& session : sends) {
        auto* row = new PendingTransferDisplay(this);
        row->BatchId = QString::fromStdString(session.BatchId.value_or(""));
        row->Direction = Transfer::TransferDirection::Sending;
        row->DirectionLabel = QStringLiteral("\u2191 Sending");
        row->Summary = PendingSendSummary(session);
        row->Timestamp = QString::fromStdString(session.Timestamp.value_or(""));
        row->RemoveTooltip = QStringLiteral("Remove this pending transfer (your files will NOT be deleted)");
        QStringList paths;
        for (const auto& p : session.Paths.value_or(std::vector<std::string>{})) paths.append(QString::fromStdString(p));
        row->Paths = paths;
        pendingTransfers_.append(row);
    }
    for (const auto& session : receives) {
        auto* row = new PendingTransferDisplay(this);
        row->BatchId = QString::fromStdString(session.BatchId.value_or(""));
        row->Direction = Transfer::TransferDirection::Receiving;
        row->DirectionLabel = QStringLiteral("\u2193 Receiving");
        row->Summary = PendingReceiveSummary(session);
        row->Timestamp = QString::fromStdString(session.Timestamp.value_or(""));
        row->RemoveTooltip = QStringLiteral("Remove this pending transfer AND delete the partially received files");
        pendingTransfers_.append(row);
    }
    NotifyPendingListChanged();
}

// Removing an incoming row deletes its staging folder: the store derives that folder from the batch id
// inside the stored save folder and never follows links out of it.
asio::awaitable<void> MainWindowViewModel::RemovePendingTransfer(QVariant parameter) {
    QPointer<PendingTransferDisplay> row = qobject_cast<PendingTransferDisplay*>(parameter.value<QObject*>());
    if (!row || !pendingTransfers_.contains(row.data()) || row->IsRemoving()) co_return;
    row->SetIsRemoving(true);
    const QString batchId = row->BatchId;
    const bool incoming = row->Direction == Transfer::TransferDirection::Receiving;
    std::exception_ptr failure;
    try {
        if (incoming && deps_.Ui) {
            MessageBoxRequest request{"Delete Staged Transfer?",
                                      "Are you sure you want to permanently delete these received files?",
                                      MessageBoxButtons::YesNo, MessageBoxIcon::Warning};
            const MessageBoxResult answer = co_await deps_.Ui->ShowMessageBoxAsync(std::move(request));
            if (answer != MessageBoxResult::Yes) {
                if (row) row->SetIsRemoving(false);
                co_return;
            }
        }
        if (deps_.Sessions) {
            co_await deps_.Sessions->RemoveSessionAsync(batchId.toStdString(),
                                                        incoming ? Transfer::TransferDirection::Receiving : Transfer::TransferDirection::Sending,
                                                        incoming);
        }
        if (row && pendingTransfers_.removeOne(row.data())) {
            row->deleteLater();
            NotifyPendingListChanged();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (row) row->SetIsRemoving(false);
        Log::Error(failure, "[UI] Failed to remove pending transfer {BatchId}", batchId.toStdString());
    }
}


PendingTransfersModel* MainWindowViewModel::PendingTransfersRows() {
    if (!pendingRowsModel_) {
        pendingRowsModel_ = new PendingTransfersModel(this);
        pendingRowsModel_->Reset(pendingTransfers_);
    }
    return pendingRowsModel_;
}

PendingSendTransfersModel* MainWindowViewModel::PendingSendTransfersRows() {
    if (!pendingSendRowsModel_) pendingSendRowsModel_ = new PendingSendTransfersModel(PendingTransfersRows(), this);
    return pendingSendRowsModel_;
}

void MainWindowViewModel::NotifyPendingListChanged() {
    if (pendingRowsModel_) pendingRowsModel_->Reset(pendingTransfers_);
    Notify("PendingTransfers");
    Notify("HasPendingTransfers");
    Notify("HasPendingSendTransfers");
    Notify("PendingSendTransfers");
}

} // namespace Merrowgate::Gui
