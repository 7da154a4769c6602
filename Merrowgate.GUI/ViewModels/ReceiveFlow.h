#pragma once
// The incoming side of the main window's transfers: an offer from the peer, its dialog, the receive to its
// outcome (resuming into a stored session's folder), and the list of pending transfers (loading, removing).
//
// Every coroutine runs in the flow's scope: the offer's flow (the stored session, the manifest read on the
// file pool, the dialog's decision, the session save, the outcome), the resume count on the file pool, the
// dialog's window and the wait for a decision made by anyone else. Dispose closes the scope, then rejects an
// offer still waiting in its dialog and closes the dialog.
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <string>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "ViewModels/MainWindowFlow.h"

namespace Merrowgate::Gui {

class IPeerSession;
class FileOfferDialogViewModel;
class PendingTransferDisplay;
class PendingTransfersModel;
class PendingSendTransfersModel;

class ReceiveFlow final : public MainWindowFlow {
public:
    using MainWindowFlow::MainWindowFlow;
    ~ReceiveFlow() override;

    // Closes the scope, then rejects an offer still waiting in its dialog and closes the dialog.
    void Dispose() override;

    // ---- Incoming offers ----
    // The peer offered a batch (UI thread, current peer): its flow starts.
    void OnBatchOffered(const std::shared_ptr<IPeerSession>& peer, const QString& batchId, std::int32_t fileCount,
                        std::int64_t totalBytes, std::string manifestJson);
    // The open offer's dialog (none: null).
    FileOfferDialogViewModel* OpenDialog() const;
    // Closes the dialog, not accepted (none open: nothing).
    void CloseOfferDialog();

    // ---- Pending transfers ----
    const QList<PendingTransferDisplay*>& Rows() const noexcept { return pendingTransfers_; }
    // The same rows as list models for the views (created on first use).
    PendingTransfersModel* PendingTransfersRows();
    PendingSendTransfersModel* PendingSendTransfersRows();
    // Posts one refresh of the list (through the bridge).
    void QueuePendingTransfersRefresh();
    asio::awaitable<void> RefreshPendingTransfers();
    asio::awaitable<void> LoadPendingTransfersAsync();
    void DropPendingSendRow(const QString& batchId);
    asio::awaitable<void> RemovePendingTransfer(QVariant parameter);

private:
    asio::awaitable<void> ReceiveOfferAsync(std::shared_ptr<IPeerSession> peer, QString batchId, std::int32_t fileCount,
                                            std::int64_t totalBytes, std::string manifestJson);
    // Closes the dialog (not accepted) once the offer's decision has been made by anyone but the dialog.
    asio::awaitable<void> CloseOfferDialogWhenDecidedAsync(std::shared_ptr<IPeerSession> peer,
                                                           QPointer<FileOfferDialogViewModel> dialog, CancellationToken token);
    asio::awaitable<void> RefreshPendingTransfersSafeAsync();
    void NotifyPendingListChanged();

    QPointer<QObject> currentOfferDialog_;
    QList<PendingTransferDisplay*> pendingTransfers_;
    // Numbers of the pending-list loads: only the newest started load is applied.
    std::uint64_t pendingLoadsStarted_ = 0;
    // The pending rows as list models (created on first use; they mirror pendingTransfers_).
    PendingTransfersModel* pendingRowsModel_ = nullptr;
    PendingSendTransfersModel* pendingSendRowsModel_ = nullptr;
};

} // namespace Merrowgate::Gui
