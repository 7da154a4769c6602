#pragma once
// Reaches the transfer state of the main view model that the binding surface does not show, for the
// transfer tests: the connected peer (as the connection flows set it), the pending batch id, the scan
// record, the open offer dialog.
#include <memory>

#include "Ports/IPeerSession.h"
#include "ViewModels/FileOfferDialogViewModel.h"
#include "ViewModels/MainWindowViewModel.h"
#include "ViewModels/ReceiveFlow.h"
#include "ViewModels/SendFlow.h"
#include "ViewModels/SessionFlow.h"

namespace Merrowgate::Gui {

struct TransferTestAccess {
    // As a connection flow does: the peer becomes the current one and is wired.
    static void Connect(MainWindowViewModel& vm, const std::shared_ptr<IPeerSession>& peer) {
        vm.session_->HoldPeer(peer);
        vm.SetPeerTransferHandlers(peer);
    }
    static void Disconnect(MainWindowViewModel& vm) { vm.ResetTransfersAfterDisconnect(); }
    static void HandleOutcome(MainWindowViewModel& vm, Transfer::FileTransferStatus status) { vm.HandleFileTransferCompleted(status); }
    static void TrackProgress(MainWindowViewModel& vm) { vm.TrackProgress(); }
    static QString PendingBatchId(const MainWindowViewModel& vm) { return vm.send_->PendingBatchId(); }
    static QString LastScannedBatchId(const MainWindowViewModel& vm) { return vm.send_->LastScannedBatchId(); }
    static QString CompletionSummary(const MainWindowViewModel& vm) { return vm.completionSummary_; }
    static FileOfferDialogViewModel* Dialog(const MainWindowViewModel& vm) {
        return vm.receive_->OpenDialog();
    }
    static asio::awaitable<void> LoadPending(MainWindowViewModel& vm) { return vm.receive_->LoadPendingTransfersAsync(); }
    static void SetReceiverPath(MainWindowViewModel& vm, const std::string& path) { vm.config_.ReceiverPath = path; }
};

} // namespace Merrowgate::Gui
