// Sending and receiving through two main view models over real peer sessions: a loopback QUIC connection
// between two engine peers (the connection is made by the test fixture, not by the host/join flows), each
// peer wired into its own view model as a connection flow does. The sender stages a folder and presses
// Send; the receiver's offer dialog accepts; both windows must end with the outcome and the bytes must match.
#include <gtest/gtest.h>

#include <filesystem>

#include "Adapters/CoreConnectionAdapters.h"
#include "ViewModels/TransferTestData.h"
#include "support/PeerPair.h"
#include "support/PeerShutdown.h"
#include "support/TempFolder.h"
#include "support/TransferTestAccess.h"
#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {
namespace {

using Access = TransferTestAccess;
using Merrowgate::Testing::PeerPair;
using Merrowgate::Testing::TempFolder;

class TransferEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        sender = &a.Create();
        receiver = &b.Create();
        a.AttachToastHost();
        b.AttachToastHost();
        ASSERT_TRUE(sender->TryFire(AppTrigger::EnterRoom));
        ASSERT_TRUE(receiver->TryFire(AppTrigger::EnterRoom));
        senderPeer = WrapPeer(pair.Dialer, Connection::Role::Client);
        receiverPeer = WrapPeer(pair.Listener, Connection::Role::Server);
        Access::Connect(*sender, senderPeer);
        Access::Connect(*receiver, receiverPeer);
        Access::SetReceiverPath(*receiver, saveFolder.Path().string());
        b.ui->holdModals = true;
        a.Drain();
        b.Drain();
    }
    void TearDown() override {
        // The view models go first; then the peers stop. The peers' threads end (members below) before the view
        // models' core contexts do: an operation a view model started on its context may still complete on a
        // peer's thread, and its completion needs that context. Last, the windows' queued work, which can hold a
        // peer (the completion of a cancel that the stop ended), runs or is dropped while the peers' io_context
        // still exists.
        a.DestroyViewModel();
        b.DestroyViewModel();
        Merrowgate::Testing::StopAndDispose(pair.Io(), *pair.Dialer);
        if (!listenerStopped) Merrowgate::Testing::StopAndDispose(pair.Io(), *pair.Listener);
        if (second) {
            Merrowgate::Testing::StopAndDispose(second->Io(), *second->Dialer);
            Merrowgate::Testing::StopAndDispose(second->Io(), *second->Listener);
        }
        a.Drain();
        b.Drain();
    }

    // Presses Send on the sender and Accept in the receiver's dialog.
    void SendAndAccept() {
        ASSERT_TRUE(sender->CanSend());
        ASSERT_TRUE(sender->SendFilesCommand()->Execute());
        ASSERT_TRUE(PumpUntil([&] { return Access::Dialog(*receiver) != nullptr && !b.ui->openModals.empty(); },
                              std::chrono::seconds(20)));
        auto* dialog = Access::Dialog(*receiver);
        ASSERT_TRUE(PumpUntil([&] { return !dialog->IsCalculating() && dialog->CanAccept(); }));
        dialog->AcceptCommand()->Execute();
    }

    ViewModelHarness a;
    ViewModelHarness b;
    // Declared after the harnesses, so that the peers' threads and contexts end before the harnesses' contexts.
    PeerPair pair;
    // A second connection (after a restart).
    std::unique_ptr<PeerPair> second;
    MainWindowViewModel* sender = nullptr;
    MainWindowViewModel* receiver = nullptr;
    std::shared_ptr<IPeerSession> senderPeer;
    std::shared_ptr<IPeerSession> receiverPeer;
    TempFolder source;
    TempFolder saveFolder;
    bool listenerStopped = false;
};

TEST_F(TransferEndToEndTest, AFolderArrivesByteForByte) {
    const auto root = source / "album";
    WriteBytes(root / "a.txt", 1000);
    WriteBytes(root / "nested" / "deeper" / "b.bin", 300'000);
    WriteBytes(root / "empty.dat", 0);
    WriteBytes(root / "big.bin", 20 * 1024 * 1024);
    sender->AddStagedItems({QString::fromStdString(root.string())});
    SendAndAccept();

    ASSERT_TRUE(PumpUntil([&] { return !sender->SendFilesCommand()->IsRunning() && !receiver->SuccessMessage().isEmpty(); },
                          std::chrono::seconds(60)));
    a.Drain();
    b.Drain();
    EXPECT_TRUE(sender->SuccessMessage().startsWith(QStringLiteral("Transfer completed successfully.")));
    EXPECT_TRUE(receiver->SuccessMessage().startsWith(QStringLiteral("Transfer completed successfully.")));
    EXPECT_EQ(sender->State(), AppState::InRoom_Idle);
    EXPECT_EQ(receiver->State(), AppState::InRoom_Idle);
    const std::filesystem::path received = receiver->ReceivedOutputPath().toStdString();
    ASSERT_FALSE(received.empty());
    for (const char* relative : {"a.txt", "nested/deeper/b.bin", "empty.dat", "big.bin"}) {
        SCOPED_TRACE(relative);
        ASSERT_TRUE(std::filesystem::exists(received / relative));
        EXPECT_EQ(Merrowgate::Testing::Sha256File((received / relative).string()),
                  Merrowgate::Testing::Sha256File((root / relative).string()));
    }
    // Both sides' pending sessions are gone once the batch completed.
    EXPECT_TRUE(a.sessions->sends.empty());
    EXPECT_TRUE(b.sessions->receives.empty());
    ASSERT_FALSE(b.sessions->removals.empty());
    EXPECT_FALSE(b.sessions->removals.back().DeleteStaging);
}

TEST_F(TransferEndToEndTest, CancelFromTheReceiverReturnsBothWindowsToIdle) {
    const auto big = source / "big.bin";
    WriteBytes(big, 64 * 1024 * 1024);
    // A slow download so that the cancel lands mid-transfer.
    receiverPeer->SetDownloadLimit(4 * 1024 * 1024);
    sender->AddStagedItems({QString::fromStdString(big.string())});
    SendAndAccept();
    ASSERT_TRUE(PumpUntil([&] { return receiver->State() == AppState::InRoom_Transferring && receiver->IsProgressVisible(); },
                          std::chrono::seconds(20)));
    ASSERT_TRUE(receiver->CancelTransferCommand()->Execute());
    ASSERT_TRUE(PumpUntil([&] {
        return sender->State() == AppState::InRoom_Idle && receiver->State() == AppState::InRoom_Idle &&
               !sender->SendFilesCommand()->IsRunning();
    }, std::chrono::seconds(20)));
    a.Drain();
    b.Drain();
    EXPECT_TRUE(sender->CanExitRoom());
    EXPECT_TRUE(receiver->CanExitRoom());
    // The cancelled batch stays resumable on both sides.
    EXPECT_FALSE(a.sessions->sends.empty());
    EXPECT_FALSE(b.sessions->receives.empty());
    const auto cancelled = [](const FakeToastHost& host) {
        return std::ranges::any_of(host.toasts, [](const Toast& t) { return t.Title == "Transfer Cancelled"; });
    };
    EXPECT_TRUE(cancelled(*a.toasts));
    EXPECT_TRUE(cancelled(*b.toasts));
}

// The receiver's program restarts mid-transfer (its view model and peer gone, a new one on a new
// connection); the sender offers the batch again from its pending list and the receiver resumes from the
// bytes it had staged.
TEST_F(TransferEndToEndTest, ResumesAfterTheReceiverRestarts) {
    const auto big = source / "big.bin";
    WriteBytes(big, 48 * 1024 * 1024);
    receiverPeer->SetDownloadLimit(8 * 1024 * 1024);
    sender->AddStagedItems({QString::fromStdString(big.string())});
    SendAndAccept();
    ASSERT_TRUE(PumpUntil([&] { return receiver->ProgressPercentage() > 20.0; }, std::chrono::seconds(30)));
    ASSERT_EQ(b.sessions->receives.size(), 1u);

    // The receiver goes away.
    Merrowgate::Testing::StopAndDispose(pair.Io(), *pair.Listener);
    listenerStopped = true;
    receiver = &b.Create();
    ASSERT_TRUE(PumpUntil([&] { return !sender->SendFilesCommand()->IsRunning(); }, std::chrono::seconds(30)));
    ASSERT_EQ(a.sessions->sends.size(), 1u); // kept for a later resume

    // A new connection, both sides wired again.
    second = std::make_unique<PeerPair>();
    auto newSender = WrapPeer(second->Dialer, Connection::Role::Client);
    auto newReceiver = WrapPeer(second->Listener, Connection::Role::Server);
    if (sender->State() != AppState::InRoom_Idle) {
        ASSERT_TRUE(sender->TryFire(AppTrigger::EnterRoom));
    }
    ASSERT_TRUE(receiver->TryFire(AppTrigger::EnterRoom));
    Access::Connect(*sender, newSender);
    Access::Connect(*receiver, newReceiver);
    Access::SetReceiverPath(*receiver, (source / "elsewhere").string()); // the stored session's folder wins
    RunOnUi(sender->Ui(), Access::LoadPending(*sender));
    ASSERT_EQ(sender->PendingSendTransfers().size(), 1);

    ASSERT_TRUE(sender->SendPendingTransferCommand()->Execute(QVariant::fromValue<QObject*>(sender->PendingSendTransfers().front())));
    ASSERT_TRUE(PumpUntil([&] { return Access::Dialog(*receiver) != nullptr; }, std::chrono::seconds(20)));
    auto* dialog = Access::Dialog(*receiver);
    ASSERT_TRUE(PumpUntil([&] { return !dialog->IsCalculating(); }));
    EXPECT_EQ(dialog->SavePath(), QString::fromStdString(saveFolder.Path().string()));
    EXPECT_TRUE(dialog->Message().startsWith(QStringLiteral("Resuming batch: 1 file")));
    EXPECT_FALSE(dialog->CanChangePath());
    dialog->AcceptCommand()->Execute();

    ASSERT_TRUE(PumpUntil([&] { return !receiver->SuccessMessage().isEmpty() && !sender->SendPendingTransferCommand()->IsRunning(); },
                          std::chrono::seconds(60)));
    const std::filesystem::path received = receiver->ReceivedOutputPath().toStdString();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(Merrowgate::Testing::Sha256File(received.string()), Merrowgate::Testing::Sha256File(big.string()));
    EXPECT_TRUE(a.sessions->sends.empty());
    EXPECT_TRUE(b.sessions->receives.empty());
}

} // namespace
} // namespace Merrowgate::Gui::Testing
