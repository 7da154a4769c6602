// The outgoing side of the main window's transfers (see SendFlow.h).
#include "ViewModels/SendFlow.h"

#include <QFileInfo>

#include <chrono>
#include <string>
#include <vector>

#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Foundation/OneShot.h"
#include "Ports/IPeerSession.h"
#include "Shell/AppConfig.h"
#include "ViewModels/ConnectionAttempt.h"
#include "ViewModels/MainWindowDependencies.h"
#include "ViewModels/MainWindowSurface.h"
#include "ViewModels/MainWindowViewModel.h"
#include "ViewModels/PendingTransferDisplay.h"
#include "ViewModels/SettingsWriter.h"
#include "ViewModels/StagedItemsModel.h"
#include "ViewModels/TransferTexts.h"

namespace Merrowgate::Gui {

namespace {

using std::chrono_literals::operator""ms;

// How long a send waits for its outcome after the peer went idle (or lost its session) without one.
constexpr std::chrono::milliseconds IdleWithoutOutcomeGrace = 1000ms;

// Keeps the order of the list and converts each path to UTF-8, the encoding toStdString gives.
std::vector<std::string> ToStdPaths(const QStringList& list) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (const QString& item : list) out.push_back(item.toStdString());
    return out;
}

// The window states that belong to a batch. SendBatchAsync asks this after the outcome, to decide
// whether the window still has to be brought out of one of them.
bool InBatchState(AppState state) {
    return state == AppState::InRoom_Gathering || state == AppState::InRoom_Negotiating ||
           state == AppState::InRoom_Transferring || state == AppState::InRoom_Paused;
}

// A peer takes a new batch when it is idle or rests after a completed one.
bool IsReadyForBatch(Transfer::PeerState state) {
    return state == Transfer::PeerState::Idle || state == Transfer::PeerState::Completed;
}

// Carries the peer's outcome over into the send's own one-shot, which EndSendWithoutOutcomeAsync
// can complete as well. Cancelling the token ends the wait quietly and leaves the target as it is.
asio::awaitable<void> ForwardOutcomeAsync(std::shared_ptr<OneShot<Transfer::FileTransferStatus>> from,
                                          std::shared_ptr<OneShot<Transfer::FileTransferStatus>> to, CancellationToken token) {
    try {
        const Transfer::FileTransferStatus status = co_await from->WaitAsync(token);
        // TryComplete, because the grace period may have completed the target first; the earlier
        // result then stands.
        to->TryComplete(status);
    } catch (const OperationCanceledException&) {
    }
}

} // namespace

SendFlow::SendFlow(MainWindowSurface& surface, const UiExecutor& like, StagedItemsModel& staged)
    : MainWindowFlow(surface, like), staged_(staged) {}

SendFlow::~SendFlow() = default;

// ---------------------------------------------------------------------------------------------------------
// Staging
// ---------------------------------------------------------------------------------------------------------

// Adds dropped or picked paths: existing files and folders only, each once (exact comparison), in order.
void SendFlow::AddStagedItems(const QStringList& paths) {
    for (const QString& path : paths) {
        // The check reads the staged list anew for each path, so a path given twice in one call is
        // added once. Since case counts, "a.txt" and "A.txt" are two entries.
        if (path.isEmpty() || staged_.Paths().contains(path, Qt::CaseSensitive)) continue;
        const QFileInfo info(path);
        // Something that exists but is neither a file nor a folder, such as a device, is skipped
        // too.
        if (!info.exists() || !(info.isFile() || info.isDir())) continue;
        staged_.Add(path);
    }
    // One notification for the whole call, sent even when no path was added.
    surface_.NotifyChanged("CanSend");
}

void SendFlow::NotifyStagedItemsChanged() {
    surface_.NotifyChanged("CanSend");
}

void SendFlow::RemoveStagedItem(const QVariant& parameter) {
    staged_.Remove(parameter.toString());
    NotifyStagedItemsChanged();
}

void SendFlow::ClearStagedItems() {
    staged_.Clear();
    NotifyStagedItemsChanged();
}

asio::awaitable<void> SendFlow::BrowseFiles() {
    // The dialogs are an optional dependency; without them browsing does nothing.
    if (!surface_.Deps().Ui) co_return;
    auto picked = co_await surface_.Deps().Ui->PickFilesAsync("Select files to send");
    QStringList paths;
    // Empty entries are left out, and when no path remains the staged list is not touched and no
    // notification goes out.
    for (const auto& p : picked)
        if (!p.empty()) paths.append(QString::fromStdString(p));
    if (!paths.isEmpty()) AddStagedItems(paths);
}

asio::awaitable<void> SendFlow::BrowseFolders() {
    if (!surface_.Deps().Ui) co_return;
    auto picked = co_await surface_.Deps().Ui->PickFoldersAsync("Select folders to send");
    QStringList paths;
    for (const auto& p : picked)
        if (!p.empty()) paths.append(QString::fromStdString(p));
    if (!paths.isEmpty()) AddStagedItems(paths);
}

// ---------------------------------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------------------------------

asio::awaitable<void> SendFlow::SendFiles() { co_await SendBatchAsync(std::nullopt); }

// One send attempt, from the scan to the outcome. expectedBatchId: the pending send it resumes (the peer
// refuses when the files no longer give that id); it lives only for this attempt.
asio::awaitable<void> SendFlow::SendBatchAsync(std::optional<QString> expectedBatchId) {
    // The attempt talks to this peer to its end, even if the window's current peer changes while
    // it waits.
    auto peer = surface_.CurrentPeer();
    if (!peer || staged_.IsEmpty()) co_return;
    // A send starting while a batch runs would cancel that batch (and delete its pending session).
    if (!Vm().CanSend() || !IsReadyForBatch(peer->State())) {
        Log::Information("[UI] Send not started: a batch is already running. PeerState: {State}", ToString(peer->State()));
        co_return;
    }
    // Marks the send as running until it ends, whichever way it ends: also when its frame is dropped after the
    // flow was disposed (then the flow may be gone, and only the shared flag is cleared).
    struct SendRunMark {
        SendRunMark(std::shared_ptr<bool> running, MainWindowSurface& surface, std::weak_ptr<const char> alive)
            : Running(std::move(running)), Surface(&surface), Alive(std::move(alive)) {
            *Running = true;
            Surface->NotifyChanged("CanSend");
        }
        // The flag is cleared before the notification, so whoever reads it in response already
        // sees the send as ended.
        ~SendRunMark() {
            *Running = false;
            if (!Alive.expired()) Surface->NotifyChanged("CanSend");
        }
        // A copy would clear the flag in its own destructor while the send is still running.
        SendRunMark(const SendRunMark&) = delete;
        SendRunMark& operator=(const SendRunMark&) = delete;
        std::shared_ptr<bool> Running;
        MainWindowSurface* Surface;
        std::weak_ptr<const char> Alive;
    };
    // Nothing suspends between the check above and this mark, so a second send on the same thread
    // cannot slip in between. From here on every exit, including an exception, clears the flag.
    const SendRunMark running(running_, surface_, Alive());
    Vm().HideBanner();
    // A copy taken before the first wait: changes to the staged list during the send do not alter
    // what this attempt sends.
    const QStringList paths = staged_.Paths();
    // Peer and window each carry a sending flag; they are set together here and cleared together
    // after a failure or an outcome.
    peer->SetIsSending(true);
    Vm().SetIsSending(true);
    surface_.NotifyChanged("CanSend");
    surface_.TrackProgress();

    // Remember the folder of the selection; a failed save does not stop the send.
    const QFileInfo first(paths.front());
    // A folder is remembered as itself, a file by its parent: the folder /data/pics gives
    // /data/pics, and so does the file /data/pics/a.png.
    const QString folder = first.isDir() ? paths.front() : first.path();
    if (!folder.trimmed().isEmpty()) {
        surface_.Config().SenderPath = folder.toStdString();
        surface_.Writer().Save(surface_.Config(), "Could not store the folder of the sent selection");
    }
    // StartSending takes no paths, so the peer must have them before that call.
    peer->SetSendPaths(ToStdPaths(paths));
    Vm().SetStatusMessage(QStringLiteral("Gathering files..."));
    // Fired before the scan starts, so that the failure branch below can recognise the gathering
    // state and cancel it.
    Vm().TryFire(AppTrigger::StartGathering);
    pendingBatchId_ = expectedBatchId.value_or(QString());
    Log::Information("[UI] Initiating file send. Paths count: {Count}. PendingBatchId: {BatchId}", paths.size(),
                     pendingBatchId_.toStdString());

    std::optional<std::string> expected;
    // A fresh send leaves this empty and so gives the peer no id to compare with.
    if (expectedBatchId) expected = expectedBatchId->toStdString();
    std::exception_ptr failure;
    try {
        co_await peer->StartSending(std::move(expected));
    } catch (...) {
        // The exception is kept for later because a coroutine cannot await inside a catch block,
        // and the failure branch has to await the removal of the session.
        failure = std::current_exception();
    }
    if (failure) {
        const SendFailure f = ClassifySendFailure(failure);
        peer->SetIsSending(false);
        Vm().SetIsSending(false);
        surface_.NotifyChanged("CanSend");
        Vm().SetStatusMessage(QStringLiteral(""));
        // The state is read again after the wait; Cancel is fired only if the window is still
        // gathering.
        if (Vm().State() == AppState::InRoom_Gathering) Vm().TryFire(AppTrigger::Cancel);
        // A cancelled preparation returns before the session removal below, so a resumed send
        // keeps its stored session and can be tried again. It shows a toast, not the error banner.
        if (f.Kind == SendFailureKind::Cancelled) {
            Log::Information("[UI] Send transfer preparation was canceled by user.");
            pendingBatchId_.clear();
            Vm().ShowToast(QStringLiteral("Gathering Canceled"), QStringLiteral("Gathering canceled."), NotificationType::Information);
            co_return;
        }
        if (f.Kind == SendFailureKind::BatchMismatch) {
            Log::Warning("[UI] Batch mismatch detected during send: {Message}", f.Message.toStdString());
        } else {
            Log::Warning(failure, "[UI] Send failed before transfer started: {Message}", f.Message.toStdString());
        }
        Vm().ShowBanner(QStringLiteral("Transfer Failed"), f.BannerText, NotificationType::Error);
        pendingBatchId_.clear();
        // Only a resumed send has a stored session to drop here. This covers a batch mismatch and
        // the other failures alike, and the list is then reloaded so the row follows the store.
        if (expectedBatchId && surface_.Deps().Sessions) {
            co_await surface_.Deps().Sessions->RemoveSessionAsync(expectedBatchId->toStdString(), Transfer::TransferDirection::Sending, false);
            co_await surface_.LoadPendingTransfersAsync();
        }
        co_return;
    }
    pendingBatchId_.clear();

    Log::Information("[UI] Waiting for transfer completion...");
    auto outcome = std::make_shared<OneShot<Transfer::FileTransferStatus>>();
    // Published so that OnEndedWithoutOutcome can find it. The local pointer keeps the object
    // alive for this frame even after the member is reset.
    sendOutcome_ = outcome;
    // Linked to the flow's token, so forwarding stops on shutdown, yet it can also be cancelled
    // alone once an outcome came from the grace period and the peer's own may still be missing.
    auto forwarding = CancellationSource::CreateLinked(Token());
    SpawnLogged(ForwardOutcomeAsync(peer->FileTransferCompleted(), outcome, forwarding.Token()), "SendOutcome");
    Transfer::FileTransferStatus status = Transfer::FileTransferStatus::Etc;
    try {
        status = co_await outcome->WaitAsync(Token());
    } catch (const OperationCanceledException&) {
        forwarding.Cancel();
        co_return; // shutting down
    }
    forwarding.Cancel();
    // Only this attempt's outcome is taken out; if the member holds a different one by now, it
    // stays.
    if (sendOutcome_ == outcome) sendOutcome_.reset();
    Log::Information("[UI] File transfer finished with status: {Status}", ToString(status));

    // After these two outcomes the stored session is removed. With another one, Etc for example,
    // it is left in place here, so the batch can still be resumed. An empty id means no scan
    // result is held, so there is nothing to look up.
    if ((status == Transfer::FileTransferStatus::Completed || status == Transfer::FileTransferStatus::CancelledFilesChanged) &&
        !lastScannedBatchId_.isEmpty() && surface_.Deps().Sessions) {
        co_await surface_.Deps().Sessions->RemoveSessionAsync(lastScannedBatchId_.toStdString(), Transfer::TransferDirection::Sending, false);
        // Takes the row out directly, ahead of the full refresh queued below.
        surface_.DropPendingSendRow(lastScannedBatchId_);
    }
    surface_.QueuePendingTransfersRefresh();
    // Cleared only after the removal, which needs the id. An acceptance arriving later for this
    // batch then fails the id check in SaveAcceptedSendAsync and stores nothing.
    lastScannedBatchId_.clear();
    lastScannedPaths_.clear();
    peer->SetIsSending(false);
    Vm().SetIsSending(false);
    surface_.NotifyChanged("CanSend");
    // If the window has already left the batch states, by a peer event for instance, no further
    // trigger is fired.
    if (InBatchState(Vm().State())) Vm().TryFire(AppTrigger::Cancel);
    surface_.ShowTransferOutcome(status);
}

// The peer returned to idle (or lost its session) while a send waited for its outcome: a conforming peer
// gives the outcome at once; one that never does ends the send as Etc after a short grace.
asio::awaitable<void> SendFlow::EndSendWithoutOutcomeAsync(std::shared_ptr<OneShot<Transfer::FileTransferStatus>> outcome) {
    // The wait gives a late outcome time to arrive. If the peer goes idle at 0 ms and reports at
    // 300 ms, that report wins, and at 1000 ms the TryComplete below returns false and nothing is
    // logged.
    try {
        co_await Pause(IdleWithoutOutcomeGrace, Token());
    } catch (const OperationCanceledException&) {
        co_return;
    }
    if (outcome->TryComplete(Transfer::FileTransferStatus::Etc))
        Log::Warning("[UI] The peer went idle without an outcome for the running send; the send ends.");
}

asio::awaitable<void> SendFlow::SaveAcceptedSendAsync(QString batchId) {
    Log::Information("[UI] Batch accepted: {BatchId}", batchId.toStdString());
    // The session is built from the last scan, so an acceptance of a different batch must not be
    // stored with those paths and sizes.
    if (batchId != lastScannedBatchId_ || lastScannedBatchId_.isEmpty() || !surface_.Deps().Sessions) co_return;
    Transfer::PendingSendTransfer session;
    // The record is filled completely before the await, so a new scan or a cleared staging during
    // the save cannot mix into it.
    session.BatchId = lastScannedBatchId_.toStdString();
    session.TotalBytes = lastScannedTotalBytes_;
    session.Paths = ToStdPaths(lastScannedPaths_);
    session.Timestamp = SessionTimestampNow();
    std::exception_ptr failure;
    try {
        co_await surface_.Deps().Sessions->SaveSendSessionAsync(std::move(session));
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed save is only logged: the transfer itself goes on, and the list refresh is skipped.
    if (failure) {
        Log::Error(failure, "[UI] Failed to save accepted send session.");
        co_return;
    }
    surface_.QueuePendingTransfersRefresh();
}

// Withdraws the own batch: stops a running scan and withdraws an offer that is out; the peer ignores the
// part that does not apply (so a cancel at the boundary between the two is never lost).
asio::awaitable<void> SendFlow::CancelBatchOffer() {
    auto peer = surface_.CurrentPeer();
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

asio::awaitable<void> SendFlow::PauseTransfer() {
    // The window's state is not changed here, so a failed request leaves it as it was. The
    // exception is logged and does not reach the caller; ResumeTransfer and CancelTransfer work
    // the same way.
    auto peer = surface_.CurrentPeer();
    if (!peer) co_return;
    try {
        co_await peer->PauseTransfer();
    } catch (...) {
        Log::Debug(std::current_exception(), "[UI] Pausing the transfer failed");
    }
}

asio::awaitable<void> SendFlow::ResumeTransfer() {
    auto peer = surface_.CurrentPeer();
    if (!peer) co_return;
    try {
        co_await peer->ResumeTransfer();
    } catch (...) {
        Log::Debug(std::current_exception(), "[UI] Resuming the transfer failed");
    }
}

asio::awaitable<void> SendFlow::CancelTransfer() {
    auto peer = surface_.CurrentPeer();
    if (!peer) co_return;
    try {
        co_await peer->CancelTransfer(std::nullopt);
    } catch (...) {
        Log::Debug(std::current_exception(), "[UI] Cancelling the transfer failed");
    }
}

asio::awaitable<void> SendFlow::SendPendingTransfer(QVariant parameter) {
    // The cast gives null for an empty parameter or an object of another type, and the next check
    // then ends the call.
    auto* row = qobject_cast<PendingTransferDisplay*>(parameter.value<QObject*>());
    if (!row || row->Direction != Transfer::TransferDirection::Sending || !row->Paths || row->Paths->isEmpty()) co_return;
    // Only into an idle room: a send now would cancel the running batch.
    if (!surface_.CurrentPeer() || Vm().IsTransferInitiated() || Vm().IsSending() || *running_ || !IsReadyForBatch(surface_.CurrentPeer()->State())) {
        // Refused before the staged list is replaced, so the user's current selection survives.
        Log::Information("[UI] Pending send {BatchId} not started: a batch is already running.", row->BatchId.toStdString());
        co_return;
    }
    // Copied out of the row, because the pending list may be reloaded while the send runs and the
    // row may then be gone.
    const QString batchId = row->BatchId;
    // SendBatchAsync takes its paths from the staged list, so the stored ones replace the current
    // selection first.
    staged_.Assign(*row->Paths);
    NotifyStagedItemsChanged();
    co_await SendBatchAsync(batchId);
}

// ---------------------------------------------------------------------------------------------------------
// Peer events
// ---------------------------------------------------------------------------------------------------------

void SendFlow::OnBatchScanned(const QString& batchId, std::int64_t totalBytes, const QStringList& paths) {
    // Kept for two later steps: SaveAcceptedSendAsync builds the stored session from these values,
    // and the end of SendBatchAsync removes the session by this id. The scan must therefore be
    // reported before the acceptance, or nothing is saved.
    lastScannedBatchId_ = batchId;
    lastScannedTotalBytes_ = totalBytes;
    lastScannedPaths_ = paths;
}

void SendFlow::OnBatchAccepted(const QString& batchId) { Spawn(SaveAcceptedSendAsync(batchId), "SaveAcceptedSend"); }

void SendFlow::OnEndedWithoutOutcome() {
    // Does nothing unless a send is waiting for its outcome. The coroutine gets this very
    // one-shot, so a send started during the grace period, which has its own, is not ended by it.
    if (sendOutcome_ && !sendOutcome_->IsCompleted()) Spawn(EndSendWithoutOutcomeAsync(sendOutcome_), "SendWithoutOutcome");
}

// Forgets the last scan along with the selection, so an acceptance that arrives afterwards stores
// no session. The sending flags and a waiting outcome are not touched.
void SendFlow::ClearStaging() {
    staged_.Clear();
    pendingBatchId_.clear();
    lastScannedBatchId_.clear();
    lastScannedPaths_.clear();
    NotifyStagedItemsChanged();
}

} // namespace Merrowgate::Gui
