// The sending, receiving and pending-list flows of the main view model against a scripted peer: the peer's
// events and transitions are raised by the test as the engine raises them, and the window must follow.
#include <gtest/gtest.h>

#include <filesystem>

#include "Foundation/Errors.h"
#include "Transfer/TransferErrors.h"
#include "ViewModels/PendingTransferDisplay.h"
#include "ViewModels/ResumeCount.h"
#include "ViewModels/TransferTestData.h"
#include "support/TempFolder.h"
#include "support/TestLogSink.h"
#include "support/TransferTestAccess.h"
#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {
namespace {

using S = AppState;
using PS = Transfer::PeerState;
using PT = Transfer::PeerTrigger;
using FS = Transfer::FileTransferStatus;
using Access = TransferTestAccess;
using Merrowgate::Testing::ScopedLogCapture;
using Merrowgate::Testing::TempFolder;

class TransferFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        vm = &h.Create();
        h.AttachToastHost();
        ASSERT_TRUE(vm->TryFire(AppTrigger::EnterRoom));
        peer = std::make_shared<FakePeerSession>(Connection::Role::Server);
        peer->state = PS::Idle;
        Access::Connect(*vm, peer);
        h.Drain();
        h.toasts->toasts.clear();
        file = (temp / "report.pdf").string();
        WriteBytes(file, 100);
    }

    void Transition(PS destination, PT trigger) {
        peer->Transition(destination, trigger);
        h.Drain();
    }
    bool HasToast(const std::string& title, const std::string& message) {
        h.Drain();
        for (const auto& t : h.toasts->toasts)
            if (t.Title == title && t.Message == message) return true;
        return false;
    }
    bool Running(Command* command) { return command->IsRunning(); }
    bool WaitIdle(Command* command, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        return PumpUntil([&] { return !command->IsRunning(); }, deadline);
    }
    // Stages the file and presses Send; returns once the peer was asked to send.
    void StartSend() {
        vm->AddStagedItems({QString::fromStdString(file)});
        ASSERT_TRUE(vm->CanSend());
        ASSERT_TRUE(vm->SendFilesCommand()->Execute());
        ASSERT_TRUE(PumpUntil([&] { return std::ranges::count(peer->calls, std::string("StartSending:")) > 0 || !Running(vm->SendFilesCommand()); }));
    }
    // What the engine raises between the scan and the offer going out.
    void ScanAndOffer(const std::string& batchId = "batch1") {
        peer->OnBatchScanned.Raise(batchId, 100, std::vector<std::string>{file});
        Transition(PS::Negotiating, PT::OfferSent);
    }

    ViewModelHarness h;
    MainWindowViewModel* vm = nullptr;
    std::shared_ptr<FakePeerSession> peer;
    TempFolder temp;
    std::string file;
};

TEST_F(TransferFlowTest, StagingKeepsExistingPathsOnce) {
    const QString a = QString::fromStdString((temp / "a.txt").string());
    const QString upper = QString::fromStdString((temp / "A.txt").string());
    const QString folder = QString::fromStdString((temp / "folder").string());
    WriteBytes(a.toStdString(), 1);
    WriteBytes(upper.toStdString(), 1);
    std::filesystem::create_directories(folder.toStdString());
    EXPECT_FALSE(vm->CanSend());
    vm->AddStagedItems({a, a, QString::fromStdString((temp / "missing").string()), upper, folder, QString()});
    EXPECT_EQ(vm->StagedItems(), (QStringList{a, upper, folder})); // duplicates and missing paths left out
    EXPECT_TRUE(vm->CanSend());
    vm->AddStagedItems({a});
    EXPECT_EQ(vm->StagedItems().size(), 3);
    vm->RemoveStagedItemCommand()->Execute(upper);
    EXPECT_EQ(vm->StagedItems(), (QStringList{a, folder}));
    vm->ClearStagedItemsCommand()->Execute();
    EXPECT_TRUE(vm->StagedItems().isEmpty());
    EXPECT_FALSE(vm->CanSend());
}

// A pending send session is written when the peer accepts, and removed only by a completed batch or one
// whose files changed.
TEST_F(TransferFlowTest, SendOutcomesAndThePendingSession) {
    struct Case {
        const char* name;
        FS status;
        bool accepted;
        bool sessionKept;
        std::string toastTitle; // "" when none
    };
    const std::vector<Case> cases = {
        {"Completed", FS::Completed, true, false, ""},
        {"FilesChanged", FS::CancelledFilesChanged, true, false, ""},
        {"Cancelled", FS::Cancelled, true, true, "Transfer Cancelled"},
        {"SenderLocked", FS::CancelledSenderFileLocked, true, true, ""},
        {"RejectedAlreadyReceiving", FS::RejectedAlreadyReceiving, false, false, "Transfer Rejected"},
        {"RejectedUnwanted", FS::RejectedUnwanted, false, false, "Transfer Rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.sessions->sends.clear();
        peer->calls.clear();
        peer->completed = std::make_shared<OneShot<FS>>();
        h.toasts->toasts.clear();
        StartSend();
        EXPECT_EQ(vm->State(), S::InRoom_Gathering);
        EXPECT_EQ(vm->StatusMessage(), QStringLiteral("Gathering files..."));
        ScanAndOffer();
        EXPECT_EQ(vm->State(), S::InRoom_Negotiating);
        EXPECT_EQ(vm->StatusMessage(), QStringLiteral("Waiting for peer to accept transfer..."));
        EXPECT_TRUE(vm->CanCancelBatchOffer());
        if (c.accepted) {
            peer->OnBatchAccepted.Raise("batch1");
            ASSERT_TRUE(PumpUntil([&] { return !h.sessions->sends.empty(); }));
            EXPECT_EQ(h.sessions->sends.front().Paths, (std::vector<std::string>{file}));
            EXPECT_EQ(h.sessions->sends.front().TotalBytes, 100);
            Transition(PS::Transferring, PT::Accept);
            EXPECT_EQ(vm->State(), S::InRoom_Transferring);
            EXPECT_FALSE(vm->CanExitRoom());
        }
        if (c.status == FS::Completed) {
            peer->progress(Transfer::ProgressInfo::Final(100, 100, 50.0, std::chrono::seconds(2), 100));
            Transition(PS::Completed, PT::Finish);
        } else {
            Transition(PS::Idle, c.accepted ? PT::Cancel : PT::Reject);
        }
        peer->completed->TryComplete(c.status);
        ASSERT_TRUE(WaitIdle(vm->SendFilesCommand()));
        h.Drain();
        EXPECT_EQ(vm->State(), S::InRoom_Idle);
        EXPECT_FALSE(vm->IsSending());
        EXPECT_FALSE(peer->isSending);
        EXPECT_EQ(vm->StagedItems(), QStringList{QString::fromStdString(file)}); // staging survives a send
        EXPECT_EQ(!h.sessions->sends.empty(), c.sessionKept);
        if (!c.toastTitle.empty()) {
            EXPECT_TRUE(std::ranges::any_of(h.toasts->toasts, [&](const Toast& t) { return t.Title == c.toastTitle; }));
        }
        if (c.status == FS::Completed) {
            EXPECT_EQ(vm->SuccessMessage(), QStringLiteral("Transfer completed successfully. (100 B transferred in 2s (50 B/s average))"));
        }
        // The next row sends from wherever this one left the peer: after "Completed" the peer rests in
        // Completed, which takes a new batch like Idle.
    }
}

TEST_F(TransferFlowTest, SendFailuresBeforeTheTransfer) {
    // A cancelled scan.
    peer->startSendingError = std::make_exception_ptr(OperationCanceledException());
    StartSend();
    ASSERT_TRUE(WaitIdle(vm->SendFilesCommand()));
    EXPECT_TRUE(HasToast("Gathering Canceled", "Gathering canceled."));
    EXPECT_EQ(vm->State(), S::InRoom_Idle);
    EXPECT_FALSE(vm->IsSending());

    // A locked file: the banner names it with forward slashes.
    peer->startSendingError = std::make_exception_ptr(Transfer::SenderFileLockedException(
        "docs\\a.txt", "/x/docs/a.txt", std::make_exception_ptr(std::runtime_error("busy"))));
    ASSERT_TRUE(vm->SendFilesCommand()->Execute());
    ASSERT_TRUE(WaitIdle(vm->SendFilesCommand()));
    h.Drain();
    EXPECT_TRUE(vm->IsGlobalAlertVisible());
    EXPECT_EQ(vm->GlobalAlertTitle(), QStringLiteral("Transfer Failed"));
    EXPECT_EQ(vm->GlobalAlertText(), QStringLiteral("Source file is locked (docs/a.txt). Close the app using it and retry."));
    EXPECT_TRUE(h.sessions->removals.empty()); // an ordinary send has no pending session to remove
}

// A pending send whose files changed is refused by the peer: its session goes, the list reloads, and the
// id does not stay behind for the next ordinary send.
TEST_F(TransferFlowTest, PendingSendWithChangedFilesIsRemovedAndLeavesNoBatchIdBehind) {
    Transfer::PendingSendTransfer stored;
    stored.BatchId = "old";
    stored.TotalBytes = 100;
    stored.Paths = std::vector<std::string>{file};
    h.sessions->sends.push_back(stored);
    RunOnUi(vm->Ui(), Access::LoadPending(*vm));
    ASSERT_EQ(vm->PendingSendTransfers().size(), 1);
    peer->startSendingError = std::make_exception_ptr(InvalidOperationException(
        "BATCH_ID_MISMATCH: The files have been modified since the transfer was created. The pending transfer is no longer valid."));
    ASSERT_TRUE(vm->SendPendingTransferCommand()->Execute(QVariant::fromValue<QObject*>(vm->PendingSendTransfers().front())));
    ASSERT_TRUE(WaitIdle(vm->SendPendingTransferCommand()));
    h.Drain();
    EXPECT_EQ(peer->calls.back(), "StartSending:old");
    EXPECT_EQ(vm->GlobalAlertText(),
              QStringLiteral("Files have been modified since the transfer was created. The pending transfer is no longer valid."));
    ASSERT_EQ(h.sessions->removals.size(), 1u);
    EXPECT_EQ(h.sessions->removals[0].BatchId, "old");
    EXPECT_EQ(h.sessions->removals[0].Direction, Transfer::TransferDirection::Sending);
    EXPECT_FALSE(h.sessions->removals[0].DeleteStaging);
    EXPECT_FALSE(vm->HasPendingSendTransfers());
    EXPECT_TRUE(Access::PendingBatchId(*vm).isEmpty());

    // The next ordinary send expects no batch id.
    peer->startSendingError = nullptr;
    ASSERT_TRUE(vm->SendFilesCommand()->Execute());
    ASSERT_TRUE(PumpUntil([&] { return peer->calls.back() == "StartSending:"; }));
    EXPECT_EQ(h.sessions->removals.size(), 1u);
}

// A completed pending send leaves the list as the send ends, not when the list next reloads; the other rows stay.
TEST_F(TransferFlowTest, CompletedPendingSendLeavesTheListAtOnce) {
    for (const char* id : {"old", "other"}) {
        Transfer::PendingSendTransfer stored;
        stored.BatchId = id;
        stored.TotalBytes = 100;
        stored.Paths = std::vector<std::string>{file};
        h.sessions->sends.push_back(stored);
    }
    RunOnUi(vm->Ui(), Access::LoadPending(*vm));
    ASSERT_EQ(vm->PendingSendTransfers().size(), 2);
    ASSERT_TRUE(vm->SendPendingTransferCommand()->Execute(QVariant::fromValue<QObject*>(vm->PendingSendTransfers().front())));
    ASSERT_TRUE(PumpUntil([&] { return !peer->calls.empty() && peer->calls.back() == "StartSending:old"; }));
    ScanAndOffer("old");
    peer->OnBatchAccepted.Raise("old");
    Transition(PS::Transferring, PT::Accept);
    h.sessions->holdLoads = std::make_shared<OneShot<void>>(); // reloads from here on wait
    peer->progress(Transfer::ProgressInfo::Final(100, 100, 50.0, std::chrono::seconds(2), 100));
    Transition(PS::Completed, PT::Finish);
    peer->completed->TryComplete(FS::Completed);
    ASSERT_TRUE(WaitIdle(vm->SendPendingTransferCommand()));
    h.Drain();
    const auto rows = vm->PendingSendTransfers();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(qobject_cast<PendingTransferDisplay*>(rows.front())->BatchId, QStringLiteral("other"));

    // The reloads that waited (some began before the removal) leave the list as it is.
    h.sessions->holdLoads->TryComplete();
    h.Drain();
    ASSERT_EQ(vm->PendingSendTransfers().size(), 1);
    EXPECT_EQ(qobject_cast<PendingTransferDisplay*>(vm->PendingSendTransfers().front())->BatchId, QStringLiteral("other"));
}

// No send starts while a batch runs: it would cancel that batch and delete its pending session.
TEST_F(TransferFlowTest, NoSendWhileABatchRuns) {
    Transfer::PendingSendTransfer stored;
    stored.BatchId = "old";
    stored.Paths = std::vector<std::string>{file};
    h.sessions->sends.push_back(stored);
    RunOnUi(vm->Ui(), Access::LoadPending(*vm));
    vm->AddStagedItems({QString::fromStdString(file)});
    // An incoming offer is being decided: the window is idle, the peer is not.
    Transition(PS::Negotiating, PT::OfferReceived);
    ASSERT_TRUE(vm->SendPendingTransferCommand()->Execute(QVariant::fromValue<QObject*>(vm->PendingSendTransfers().front())));
    ASSERT_TRUE(WaitIdle(vm->SendPendingTransferCommand()));
    ASSERT_TRUE(vm->SendFilesCommand()->Execute());
    ASSERT_TRUE(WaitIdle(vm->SendFilesCommand()));
    // A transfer is running.
    Transition(PS::Transferring, PT::Accept);
    EXPECT_EQ(vm->State(), S::InRoom_Transferring);
    ASSERT_TRUE(vm->SendFilesCommand()->Execute());
    ASSERT_TRUE(WaitIdle(vm->SendFilesCommand()));
    EXPECT_TRUE(std::ranges::none_of(peer->calls, [](const std::string& c) { return c.starts_with("StartSending"); }));
    EXPECT_TRUE(h.sessions->removals.empty());
    EXPECT_EQ(vm->StagedItems(), QStringList{QString::fromStdString(file)});
}

// The peer rests in Completed (or Idle) a moment before the send's outcome arrives: until the flow has its
// outcome, neither Send nor a pending send starts a second batch.
TEST_F(TransferFlowTest, NoSecondSendWhileASendWaitsForItsOutcome) {
    Transfer::PendingSendTransfer stored;
    stored.BatchId = "old";
    stored.Paths = std::vector<std::string>{file};
    h.sessions->sends.push_back(stored);
    RunOnUi(vm->Ui(), Access::LoadPending(*vm));
    StartSend();
    ScanAndOffer();
    peer->OnBatchAccepted.Raise("batch1");
    Transition(PS::Transferring, PT::Accept);
    peer->progress(Transfer::ProgressInfo::Final(100, 100, 50.0, std::chrono::seconds(2), 100));
    Transition(PS::Completed, PT::Finish);
    ASSERT_TRUE(Running(vm->SendFilesCommand()));
    EXPECT_FALSE(vm->CanSend());
    ASSERT_GE(vm->PendingSendTransfers().size(), 1);
    vm->SendPendingTransferCommand()->Execute(QVariant::fromValue<QObject*>(vm->PendingSendTransfers().front()));
    ASSERT_TRUE(WaitIdle(vm->SendPendingTransferCommand()));
    EXPECT_EQ(std::ranges::count_if(peer->calls, [](const std::string& c) { return c.starts_with("StartSending"); }), 1);

    peer->completed->TryComplete(FS::Completed);
    ASSERT_TRUE(WaitIdle(vm->SendFilesCommand()));
    h.Drain();
    EXPECT_TRUE(vm->CanSend());
}

// A peer that goes idle without ever giving an outcome (an unknown rejection) does not leave the send
// waiting for ever.
TEST_F(TransferFlowTest, SendEndsWhenThePeerGoesIdleWithoutAnOutcome) {
    StartSend();
    ScanAndOffer();
    Transition(PS::Idle, PT::Reject);
    ASSERT_TRUE(WaitIdle(vm->SendFilesCommand()));
    EXPECT_EQ(vm->State(), S::InRoom_Idle);
    EXPECT_FALSE(vm->IsSending());
    EXPECT_TRUE(vm->CanSend());
}

// Cancel Offer stops the scan and withdraws the offer: whichever applies at that moment.
TEST_F(TransferFlowTest, CancelOfferAtEitherStage) {
    StartSend();
    ASSERT_EQ(vm->State(), S::InRoom_Gathering);
    ASSERT_TRUE(vm->CancelBatchOfferCommand()->Execute());
    ASSERT_TRUE(WaitIdle(vm->CancelBatchOfferCommand()));
    EXPECT_EQ(std::ranges::count(peer->calls, std::string("CancelScanning")), 1);
    EXPECT_EQ(std::ranges::count(peer->calls, std::string("CancelBatchOffer")), 1);
    ScanAndOffer();
    ASSERT_TRUE(vm->CancelBatchOfferCommand()->Execute());
    ASSERT_TRUE(WaitIdle(vm->CancelBatchOfferCommand()));
    EXPECT_EQ(std::ranges::count(peer->calls, std::string("CancelBatchOffer")), 2);
    Transition(PS::Idle, PT::Cancel);
    peer->completed->TryComplete(FS::CancelledOffer);
    ASSERT_TRUE(WaitIdle(vm->SendFilesCommand()));
    EXPECT_TRUE(HasToast("Offer Cancelled", "Batch offer was cancelled."));
    EXPECT_EQ(vm->State(), S::InRoom_Idle);
}

// A progress report that lands after a cancel does not put the window back into a transfer.
TEST_F(TransferFlowTest, LateProgressAfterCancelMovesNothing) {
    Access::TrackProgress(*vm);
    auto sink = peer->progress;
    ASSERT_TRUE(sink);
    // The peer has already left the transfer (cancelled): the report is stale.
    sink(Transfer::ProgressInfo::Running(500, 1000, 0));
    h.Drain();
    EXPECT_EQ(vm->State(), S::InRoom_Idle);
    EXPECT_TRUE(vm->CanExitRoom());
    // While the peer transfers, the first report moves the window into the transfer.
    peer->state = PS::Transferring;
    sink(Transfer::ProgressInfo::Running(500, 1000, 0));
    h.Drain();
    EXPECT_EQ(vm->State(), S::InRoom_Transferring);
    EXPECT_EQ(vm->ProgressPercentage(), 50.0);
    // Reports of an earlier run are dropped once a new run tracks progress.
    Access::TrackProgress(*vm);
    sink(Transfer::ProgressInfo::Running(900, 1000, 0));
    h.Drain();
    EXPECT_EQ(vm->ProgressPercentage(), 50.0);
}

TEST_F(TransferFlowTest, PauseTextsFollowWhoPaused) {
    Transition(PS::Transferring, PT::Accept);
    ASSERT_EQ(vm->State(), S::InRoom_Transferring);
    peer->pauseInitiator = Transfer::PauseInitiator::Remote;
    Transition(PS::Paused, PT::Pause);
    EXPECT_EQ(vm->State(), S::InRoom_Paused);
    EXPECT_EQ(vm->StatusMessage(), QStringLiteral("Transfer paused by peer."));
    EXPECT_FALSE(vm->CanResume());
    EXPECT_FALSE(vm->CanExitRoom());
    Transition(PS::Transferring, PT::Resume);
    EXPECT_EQ(vm->State(), S::InRoom_Transferring);
    EXPECT_EQ(vm->StatusMessage(), QString());
    peer->pauseInitiator = Transfer::PauseInitiator::Local;
    Transition(PS::Paused, PT::Pause);
    EXPECT_EQ(vm->StatusMessage(), QStringLiteral("Transfer paused by me."));
    EXPECT_TRUE(vm->CanResume());
    for (Command* command : {vm->ResumeTransferCommand(), vm->CancelTransferCommand()}) {
        ASSERT_TRUE(command->Execute());
        ASSERT_TRUE(WaitIdle(command));
    }
    EXPECT_EQ(peer->calls, (std::vector<std::string>{"ResumeTransfer", "CancelTransfer:"}));
    Transition(PS::Idle, PT::Cancel);
    EXPECT_EQ(vm->State(), S::InRoom_Idle);
    EXPECT_TRUE(vm->CanExitRoom());
}

// The outcome and the final progress report arrive in either order; the success text ends complete.
TEST_F(TransferFlowTest, SuccessTextWhicheverComesFirst) {
    Access::TrackProgress(*vm);
    peer->state = PS::Completed;
    Access::HandleOutcome(*vm, FS::Completed);
    EXPECT_EQ(vm->SuccessMessage(), QStringLiteral("Transfer completed successfully."));
    peer->progress(Transfer::ProgressInfo::Final(1024, 1024, 512.0, std::chrono::seconds(2), 1024));
    h.Drain();
    EXPECT_EQ(vm->SuccessMessage(), QStringLiteral("Transfer completed successfully. (1 KB transferred in 2s (512 B/s average))"));
    EXPECT_EQ(vm->ProgressText(), QStringLiteral("1 KB transferred in 2s (512 B/s average)"));
}

// A small batch can run to its end before the window hears of its accept: its final report, made through the
// tracking the send flow installed, keeps its summary whether it reaches the window before or after the accept.
class FinalReportAheadOfTheAccept : public TransferFlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FinalReportAheadOfTheAccept, KeepsTheSummary) {
    const bool finalFirst = GetParam();
    StartSend();
    ScanAndOffer();
    const auto sink = peer->progress;
    ASSERT_TRUE(sink);
    const auto final = Transfer::ProgressInfo::Final(1024, 1024, 512.0, std::chrono::seconds(2), 1024);
    if (finalFirst) sink(final);
    peer->Transition(PS::Transferring, PT::Accept);
    if (!finalFirst) sink(final);
    h.Drain();
    Transition(PS::Completed, PT::Finish);
    peer->completed->TryComplete(FS::Completed);
    ASSERT_TRUE(WaitIdle(vm->SendFilesCommand()));
    EXPECT_EQ(vm->SuccessMessage(), QStringLiteral("Transfer completed successfully. (1 KB transferred in 2s (512 B/s average))"));
}

INSTANTIATE_TEST_SUITE_P(Orders, FinalReportAheadOfTheAccept, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "FinalReportFirst" : "AcceptFirst"); });

// ---- receiving ----

class ReceiveFlowTest : public TransferFlowTest {
protected:
    void SetUp() override {
        TransferFlowTest::SetUp();
        h.ui->holdModals = true;
        Access::SetReceiverPath(*vm, receiveFolder.Path().string());
    }
    // The engine validated an offer and waits for the decision.
    FileOfferDialogViewModel* Offer(const std::string& manifest, std::int32_t count, std::int64_t total) {
        peer->completed = std::make_shared<OneShot<FS>>();
        Transition(PS::Negotiating, PT::OfferReceived);
        peer->OnBatchOffered.Raise(TestBatchId, count, total, manifest);
        if (!PumpUntil([&] { return Access::Dialog(*vm) != nullptr && !h.ui->openModals.empty(); })) return nullptr;
        return Access::Dialog(*vm);
    }
    TempFolder receiveFolder;
};

TEST_F(ReceiveFlowTest, AcceptedOfferStoresTheSessionAndEndsWithItsRemoval) {
    const auto manifest = ManifestJson({{"a.bin", 10}});
    auto* dialog = Offer(manifest, 1, 10);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(vm->State(), S::InRoom_Idle);
    EXPECT_EQ(h.ui->modals.back(), ModalWindow::FileOffer);
    EXPECT_EQ(dialog->Message(), QStringLiteral("Incoming batch: 1 file (10 B)"));
    EXPECT_EQ(dialog->SavePath(), QString::fromStdString(receiveFolder.Path().string()));
    EXPECT_TRUE(dialog->CanChangePath());
    // The rows of the offered files follow once the manifest is read off the UI thread.
    ASSERT_TRUE(PumpUntil([&] { return dialog->HasFiles(); }));
    ASSERT_EQ(dialog->DisplayedFiles()->Count(), 1);
    EXPECT_EQ(dialog->DisplayedFiles()->At(0).RelativePath, QStringLiteral("a.bin"));
    const int savesBefore = h.settings->saves;
    dialog->AcceptCommand()->Execute();
    ASSERT_TRUE(PumpUntil([&] { return !peer->decisions.empty(); }));
    EXPECT_EQ(peer->decisions[0].SaveFolder, receiveFolder.Path().string());
    EXPECT_EQ(peer->decisions[0].ResumeOffset, 0);
    EXPECT_TRUE(peer->decisions[0].Accepted);
    ASSERT_EQ(h.sessions->receives.size(), 1u);
    EXPECT_EQ(h.sessions->receives[0].StagingFolderPath, StagingFolderPath(receiveFolder.Path().string(), TestBatchId));
    EXPECT_EQ(h.sessions->receives[0].ManifestJson, manifest);
    EXPECT_EQ(Access::Dialog(*vm), nullptr);
    // The receive folder is written on the file pool.
    ASSERT_TRUE(PumpUntil([&] { return h.settings->saves > savesBefore; }));
    EXPECT_EQ(h.settings->stored.ReceiverPath, receiveFolder.Path().string());

    Transition(PS::Transferring, PT::Accept);
    EXPECT_EQ(vm->State(), S::InRoom_Transferring);
    peer->OnReceiveCompleted.Raise((receiveFolder / "a.bin").string());
    Transition(PS::Completed, PT::Finish);
    peer->completed->TryComplete(FS::Completed);
    ASSERT_TRUE(PumpUntil([&] { return !h.sessions->removals.empty(); }));
    EXPECT_EQ(h.sessions->removals[0].Direction, Transfer::TransferDirection::Receiving);
    EXPECT_FALSE(h.sessions->removals[0].DeleteStaging); // the received files stay
    h.Drain();
    EXPECT_EQ(vm->State(), S::InRoom_Idle);
    EXPECT_EQ(vm->ReceivedOutputPath(), QString::fromStdString((receiveFolder / "a.bin").string()));
    EXPECT_TRUE(HasToast("Transfer Complete", "File saved to " + (receiveFolder / "a.bin").string()));
}

// The accept goes out while the receive session is still being written; a batch that ends before the write does
// removes the session only after it (else the late write would leave a finished batch among the pending ones).
TEST_F(ReceiveFlowTest, ABatchEndingBeforeItsSessionIsWrittenRemovesTheSessionAfterTheWrite) {
    ScopedLogCapture log;
    auto* dialog = Offer(ManifestJson({{"a.bin", 10}}), 1, 10);
    ASSERT_NE(dialog, nullptr);
    h.sessions->holdSaves = std::make_shared<OneShot<void>>();
    dialog->AcceptCommand()->Execute();
    ASSERT_TRUE(PumpUntil([&] { return !peer->decisions.empty(); }));
    EXPECT_TRUE(peer->decisions[0].Accepted);
    EXPECT_EQ(h.sessions->receiveSaves, 1);
    Transition(PS::Transferring, PT::Accept);
    Transition(PS::Completed, PT::Finish);
    peer->completed->TryComplete(FS::Completed);
    ASSERT_TRUE(PumpUntil([&] { return log->Contains(Log::Level::Information, "[UI] Receive transfer finished with status"); }));
    h.Drain();
    EXPECT_TRUE(h.sessions->removals.empty());
    h.sessions->holdSaves->TryComplete();
    ASSERT_TRUE(PumpUntil([&] { return !h.sessions->removals.empty(); }));
    EXPECT_TRUE(h.sessions->receives.empty());
}

TEST_F(ReceiveFlowTest, RejectedOfferStoresNothing) {
    auto* dialog = Offer(ManifestJson({{"a.bin", 10}}), 1, 10);
    ASSERT_NE(dialog, nullptr);
    const int savesBefore = h.settings->saves;
    dialog->RejectCommand()->Execute();
    ASSERT_TRUE(PumpUntil([&] { return !peer->decisions.empty(); }));
    EXPECT_FALSE(peer->decisions[0].Accepted);
    EXPECT_FALSE(peer->decisions[0].SaveFolder.has_value());
    EXPECT_TRUE(h.sessions->receives.empty());
    EXPECT_EQ(h.settings->saves, savesBefore);
}

// The window closes (Dispose) while an offer waits in its dialog: the receive flow's coroutines are dropped, so
// its own Dispose rejects the offer and closes the dialog; then the session flow lets the peer leave.
TEST_F(ReceiveFlowTest, DisposingWithTheDialogOpenRejectsTheOffer) {
    auto* dialog = Offer(ManifestJson({{"a.bin", 10}}), 1, 10);
    ASSERT_NE(dialog, nullptr);
    vm->Dispose();
    ASSERT_EQ(peer->decisions.size(), 1u);
    EXPECT_FALSE(peer->decisions[0].Accepted);
    EXPECT_EQ(Access::Dialog(*vm), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return peer->leaves == 1; }));
    h.Drain();
    EXPECT_EQ(peer->decisions.size(), 1u); // the offer's own flow never decides again
    EXPECT_TRUE(h.sessions->receives.empty());
}

TEST_F(ReceiveFlowTest, WithdrawnOfferClosesTheDialog) {
    auto* dialog = Offer(ManifestJson({{"a.bin", 10}}), 1, 10);
    ASSERT_NE(dialog, nullptr);
    auto decision = dialog->Decision();
    Transition(PS::Idle, PT::Cancel);
    ASSERT_TRUE(PumpUntil([&] { return decision->IsCompleted(); }));
    EXPECT_FALSE(decision->TryGet()->Accepted);
    EXPECT_EQ(Access::Dialog(*vm), nullptr);
    h.Drain();
    EXPECT_TRUE(h.sessions->receives.empty());
}

// The peer decides the offer itself (the sender withdrew it, the session ended) while this side's state has
// not moved yet: the dialog closes by itself and nothing is stored or decided here.
TEST_F(ReceiveFlowTest, AnOfferDecidedByThePeerClosesTheDialog) {
    auto log = std::make_shared<Merrowgate::Testing::TestLogSink>();
    Log::AddSink(log);
    auto* dialog = Offer(ManifestJson({{"a.bin", 10}}), 1, 10);
    ASSERT_NE(dialog, nullptr);
    auto decision = dialog->Decision();
    peer->offerDecided->TryComplete();
    const bool closed = PumpUntil([&] { return decision->IsCompleted(); });
    Log::RemoveSink(log);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(decision->TryGet()->Accepted);
    EXPECT_EQ(Access::Dialog(*vm), nullptr);
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[UI] Incoming offer dialog interrupted by peer cancellation."));
    h.Drain();
    EXPECT_TRUE(h.sessions->receives.empty());
    EXPECT_TRUE(peer->decisions.empty() || !peer->decisions[0].Accepted);
}

// The dialog is answered (and goes) while its folder picker is still open: what the picker returns afterwards
// reaches nothing.
TEST_F(ReceiveFlowTest, APickerAnsweringAfterItsDialogHasGoneChangesNothing) {
    auto* dialog = Offer(ManifestJson({{"a.bin", 10}}), 1, 10);
    ASSERT_NE(dialog, nullptr);
    QPointer<FileOfferDialogViewModel> watched(dialog);
    h.ui->holdPicks = std::make_shared<OneShot<void>>();
    h.ui->pickAnswers.push_back({receiveFolder.Path().string()});
    ASSERT_TRUE(dialog->SelectFolderCommand()->Execute());
    ASSERT_TRUE(PumpUntil([&] { return h.ui->folderPicks == 1; }));
    dialog->RejectCommand()->Execute();
    h.ui->openModals.back()->TryComplete(); // the dialog window closes
    ASSERT_TRUE(PumpUntil([&] { return watched.isNull(); }));
    h.ui->holdPicks->TryComplete();
    h.Drain();
    ASSERT_EQ(peer->decisions.size(), 1u);
    EXPECT_FALSE(peer->decisions[0].Accepted);
}

// A stored session resumes into its own save folder, even when the last used receive folder is another
// one: the dialog proposes and locks that folder and the offset counts the bytes staged there.
TEST_F(ReceiveFlowTest, ResumeUsesTheStoredSaveFolder) {
    TempFolder storedFolder;
    const auto files = std::vector<std::pair<std::string, std::int64_t>>{{"a.bin", 100}, {"b.bin", 100}, {"c.bin", 100}};
    const auto manifest = ManifestJson(files);
    const std::filesystem::path staging = StagingFolderPath(storedFolder.Path().string(), TestBatchId);
    WriteBytes(staging / "a.bin", 100);
    WriteBytes(staging / "b.bin", 100);
    WriteBytes(staging / "c.bin", 50);
    Transfer::PendingReceiveTransfer stored;
    stored.BatchId = TestBatchId;
    stored.SaveFolder = storedFolder.Path().string();
    stored.StagingFolderPath = staging.string();
    stored.TotalBytes = 300;
    stored.FileCount = 3;
    stored.ManifestJson = manifest;
    h.sessions->receives.push_back(stored);

    auto* dialog = Offer(manifest, 3, 300);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->SavePath(), QString::fromStdString(storedFolder.Path().string()));
    ASSERT_TRUE(PumpUntil([&] { return !dialog->IsCalculating(); }));
    EXPECT_EQ(dialog->Message(), QStringLiteral("Resuming batch: 3 files (300 B)\nResuming from 83.3% (250 B)"));
    EXPECT_FALSE(dialog->CanChangePath());
    EXPECT_TRUE(dialog->CanAccept());
    dialog->AcceptCommand()->Execute();
    ASSERT_TRUE(PumpUntil([&] { return !peer->decisions.empty(); }));
    EXPECT_EQ(peer->decisions[0].SaveFolder, storedFolder.Path().string());
    EXPECT_EQ(peer->decisions[0].ResumeOffset, 250);
    EXPECT_EQ(vm->StatusMessage(), QStringLiteral("Resuming transfer..."));
    EXPECT_TRUE(HasToast("Resuming Transfer", "Resuming transfer..."));

    // Files changed on the sender: the session and its staging folder go.
    peer->completed->TryComplete(FS::CancelledFilesChanged);
    ASSERT_TRUE(PumpUntil([&] { return !h.sessions->removals.empty(); }));
    EXPECT_TRUE(h.sessions->removals[0].DeleteStaging);
    // No progress report came: the resume's status line goes with the batch all the same.
    EXPECT_EQ(vm->StatusMessage(), QString());
}

// ---- pending list ----

TEST_F(TransferFlowTest, PendingRowsAndTheirRemoval) {
    Transfer::PendingSendTransfer send;
    send.BatchId = "s1";
    send.TotalBytes = 10;
    send.Paths = std::vector<std::string>{file};
    send.Timestamp = "2026-01-02 03:04:05";
    Transfer::PendingReceiveTransfer receive;
    receive.BatchId = "r1";
    receive.TotalBytes = 1024;
    receive.FileCount = 1;
    h.sessions->receives.push_back(receive);
    h.sessions->sends.push_back(send);
    RunOnUi(vm->Ui(), Access::LoadPending(*vm));
    const auto rows = vm->PendingTransfers();
    ASSERT_EQ(rows.size(), 2);
    auto* sendRow = qobject_cast<PendingTransferDisplay*>(rows[0]);
    auto* receiveRow = qobject_cast<PendingTransferDisplay*>(rows[1]);
    EXPECT_EQ(sendRow->Direction, Transfer::TransferDirection::Sending); // outgoing rows first
    EXPECT_EQ(sendRow->DirectionLabel, QString::fromUtf8("\u2191 Sending"));
    EXPECT_EQ(sendRow->Timestamp, QStringLiteral("2026-01-02 03:04:05"));
    EXPECT_EQ(receiveRow->Summary, QString::fromUtf8("1 KB \u2022 1 item"));
    EXPECT_EQ(vm->PendingSendTransfers().size(), 1);

    // Declined: the row and its files stay, the button works again.
    h.ui->messageBoxAnswer = MessageBoxResult::No;
    ASSERT_TRUE(vm->RemovePendingTransferCommand()->Execute(QVariant::fromValue<QObject*>(receiveRow)));
    ASSERT_TRUE(WaitIdle(vm->RemovePendingTransferCommand()));
    EXPECT_EQ(h.ui->messageBoxes.back().Title, "Delete Staged Transfer?");
    EXPECT_TRUE(h.sessions->removals.empty());
    EXPECT_FALSE(receiveRow->IsRemoving());
    EXPECT_EQ(vm->PendingTransfers().size(), 2);
    // Confirmed: the store removes the session and its staging folder, by batch id.
    h.ui->messageBoxAnswer = MessageBoxResult::Yes;
    ASSERT_TRUE(vm->RemovePendingTransferCommand()->Execute(QVariant::fromValue<QObject*>(receiveRow)));
    ASSERT_TRUE(WaitIdle(vm->RemovePendingTransferCommand()));
    ASSERT_EQ(h.sessions->removals.size(), 1u);
    EXPECT_EQ(h.sessions->removals[0].BatchId, "r1");
    EXPECT_TRUE(h.sessions->removals[0].DeleteStaging);
    // An outgoing row: no question, nothing of the user's deleted.
    const auto boxes = h.ui->messageBoxes.size();
    ASSERT_TRUE(vm->RemovePendingTransferCommand()->Execute(QVariant::fromValue<QObject*>(sendRow)));
    ASSERT_TRUE(WaitIdle(vm->RemovePendingTransferCommand()));
    EXPECT_EQ(h.ui->messageBoxes.size(), boxes);
    ASSERT_EQ(h.sessions->removals.size(), 2u);
    EXPECT_FALSE(h.sessions->removals[1].DeleteStaging);
    EXPECT_FALSE(vm->HasPendingTransfers());
    EXPECT_TRUE(std::filesystem::exists(file));
}

// A store whose loads wait until the test releases them, one gate per load.
class GatedSessionStore final : public ISessionStore {
public:
    asio::awaitable<void> SaveSendSessionAsync(Transfer::PendingSendTransfer) override { co_return; }
    asio::awaitable<void> SaveReceiveSessionAsync(Transfer::PendingReceiveTransfer) override { co_return; }
    asio::awaitable<std::optional<Transfer::PendingReceiveTransfer>> LoadReceiveSessionAsync(std::string) override {
        co_return std::nullopt;
    }
    asio::awaitable<std::vector<Transfer::PendingSendTransfer>> LoadAllSendSessionsAsync() override {
        auto gate = std::make_shared<OneShot<std::vector<Transfer::PendingSendTransfer>>>();
        gates.push_back(gate);
        co_return co_await gate->WaitAsync();
    }
    asio::awaitable<std::vector<Transfer::PendingReceiveTransfer>> LoadAllReceiveSessionsAsync() override {
        co_return std::vector<Transfer::PendingReceiveTransfer>{};
    }
    asio::awaitable<void> RemoveSessionAsync(std::string, Transfer::TransferDirection, bool) override { co_return; }
    std::vector<std::shared_ptr<OneShot<std::vector<Transfer::PendingSendTransfer>>>> gates;
};

std::vector<Transfer::PendingSendTransfer> OneSession(const std::string& id) {
    Transfer::PendingSendTransfer s;
    s.BatchId = id;
    s.Paths = std::vector<std::string>{"/x/" + id};
    return {s};
}

// Overlapping loads: the newest one started wins, even when an older one finishes last.
TEST(PendingListLoads, NewestStartedLoadWins) {
    ViewModelHarness h;
    auto store = std::make_shared<GatedSessionStore>();
    auto deps = h.Dependencies();
    deps.Sessions = store;
    MainWindowViewModel vm(deps);
    h.Drain();
    ASSERT_EQ(store->gates.size(), 1u); // the constructor's refresh
    ASSERT_TRUE(vm.RefreshPendingTransfersCommand()->IsRunning());
    SpawnOnUi(vm.Ui(), Access::LoadPending(vm), "second");
    ASSERT_TRUE(PumpUntil([&] { return store->gates.size() == 2; }));
    store->gates[1]->TryComplete(OneSession("newer"));
    ASSERT_TRUE(PumpUntil([&] { return vm.HasPendingTransfers(); }));
    store->gates[0]->TryComplete(OneSession("older"));
    ASSERT_TRUE(PumpUntil([&] { return !vm.RefreshPendingTransfersCommand()->IsRunning(); }));
    h.Drain();
    ASSERT_EQ(vm.PendingTransfers().size(), 1);
    EXPECT_EQ(qobject_cast<PendingTransferDisplay*>(vm.PendingTransfers()[0])->BatchId, QStringLiteral("newer"));
    vm.Dispose();
}

} // namespace
} // namespace Merrowgate::Gui::Testing
