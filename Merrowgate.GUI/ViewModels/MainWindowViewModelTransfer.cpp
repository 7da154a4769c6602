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
#include "ViewModels/SettingsWriter.h"
#include "ViewModels/TransferTexts.h"

namespace Merrowgate::Gui {

Command* MainWindowViewModel::BrowseFilesCommand() {
    if (!browseFilesCommand_) browseFilesCommand_ = MakeAsync("BrowseFilesCommand", [this](QVariant) { return BrowseFiles(); });
    return browseFilesCommand_;
}

Command* MainWindowViewModel::BrowseFoldersCommand() {
    if (!browseFoldersCommand_)
        browseFoldersCommand_ = MakeAsync("BrowseFoldersCommand", [this](QVariant) { return BrowseFolders(); });
    return browseFoldersCommand_;
}

Command* MainWindowViewModel::RemoveStagedItemCommand() {
    if (!removeStagedItemCommand_)
        removeStagedItemCommand_ = MakeSync("RemoveStagedItemCommand", [this](const QVariant& p) { RemoveStagedItem(p); });
    return removeStagedItemCommand_;
}

Command* MainWindowViewModel::ClearStagedItemsCommand() {
    if (!clearStagedItemsCommand_)
        clearStagedItemsCommand_ = MakeSync("ClearStagedItemsCommand", [this](const QVariant&) { ClearStagedItems(); });
    return clearStagedItemsCommand_;
}

Command* MainWindowViewModel::SendFilesCommand() {
    if (!sendFilesCommand_) sendFilesCommand_ = MakeAsync("SendFilesCommand", [this](QVariant) { return SendFiles(); });
    return sendFilesCommand_;
}

Command* MainWindowViewModel::CancelBatchOfferCommand() {
    if (!cancelBatchOfferCommand_)
        cancelBatchOfferCommand_ = MakeAsync("CancelBatchOfferCommand", [this](QVariant) { return CancelBatchOffer(); });
    return cancelBatchOfferCommand_;
}

Command* MainWindowViewModel::PauseTransferCommand() {
    if (!pauseTransferCommand_)
        pauseTransferCommand_ = MakeAsync("PauseTransferCommand", [this](QVariant) { return PauseTransfer(); });
    return pauseTransferCommand_;
}

Command* MainWindowViewModel::ResumeTransferCommand() {
    if (!resumeTransferCommand_)
        resumeTransferCommand_ = MakeAsync("ResumeTransferCommand", [this](QVariant) { return ResumeTransfer(); });
    return resumeTransferCommand_;
}

Command* MainWindowViewModel::CancelTransferCommand() {
    if (!cancelTransferCommand_)
        cancelTransferCommand_ = MakeAsync("CancelTransferCommand", [this](QVariant) { return CancelTransfer(); });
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
            MakeAsync("SendPendingTransferCommand", [this](QVariant p) { return SendPendingTransfer(std::move(p)); });
    return sendPendingTransferCommand_;
}

namespace {

using std::chrono_literals::operator""ms;

// How long a send waits for its outcome after the peer went idle (or lost its session) without one.
constexpr std::chrono::milliseconds IdleWithoutOutcomeGrace = 1000ms;

std::vector<std::string> ToStd(const QStringList& list) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (const QString& item : list) out.push_back(item.toStdString());
    return out;
}

bool IsBatchState(AppState state) {
    return state == AppState::InRoom_Gathering || state == AppState::InRoom_Negotiating ||
           state == AppState::InRoom_Transferring || state == AppState::InRoom_Paused;
}

// A peer takes a new batch when it is idle or rests after a completed one.
bool IsReadyForBatch(Transfer::PeerState state) {
    return state == Transfer::PeerState::Idle || state == Transfer::PeerState::Completed;
}

asio::awaitable<void> ForwardOutcomeAsync(std::shared_ptr<OneShot<Transfer::FileTransferStatus>> from,
                                          std::shared_ptr<OneShot<Transfer::FileTransferStatus>> to, CancellationToken token) {
    try {
        const Transfer::FileTransferStatus status = co_await from->WaitAsync(token);
        to->TryComplete(status);
    } catch (const OperationCanceledException&) {
    }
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
// Staging
// ---------------------------------------------------------------------------------------------------------

// Adds dropped or picked paths: existing files and folders only, each once (exact comparison), in order.
void MainWindowViewModel::AddStagedItems(const QStringList& paths) {
    for (const QString& path : paths) {
        if (path.isEmpty() || stagedItems_->Paths().contains(path, Qt::CaseSensitive)) continue;
        const QFileInfo info(path);
        if (!info.exists() || !(info.isFile() || info.isDir())) continue;
        stagedItems_->Add(path);
    }
    Notify("CanSend");
}

void MainWindowViewModel::NotifyStagedItemsChanged() {
    Notify("CanSend");
}

void MainWindowViewModel::RemoveStagedItem(const QVariant& parameter) {
    stagedItems_->Remove(parameter.toString());
    NotifyStagedItemsChanged();
}

void MainWindowViewModel::ClearStagedItems() {
    stagedItems_->Clear();
    NotifyStagedItemsChanged();
}

asio::awaitable<void> MainWindowViewModel::BrowseFiles() {
    if (!deps_.Ui) co_return;
    auto picked = co_await deps_.Ui->PickFilesAsync("Select files to send");
    QStringList paths;
    for (const auto& p : picked)
        if (!p.empty()) paths.append(QString::fromStdString(p));
    if (!paths.isEmpty()) AddStagedItems(paths);
}

asio::awaitable<void> MainWindowViewModel::BrowseFolders() {
    if (!deps_.Ui) co_return;
    auto picked = co_await deps_.Ui->PickFoldersAsync("Select folders to send");
    QStringList paths;
    for (const auto& p : picked)
        if (!p.empty()) paths.append(QString::fromStdString(p));
    if (!paths.isEmpty()) AddStagedItems(paths);
}

// ---------------------------------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------------------------------

asio::awaitable<void> MainWindowViewModel::SendFiles() { co_await SendBatchAsync(std::nullopt); }

// One send attempt, from the scan to the outcome. expectedBatchId: the pending send it resumes (the peer
// refuses when the files no longer give that id); it lives only for this attempt.
asio::awaitable<void> MainWindowViewModel::SendBatchAsync(std::optional<QString> expectedBatchId) {
    auto peer = CurrentPeer();
    if (!peer || stagedItems_->IsEmpty()) co_return;
    // A send starting while a batch runs would cancel that batch (and delete its pending session).
    if (!CanSend() || !IsReadyForBatch(peer->State())) {
        Log::Information("[UI] Send not started: a batch is already running. PeerState: {State}", ToString(peer->State()));
        co_return;
    }
    // Marks the flow as running until it ends, whichever way it ends.
    struct SendFlowMark {
        explicit SendFlowMark(MainWindowViewModel* vm) : Vm(vm) {
            Vm->sendFlowRunning_ = true;
            Vm->Notify("CanSend");
        }
        ~SendFlowMark() {
            if (!Vm) return;
            Vm->sendFlowRunning_ = false;
            Vm->Notify("CanSend");
        }
        SendFlowMark(const SendFlowMark&) = delete;
        SendFlowMark& operator=(const SendFlowMark&) = delete;
        QPointer<MainWindowViewModel> Vm;
    };
    const SendFlowMark running(this);
    HideBanner();
    const QStringList paths = stagedItems_->Paths();
    peer->SetIsSending(true);
    SetIsSending(true);
    Notify("CanSend");
    TrackProgress();

    // Remember the folder of the selection; a failed save does not stop the send.
    const QFileInfo first(paths.front());
    const QString folder = first.isDir() ? paths.front() : first.path();
    if (!folder.trimmed().isEmpty()) {
        config_.SenderPath = folder.toStdString();
        settingsWriter_->Save(config_, "Could not store the folder of the sent selection");
    }
    peer->SetSendPaths(ToStd(paths));
    SetStatusMessage(QStringLiteral("Gathering files..."));
    TryFire(AppTrigger::StartGathering);
    pendingBatchId_ = expectedBatchId.value_or(QString());
    Log::Information("[UI] Initiating file send. Paths count: {Count}. PendingBatchId: {BatchId}", paths.size(),
                     pendingBatchId_.toStdString());

    std::optional<std::string> expected;
    if (expectedBatchId) expected = expectedBatchId->toStdString();
    std::exception_ptr failure;
    try {
        co_await peer->StartSending(std::move(expected));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const SendFailure f = ClassifySendFailure(failure);
        peer->SetIsSending(false);
        SetIsSending(false);
        Notify("CanSend");
        SetStatusMessage(QStringLiteral(""));
        if (state_ == AppState::InRoom_Gathering) TryFire(AppTrigger::Cancel);
        if (f.Kind == SendFailureKind::Cancelled) {
            Log::Information("[UI] Send transfer preparation was canceled by user.");
            pendingBatchId_.clear();
            ShowToast(QStringLiteral("Gathering Canceled"), QStringLiteral("Gathering canceled."), NotificationType::Information);
            co_return;
        }
        if (f.Kind == SendFailureKind::BatchMismatch) {
            Log::Warning("[UI] Batch mismatch detected during send: {Message}", f.Message.toStdString());
        } else {
            Log::Warning(failure, "[UI] Send failed before transfer started: {Message}", f.Message.toStdString());
        }
        ShowBanner(QStringLiteral("Transfer Failed"), f.BannerText, NotificationType::Error);
        pendingBatchId_.clear();
        if (expectedBatchId && deps_.Sessions) {
            co_await deps_.Sessions->RemoveSessionAsync(expectedBatchId->toStdString(), Transfer::TransferDirection::Sending, false);
            co_await LoadPendingTransfersAsync();
        }
        co_return;
    }
    pendingBatchId_.clear();

    Log::Information("[UI] Waiting for transfer completion...");
    auto outcome = std::make_shared<OneShot<Transfer::FileTransferStatus>>();
    sendOutcome_ = outcome;
    auto forwarding = CancellationSource::CreateLinked(lifetime_.Token());
    SpawnOnUi(ui_, ForwardOutcomeAsync(peer->FileTransferCompleted(), outcome, forwarding.Token()), "SendOutcome");
    Transfer::FileTransferStatus status = Transfer::FileTransferStatus::Etc;
    try {
        status = co_await outcome->WaitAsync(lifetime_.Token());
    } catch (const OperationCanceledException&) {
        forwarding.Cancel();
        co_return; // shutting down
    }
    forwarding.Cancel();
    if (sendOutcome_ == outcome) sendOutcome_.reset();
    Log::Information("[UI] File transfer finished with status: {Status}", ToString(status));

    if ((status == Transfer::FileTransferStatus::Completed || status == Transfer::FileTransferStatus::CancelledFilesChanged) &&
        !lastScannedBatchId_.isEmpty() && deps_.Sessions) {
        co_await deps_.Sessions->RemoveSessionAsync(lastScannedBatchId_.toStdString(), Transfer::TransferDirection::Sending, false);
        DropPendingSendRow(lastScannedBatchId_);
    }
    QueuePendingTransfersRefresh();
    lastScannedBatchId_.clear();
    lastScannedPaths_.clear();
    peer->SetIsSending(false);
    SetIsSending(false);
    Notify("CanSend");
    if (IsBatchState(state_)) TryFire(AppTrigger::Cancel);
    HandleFileTransferCompleted(status);
}

// The peer returned to idle (or lost its session) while a send waited for its outcome: a conforming peer
// gives the outcome at once; one that never does ends the send as Etc after a short grace.
asio::awaitable<void> MainWindowViewModel::EndSendWithoutOutcomeAsync(std::shared_ptr<OneShot<Transfer::FileTransferStatus>> outcome) {
    try {
        co_await DelayAsync(IdleWithoutOutcomeGrace, lifetime_.Token());
    } catch (const OperationCanceledException&) {
        co_return;
    }
    if (outcome->TryComplete(Transfer::FileTransferStatus::Etc))
        Log::Warning("[UI] The peer went idle without an outcome for the running send; the send ends.");
}

asio::awaitable<void> MainWindowViewModel::SaveAcceptedSendAsync(QString batchId) {
    Log::Information("[UI] Batch accepted: {BatchId}", batchId.toStdString());
    if (batchId != lastScannedBatchId_ || lastScannedBatchId_.isEmpty() || !deps_.Sessions) co_return;
    Transfer::PendingSendTransfer session;
    session.BatchId = lastScannedBatchId_.toStdString();
    session.TotalBytes = lastScannedTotalBytes_;
    session.Paths = ToStd(lastScannedPaths_);
    session.Timestamp = SessionTimestampNow();
    std::exception_ptr failure;
    try {
        co_await deps_.Sessions->SaveSendSessionAsync(std::move(session));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Log::Error(failure, "[UI] Failed to save accepted send session.");
        co_return;
    }
    QueuePendingTransfersRefresh();
}

// Withdraws the own batch: stops a running scan and withdraws an offer that is out; the peer ignores the
// part that does not apply (so a cancel at the boundary between the two is never lost).
asio::awaitable<void> MainWindowViewModel::CancelBatchOffer() {
    auto peer = CurrentPeer();
    if (!peer) co_return;
    peer->CancelScanning();
    try {
        co_await peer->CancelBatchOffer();
    } catch (...) {
        Log::Debug(std::current_exception(), "[UI] Withdrawing the offer failed");
    }
}

// ---------------------------------------------------------------------------------------------------------
// Pause, resume, cancel: the window follows the peer's transitions
// ---------------------------------------------------------------------------------------------------------

asio::awaitable<void> MainWindowViewModel::PauseTransfer() {
    auto peer = CurrentPeer();
    if (!peer) co_return;
    try {
        co_await peer->PauseTransfer();
    } catch (...) {
        Log::Debug(std::current_exception(), "[UI] Pausing the transfer failed");
    }
}

asio::awaitable<void> MainWindowViewModel::ResumeTransfer() {
    auto peer = CurrentPeer();
    if (!peer) co_return;
    try {
        co_await peer->ResumeTransfer();
    } catch (...) {
        Log::Debug(std::current_exception(), "[UI] Resuming the transfer failed");
    }
}

asio::awaitable<void> MainWindowViewModel::CancelTransfer() {
    auto peer = CurrentPeer();
    if (!peer) co_return;
    try {
        co_await peer->CancelTransfer(std::nullopt);
    } catch (...) {
        Log::Debug(std::current_exception(), "[UI] Cancelling the transfer failed");
    }
}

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
            vm.lastScannedBatchId_ = id;
            vm.lastScannedTotalBytes_ = total;
            vm.lastScannedPaths_ = list;
        });
    });
    peer->OnBatchAccepted.Add([post](std::string id) {
        post([id = QString::fromStdString(id)](MainWindowViewModel& vm, const auto&) {
            vm.Spawn(vm.SaveAcceptedSendAsync(id), "SaveAcceptedSend");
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
    if (endsWithoutOutcome && sendOutcome_ && !sendOutcome_->IsCompleted())
        Spawn(EndSendWithoutOutcomeAsync(sendOutcome_), "SendWithoutOutcome");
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

void MainWindowViewModel::ClearStaging() {
    stagedItems_->Clear();
    pendingBatchId_.clear();
    lastScannedBatchId_.clear();
    lastScannedPaths_.clear();
    NotifyStagedItemsChanged();
}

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

asio::awaitable<void> MainWindowViewModel::SendPendingTransfer(QVariant parameter) {
    auto* row = qobject_cast<PendingTransferDisplay*>(parameter.value<QObject*>());
    if (!row || row->Direction != Transfer::TransferDirection::Sending || !row->Paths || row->Paths->isEmpty()) co_return;
    // Only into an idle room: a send now would cancel the running batch.
    if (!CurrentPeer() || isTransferInitiated_ || isSending_ || sendFlowRunning_ || !IsReadyForBatch(CurrentPeer()->State())) {
        Log::Information("[UI] Pending send {BatchId} not started: a batch is already running.", row->BatchId.toStdString());
        co_return;
    }
    const QString batchId = row->BatchId;
    stagedItems_->Assign(*row->Paths);
    NotifyStagedItemsChanged();
    co_await SendBatchAsync(batchId);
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
