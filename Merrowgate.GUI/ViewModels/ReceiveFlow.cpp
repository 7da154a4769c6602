// The incoming side of the main window's transfers and the pending-transfers list (see ReceiveFlow.h).
#include "ViewModels/ReceiveFlow.h"

#include <optional>
#include <utility>
#include <vector>

#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/Log.h"
#include "Foundation/OneShot.h"
#include "Ports/IPeerSession.h"
#include "Platform/UserFolders.h"
#include "Shell/AppConfig.h"
#include "ViewModels/FileOfferDialogViewModel.h"
#include "ViewModels/MainWindowDependencies.h"
#include "ViewModels/MainWindowSurface.h"
#include "ViewModels/MainWindowViewModel.h"
#include "ViewModels/PendingTransferDisplay.h"
#include "ViewModels/PendingTransfersModel.h"
#include "ViewModels/ResumeCount.h"
#include "ViewModels/SettingsWriter.h"
#include "ViewModels/TransferTexts.h"

namespace Merrowgate::Gui {

namespace {

// The status line and toast text of a batch that resumes; the line is cleared by the same text.
const QString ResumingText = QStringLiteral("Resuming transfer...");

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

// The dialog's file list. A large batch's manifest takes long to parse (the UI thread must not), and the
// offer can be decided without it: the dialog opens at once and shows the rows when they are read.
asio::awaitable<void> ShowOfferFilesAsync(QPointer<FileOfferDialogViewModel> dialog, std::string manifestJson) {
    auto readFiles = [json = std::move(manifestJson)] { return FileOfferDialogViewModel::ReadManifestFiles(json); };
    std::vector<ManifestFileItem> files = co_await RunBlockingAsync(std::move(readFiles));
    if (dialog) dialog->ShowFiles(std::move(files));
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

// The receive session is written while the accept is on its way and the first files arrive (a batch of many
// files has a manifest of megabytes, and its write and flush would otherwise hold up the accept); as on the sending
// side, a batch's session is written beside its start. `saved` completes when the write has ended either way.
asio::awaitable<void> SaveSessionAsync(std::shared_ptr<ISessionStore> sessions, Transfer::PendingReceiveTransfer session,
                                       std::shared_ptr<OneShot<void>> saved) {
    struct Completes {
        std::shared_ptr<OneShot<void>> Saved;
        ~Completes() { Saved->TryComplete(); }
    } completes{saved};
    co_await sessions->SaveReceiveSessionAsync(std::move(session));
}

} // namespace

ReceiveFlow::~ReceiveFlow() = default;

void ReceiveFlow::Dispose() {
    if (IsDisposed()) return;
    MainWindowFlow::Dispose();
    // An offer still waiting in its dialog is rejected before this side leaves (the session flow is disposed next).
    const auto& peer = surface_.CurrentPeer();
    if (currentOfferDialog_ && peer) peer->DecideOffer(PeerOfferDecision{std::nullopt, 0, false});
    CloseOfferDialog();
}

void ReceiveFlow::OnBatchOffered(const std::shared_ptr<IPeerSession>& peer, const QString& batchId, std::int32_t fileCount,
                                 std::int64_t totalBytes, std::string manifestJson) {
    Spawn(ReceiveOfferAsync(peer, batchId, fileCount, totalBytes, std::move(manifestJson)), "ReceiveOffer");
}

FileOfferDialogViewModel* ReceiveFlow::OpenDialog() const {
    return qobject_cast<FileOfferDialogViewModel*>(currentOfferDialog_.data());
}

// ---------------------------------------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------------------------------------

asio::awaitable<void> ReceiveFlow::ReceiveOfferAsync(std::shared_ptr<IPeerSession> peer, QString batchId,
                                                             std::int32_t fileCount, std::int64_t totalBytes,
                                                             std::string manifestJson) {
    const auto completed = peer->FileTransferCompleted(); // this offer's outcome
    Vm().SetStatusMessage(QStringLiteral(""));
    std::optional<Transfer::PendingReceiveTransfer> candidate;
    if (surface_.Deps().Sessions) candidate = co_await surface_.Deps().Sessions->LoadReceiveSessionAsync(batchId.toStdString());
    const bool hasCandidate = candidate && candidate->StagingFolderPath && !candidate->StagingFolderPath->empty();

    if (peer != surface_.CurrentPeer() || peer->State() != Transfer::PeerState::Negotiating) {
        Log::Information("[UI] Discarding file offer dialog due to state change (offer was likely cancelled).");
        co_return;
    }
    // A stored session resumes into its own save folder: that folder is proposed (and locked once a
    // resume offset is found), and the offset is counted in the staging folder inside it.
    std::string proposed = Platform::ChooseReceiveFolder(surface_.Config().ReceiverPath.value_or(""), Platform::CurrentReceiveFallbacks()).string();
    if (hasCandidate && candidate->SaveFolder && !candidate->SaveFolder->empty()) proposed = *candidate->SaveFolder;

    FileOfferDialogViewModel::Options options;
    options.FileCount = fileCount;
    options.TotalBytes = totalBytes;
    options.SaveFolder = proposed;
    options.ManifestJson = manifestJson;
    options.Files.emplace(); // its rows follow once the manifest is read (ShowOfferFilesAsync)
    options.IsCalculating = hasCandidate;
    options.Ui = surface_.Deps().Ui.get();
    options.Executor = Executor();
    QPointer<FileOfferDialogViewModel> dialog = new FileOfferDialogViewModel(std::move(options), &Vm());
    currentOfferDialog_ = dialog.data();
    auto decisionSlot = dialog->Decision();

    SpawnLogged(ShowOfferFilesAsync(dialog, manifestJson), "OfferFiles");
    auto offset = std::make_shared<std::int64_t>(0);
    if (hasCandidate) {
        SpawnLogged(CountResumeOffsetAsync(dialog, proposed, manifestJson, totalBytes, offset, Token()),
                  "ResumeCount");
    }
    if (surface_.Deps().Ui) {
        SpawnLogged(ShowOfferDialogAsync(surface_.Deps().Ui, dialog), "OfferDialog");
    }
    // The decision made by anyone else (the sender withdrew the offer, the session ended) closes the dialog.
    auto dialogOpen = std::make_shared<CancellationSource>(CancellationSource::CreateLinked(Token()));
    SpawnLogged(CloseOfferDialogWhenDecidedAsync(peer, dialog, dialogOpen->Token()), "OfferDecided");

    OfferDialogDecision decision;
    try {
        decision = co_await decisionSlot->WaitAsync(Token());
    } catch (const OperationCanceledException&) {
        co_return;
    }
    dialogOpen->Cancel();
    if (currentOfferDialog_ == dialog.data()) currentOfferDialog_ = nullptr;
    if (!surface_.Deps().Ui && dialog) dialog->deleteLater();
    Log::Information("[UI] User decision for batch {Id}: Accepted={Accepted}, Path={Path}", batchId.toStdString(),
                     decision.Accepted, decision.Folder.value_or(""));

    const bool accepted = decision.Accepted && decision.Folder && peer == surface_.CurrentPeer() &&
                          peer->State() == Transfer::PeerState::Negotiating;
    std::int64_t resumeOffset = 0;
    std::shared_ptr<OneShot<void>> sessionSaved;
    if (accepted) {
        // The offset counts only what lies in the staging folder of the folder finally chosen.
        if (decision.Folder == proposed) resumeOffset = *offset;
        Vm().HideBanner();
        Transfer::PendingReceiveTransfer session;
        session.BatchId = batchId.toStdString();
        session.StagingFolderPath = StagingFolderPath(*decision.Folder, batchId.toStdString());
        session.SaveFolder = *decision.Folder;
        session.TotalBytes = totalBytes;
        session.FileCount = fileCount;
        session.ManifestJson = manifestJson;
        session.Timestamp = SessionTimestampNow();
        if (surface_.Deps().Sessions) {
            sessionSaved = std::make_shared<OneShot<void>>();
            SpawnLogged(SaveSessionAsync(surface_.Deps().Sessions, std::move(session), sessionSaved), "ReceiveSession");
        }
    }
    peer->DecideOffer(PeerOfferDecision{accepted ? decision.Folder : std::nullopt, resumeOffset, accepted});
    if (!accepted) co_return;
    if (resumeOffset > 0) {
        Vm().SetStatusMessage(ResumingText);
        Vm().ShowToast(QStringLiteral("Resuming Transfer"), ResumingText, NotificationType::Information);
    }
    surface_.TrackProgress();

    surface_.Config().ReceiverPath = *decision.Folder;
    surface_.Writer().Save(surface_.Config(), "Could not store the receive folder");
    Log::Information("[UI] Receive transfer started.");
    Transfer::FileTransferStatus status = Transfer::FileTransferStatus::Etc;
    try {
        status = co_await completed->WaitAsync(Token());
    } catch (const OperationCanceledException&) {
        co_return;
    }
    Log::Information("[UI] Receive transfer finished with status: {Status}", ToString(status));
    // The resume's status line goes with the first progress report; a rest that ends before one reached the
    // window would leave it standing beside the outcome.
    if (resumeOffset > 0 && Vm().StatusMessage() == ResumingText) Vm().SetStatusMessage(QString());
    try {
        if (sessionSaved) co_await sessionSaved->WaitAsync(Token()); // a batch can end before its session is written
    } catch (const OperationCanceledException&) {
        co_return;
    }
    if (surface_.Deps().Sessions && (status == Transfer::FileTransferStatus::Completed || status == Transfer::FileTransferStatus::CancelledFilesChanged)) {
        co_await surface_.Deps().Sessions->RemoveSessionAsync(batchId.toStdString(), Transfer::TransferDirection::Receiving,
                                                    status == Transfer::FileTransferStatus::CancelledFilesChanged);
    }
    QueuePendingTransfersRefresh();
    surface_.ShowTransferOutcome(status);
}

asio::awaitable<void> ReceiveFlow::CloseOfferDialogWhenDecidedAsync(std::shared_ptr<IPeerSession> peer,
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

void ReceiveFlow::CloseOfferDialog() {
    auto* dialog = qobject_cast<FileOfferDialogViewModel*>(currentOfferDialog_.data());
    currentOfferDialog_ = nullptr;
    if (dialog) dialog->Decide(OfferDialogDecision{});
}

// ---------------------------------------------------------------------------------------------------------
// Pending transfers
// ---------------------------------------------------------------------------------------------------------

void ReceiveFlow::QueuePendingTransfersRefresh() {
    auto bridge = surface_.Bridge();
    bridge->Post([alive = Alive(), flow = this] {
        if (!alive.expired() && !flow->IsDisposed()) flow->Spawn(flow->RefreshPendingTransfersSafeAsync(), "PendingRefresh");
    });
}

asio::awaitable<void> ReceiveFlow::RefreshPendingTransfersSafeAsync() {
    std::exception_ptr failure;
    try {
        co_await LoadPendingTransfersAsync();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) Log::Error(failure, "[UI] Failed to refresh pending transfers");
}

asio::awaitable<void> ReceiveFlow::RefreshPendingTransfers() { co_await LoadPendingTransfersAsync(); }

// The finished batch's row leaves the list now, not with the next load. A load begun before its session was
// removed may still hold it: such loads are not applied (the refresh queued after this one is).
void ReceiveFlow::DropPendingSendRow(const QString& batchId) {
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
asio::awaitable<void> ReceiveFlow::LoadPendingTransfersAsync() {
    if (!surface_.Deps().Sessions) co_return;
    const std::uint64_t number = ++pendingLoadsStarted_;
    auto sends = co_await surface_.Deps().Sessions->LoadAllSendSessionsAsync();
    auto receives = co_await surface_.Deps().Sessions->LoadAllReceiveSessionsAsync();
    if (number != pendingLoadsStarted_ || IsDisposed()) co_return;

    for (auto* row : std::exchange(pendingTransfers_, {})) row->deleteLater();
    for (const auto& session : sends) {
        auto* row = new PendingTransferDisplay(&Vm());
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
        auto* row = new PendingTransferDisplay(&Vm());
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
asio::awaitable<void> ReceiveFlow::RemovePendingTransfer(QVariant parameter) {
    QPointer<PendingTransferDisplay> row = qobject_cast<PendingTransferDisplay*>(parameter.value<QObject*>());
    if (!row || !pendingTransfers_.contains(row.data()) || row->IsRemoving()) co_return;
    row->SetIsRemoving(true);
    const QString batchId = row->BatchId;
    const bool incoming = row->Direction == Transfer::TransferDirection::Receiving;
    std::exception_ptr failure;
    try {
        if (incoming && surface_.Deps().Ui) {
            MessageBoxRequest request{"Delete Staged Transfer?",
                                      "Are you sure you want to permanently delete these received files?",
                                      MessageBoxButtons::YesNo, MessageBoxIcon::Warning};
            const MessageBoxResult answer = co_await surface_.Deps().Ui->ShowMessageBoxAsync(std::move(request));
            if (answer != MessageBoxResult::Yes) {
                if (row) row->SetIsRemoving(false);
                co_return;
            }
        }
        if (surface_.Deps().Sessions) {
            co_await surface_.Deps().Sessions->RemoveSessionAsync(batchId.toStdString(),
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


PendingTransfersModel* ReceiveFlow::PendingTransfersRows() {
    if (!pendingRowsModel_) {
        pendingRowsModel_ = new PendingTransfersModel(&Vm());
        pendingRowsModel_->Reset(pendingTransfers_);
    }
    return pendingRowsModel_;
}

PendingSendTransfersModel* ReceiveFlow::PendingSendTransfersRows() {
    if (!pendingSendRowsModel_) pendingSendRowsModel_ = new PendingSendTransfersModel(PendingTransfersRows(), &Vm());
    return pendingSendRowsModel_;
}

void ReceiveFlow::NotifyPendingListChanged() {
    if (pendingRowsModel_) pendingRowsModel_->Reset(pendingTransfers_);
    surface_.NotifyChanged("PendingTransfers");
    surface_.NotifyChanged("HasPendingTransfers");
    surface_.NotifyChanged("HasPendingSendTransfers");
    surface_.NotifyChanged("PendingSendTransfers");
}

} // namespace Merrowgate::Gui
