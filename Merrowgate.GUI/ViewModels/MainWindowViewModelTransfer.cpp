// Sending, receiving, pause/resume/cancel and the pending-transfers list of the main view model.
//
// STUB FILE: the command getters and the shape of each flow stand here; the flows are built by the
// sending/receiving work.
#include "ViewModels/MainWindowViewModel.h"

#include <QFileInfo>

#include "Foundation/Log.h"
#include "Ports/IPeerSession.h"
#include "ViewModels/PendingTransferDisplay.h"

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

// Adds dropped or picked paths: existing ones only, each once, in the given order.
void MainWindowViewModel::AddStagedItems(const QStringList& paths) {
    bool changed = false;
    for (const QString& path : paths) {
        if (path.isEmpty() || stagedItems_.contains(path) || !QFileInfo::exists(path)) continue;
        stagedItems_.append(path);
        changed = true;
    }
    if (changed) NotifyStagedItemsChanged();
}

void MainWindowViewModel::NotifyStagedItemsChanged() {
    Notify("StagedItems");
    Notify("CanSend");
}

void MainWindowViewModel::RemoveStagedItem(const QVariant& parameter) {
    if (stagedItems_.removeAll(parameter.toString()) > 0) NotifyStagedItemsChanged();
}

void MainWindowViewModel::ClearStagedItems() {
    if (stagedItems_.isEmpty()) return;
    stagedItems_.clear();
    NotifyStagedItemsChanged();
}

// STUB: file picker, then AddStagedItems.
asio::awaitable<void> MainWindowViewModel::BrowseFiles() {
    if (!deps_.Ui) co_return;
    auto picked = co_await deps_.Ui->PickFilesAsync("Select files to send");
    QStringList paths;
    for (const auto& p : picked) paths.append(QString::fromStdString(p));
    AddStagedItems(paths);
}

// STUB: folder picker, then AddStagedItems.
asio::awaitable<void> MainWindowViewModel::BrowseFolders() {
    if (!deps_.Ui) co_return;
    auto picked = co_await deps_.Ui->PickFoldersAsync("Select folders to send");
    QStringList paths;
    for (const auto& p : picked) paths.append(QString::fromStdString(p));
    AddStagedItems(paths);
}

// STUB: send the staged paths as one batch.
asio::awaitable<void> MainWindowViewModel::SendFiles() { co_return; }
// STUB: withdraw the own offer or stop the scan.
asio::awaitable<void> MainWindowViewModel::CancelBatchOffer() { co_return; }
// STUB: pause the running transfer.
asio::awaitable<void> MainWindowViewModel::PauseTransfer() { co_return; }
// STUB: resume the paused transfer.
asio::awaitable<void> MainWindowViewModel::ResumeTransfer() { co_return; }
// STUB: cancel the running transfer.
asio::awaitable<void> MainWindowViewModel::CancelTransfer() { co_return; }
// STUB: reload the pending list from the session store.
asio::awaitable<void> MainWindowViewModel::RefreshPendingTransfers() { co_return; }
// STUB: remove one pending session (the row is the parameter).
asio::awaitable<void> MainWindowViewModel::RemovePendingTransfer(QVariant) { co_return; }
// STUB: send a pending batch again (the row is the parameter).
asio::awaitable<void> MainWindowViewModel::SendPendingTransfer(QVariant) { co_return; }

// STUB: turns a batch outcome into a toast, a banner or the success text.
void MainWindowViewModel::HandleFileTransferCompleted(FileTransferStatus status) { (void)status; }
// STUB: installs the progress callback on the current peer.
void MainWindowViewModel::TrackProgress() {}

void MainWindowViewModel::NotifyPendingListChanged() {
    Notify("PendingTransfers");
    Notify("HasPendingTransfers");
    Notify("HasPendingSendTransfers");
    Notify("PendingSendTransfers");
}

} // namespace Merrowgate::Gui
