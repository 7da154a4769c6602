#pragma once
// The outgoing side of the main window's transfers: staging (drops, pickers, removal), the send from the scan
// to its outcome, the withdrawal of an offer, pause/resume/cancel, the save of an accepted batch as a pending
// send, and the resend of a pending one.
//
// One send runs at a time, from its start to its outcome (the peer may already rest in Completed or Idle while
// the outcome is on its way). Peer operations are awaited in the flow's scope (they run on the peer's strand);
// the session store runs on the file pool. The peer's scan and acceptance events reach the flow through the
// view model's transfer wiring, on the UI thread, for the current peer only.
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>

#include "Foundation/AsioFwd.h"
#include "Transfer/PeerTypes.h"
#include "ViewModels/MainWindowFlow.h"

namespace Merrowgate {
template <class T>
class OneShot;
}

namespace Merrowgate::Gui {

class StagedItemsModel;

class SendFlow final : public MainWindowFlow {
public:
    SendFlow(MainWindowSurface& surface, const UiExecutor& like, StagedItemsModel& staged);
    ~SendFlow() override;

    // A send runs (from its start to its outcome): no second one may start.
    bool IsRunning() const noexcept { return *running_; }
    // The pending send the running attempt resumes (empty: none), and the batch the peer scanned last.
    const QString& PendingBatchId() const noexcept { return pendingBatchId_; }
    const QString& LastScannedBatchId() const noexcept { return lastScannedBatchId_; }

    // ---- Staging ----
    // Adds dropped or picked paths: existing files and folders only, each once (exact comparison), in order.
    void AddStagedItems(const QStringList& paths);
    void RemoveStagedItem(const QVariant& parameter);
    void ClearStagedItems();
    asio::awaitable<void> BrowseFiles();
    asio::awaitable<void> BrowseFolders();
    // Forgets the staged items, the pending batch id and the scan record.
    void ClearStaging();

    // ---- Sending ----
    asio::awaitable<void> SendFiles();
    // Resends a pending send (a row of the pending list) into an idle room.
    asio::awaitable<void> SendPendingTransfer(QVariant parameter);
    asio::awaitable<void> CancelBatchOffer();
    asio::awaitable<void> PauseTransfer();
    asio::awaitable<void> ResumeTransfer();
    asio::awaitable<void> CancelTransfer();

    // ---- Peer events (UI thread, current peer) ----
    void OnBatchScanned(const QString& batchId, std::int64_t totalBytes, const QStringList& paths);
    void OnBatchAccepted(const QString& batchId);
    // The peer went idle (or lost its session) while a send may wait for its outcome.
    void OnEndedWithoutOutcome();

private:
    asio::awaitable<void> SendBatchAsync(std::optional<QString> expectedBatchId);
    asio::awaitable<void> SaveAcceptedSendAsync(QString batchId);
    asio::awaitable<void> EndSendWithoutOutcomeAsync(std::shared_ptr<OneShot<Transfer::FileTransferStatus>> outcome);
    void NotifyStagedItemsChanged();

    StagedItemsModel& staged_;
    QString lastScannedBatchId_;
    std::int64_t lastScannedTotalBytes_ = 0;
    QStringList lastScannedPaths_;
    QString pendingBatchId_;
    // Set while a send runs; shared with the running send's mark, which clears it however the send ends.
    std::shared_ptr<bool> running_ = std::make_shared<bool>(false);
    // The running send's outcome (completed by the peer, or as Etc when the peer went idle without one).
    std::shared_ptr<OneShot<Transfer::FileTransferStatus>> sendOutcome_;
};

} // namespace Merrowgate::Gui
