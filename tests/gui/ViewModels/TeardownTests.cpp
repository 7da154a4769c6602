// The view model destroyed at each point where one of its flows waits: nothing of it may resume afterwards,
// whichever way the wait ends (the core completes it, the file pool hands back a result, the wait is cancelled).
// Run under AddressSanitizer, a flow that resumes on the destroyed view model is a reported use-after-free.
// Each row parks a coroutine of one flow object (the receive flow's offer, resume count and wait for its session's
// write, the send flow's scan and outcome, the session flow's join) and one parks the send flow inside the receive
// flow's pending-list load: the flow that awaits another is disposed first, and neither resumes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "Foundation/FilePool.h"
#include "ViewModels/ResumeCount.h"
#include "ViewModels/TransferTestData.h"
#include "support/TempFolder.h"
#include "support/TestLogSink.h"
#include "support/TransferTestAccess.h"
#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {
namespace {

using PS = Transfer::PeerState;
using PT = Transfer::PeerTrigger;
using FS = Transfer::FileTransferStatus;
using Access = TransferTestAccess;
using Merrowgate::Testing::TempFolder;

// Occupies every thread of the file pool until Release, so that a job queued meanwhile waits its turn.
class HeldFilePool {
public:
    HeldFilePool() {
        for (int i = 0; i < FilePoolThreads; ++i) {
            asio::post(FilePoolExecutor(), [this] {
                std::unique_lock lock(mutex_);
                ++held_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
            });
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_ == FilePoolThreads; });
    }
    ~HeldFilePool() { Release(); }
    // Lets the pool go and returns once every job queued before this call has ended.
    void Release() {
        {
            std::lock_guard lock(mutex_);
            if (released_) return;
            released_ = true;
        }
        changed_.notify_all();
        // The pool takes jobs in order: all its threads meeting in jobs posted now means the earlier jobs are done.
        struct Meeting {
            std::mutex Mutex;
            std::condition_variable Changed;
            int Arrived = 0;
        };
        auto meeting = std::make_shared<Meeting>();
        for (int i = 0; i < FilePoolThreads; ++i) {
            asio::post(FilePoolExecutor(), [meeting] {
                std::unique_lock lock(meeting->Mutex);
                ++meeting->Arrived;
                meeting->Changed.notify_all();
                meeting->Changed.wait(lock, [&] { return meeting->Arrived >= FilePoolThreads; });
            });
        }
        std::unique_lock lock(meeting->Mutex);
        meeting->Changed.wait(lock, [&] { return meeting->Arrived >= FilePoolThreads; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
};

class TeardownTest : public ::testing::Test {
public:
    void SetUp() override {
        Log::AddSink(log);
        vm = &h.Create();
        h.AttachToastHost();
        h.ui->holdModals = true;
        Access::SetReceiverPath(*vm, receiveFolder.Path().string());
        file = (receiveFolder / "source.bin").string();
        WriteBytes(file, 100);
    }
    void TearDown() override { Log::RemoveSink(log); }
    // The line a flow logs right after its wait, had it resumed after the view model was destroyed.
    bool Logged(std::string_view line) const {
        const auto events = log->Events();
        for (std::size_t i = eventsAtDestruction; i < events.size(); ++i)
            if (events[i].Severity == Log::Level::Information && events[i].Message.find(line) != std::string::npos) return true;
        return false;
    }
    void InRoomWithPeer() {
        ASSERT_TRUE(vm->TryFire(AppTrigger::EnterRoom));
        peer = std::make_shared<FakePeerSession>(Connection::Role::Server);
        peer->state = PS::Idle;
        Access::Connect(*vm, peer);
        h.Drain();
    }
    // The engine validated an offer and waits for the decision; true once the dialog is open.
    bool Offer(const std::string& manifest, std::int32_t count, std::int64_t total) {
        peer->state = PS::Negotiating;
        peer->OnPeerTransition.Raise(PS::Idle, PS::Negotiating, PT::OfferReceived);
        peer->OnBatchOffered.Raise(TestBatchId, count, total, manifest);
        return PumpUntil([&] { return Access::Dialog(*vm) != nullptr && !h.ui->openModals.empty(); });
    }
    void StartSend() {
        vm->AddStagedItems({QString::fromStdString(file)});
        ASSERT_TRUE(vm->SendFilesCommand()->Execute());
    }

    ViewModelHarness h;
    MainWindowViewModel* vm = nullptr;
    std::shared_ptr<FakePeerSession> peer;
    TempFolder receiveFolder;
    std::string file;
    std::unique_ptr<HeldFilePool> pool;
    std::shared_ptr<Merrowgate::Testing::TestLogSink> log = std::make_shared<Merrowgate::Testing::TestLogSink>();
    std::size_t eventsAtDestruction = 0;
    int listLoadsAtPark = 0;
};

struct TeardownRow {
    const char* Name;
    // Brings a flow to its wait; true once it waits there.
    std::function<bool(TeardownTest&)> Park;
    // Ends the wait after the view model is gone, as the core would.
    std::function<void(TeardownTest&)> Release;
    // What a flow that resumed anyway would have done.
    std::function<bool(TeardownTest&)> Resumed;
};

std::vector<TeardownRow> TeardownRows() {
    const auto manifest = ManifestJson({{"a.bin", 100}});
    return {
        {"AnOfferWaitingInTheDialog",
         [manifest](TeardownTest& t) {
             t.InRoomWithPeer();
             return t.Offer(manifest, 1, 100);
         },
         [](TeardownTest& t) {
             t.peer->offerDecided->TryComplete(); // the sender withdraws the offer
             t.peer->completed->TryComplete(FS::Cancelled);
         },
         [](TeardownTest& t) { return t.Logged("[UI] User decision for batch"); }},
        {"AResumeCountOnTheFilePool",
         [manifest](TeardownTest& t) {
             t.InRoomWithPeer();
             const auto staging = StagingFolderPath(t.receiveFolder.Path().string(), TestBatchId);
             WriteBytes(std::filesystem::path(staging) / "a.bin", 50);
             Transfer::PendingReceiveTransfer stored;
             stored.BatchId = TestBatchId;
             stored.SaveFolder = t.receiveFolder.Path().string();
             stored.StagingFolderPath = staging;
             stored.TotalBytes = 100;
             stored.FileCount = 1;
             stored.ManifestJson = manifest;
             t.h.sessions->receives.push_back(stored);
             t.peer->state = PS::Negotiating;
             t.peer->OnBatchOffered.Raise(TestBatchId, 1, 100, manifest);
             // The dialog exists as soon as the manifest is read; its count is started in a later turn of the UI
             // thread, so holding the pool now queues the count behind the held threads (most of the time: a
             // count that already ran leaves only the dialog's wait to test).
             if (!PumpUntil([&] { return Access::Dialog(*t.vm) != nullptr; })) return false;
             t.pool = std::make_unique<HeldFilePool>();
             return true;
         },
         [](TeardownTest& t) { t.pool->Release(); },
         [](TeardownTest& t) { return t.Logged("[UI] Found resume candidate"); }},
        {"ASessionSave",
         [manifest](TeardownTest& t) {
             t.InRoomWithPeer();
             t.h.sessions->holdSaves = std::make_shared<OneShot<void>>();
             if (!t.Offer(manifest, 1, 100)) return false;
             Access::Dialog(*t.vm)->AcceptCommand()->Execute();
             if (!PumpUntil([&] { return t.h.sessions->receiveSaves == 1 && !t.peer->decisions.empty(); })) return false;
             // The batch ends while its session is still being written: the flow waits for the write.
             t.peer->completed->TryComplete(FS::Completed);
             return PumpUntil([&] { return t.log->Contains(Log::Level::Information, "[UI] Receive transfer finished"); });
         },
         [](TeardownTest& t) { t.h.sessions->holdSaves->TryComplete(); },
         [](TeardownTest& t) { return !t.h.sessions->removals.empty(); }},
        {"AScan",
         [](TeardownTest& t) {
             t.InRoomWithPeer();
             t.peer->holdSending = std::make_shared<OneShot<void>>();
             t.StartSend();
             return PumpUntil([&] { return !t.peer->calls.empty() && t.peer->calls.back() == "StartSending:"; });
         },
         [](TeardownTest& t) { t.peer->holdSending->TryComplete(); },
         [](TeardownTest& t) { return t.Logged("[UI] Waiting for transfer completion..."); }},
        {"ASendWaitingForItsOutcome",
         [](TeardownTest& t) {
             t.InRoomWithPeer();
             t.StartSend();
             if (!PumpUntil([&] { return !t.peer->calls.empty(); })) return false;
             t.peer->OnBatchScanned.Raise("batch1", 100, std::vector<std::string>{t.file});
             t.peer->Transition(PS::Negotiating, PT::OfferSent);
             t.h.Drain();
             return t.vm->SendFilesCommand()->IsRunning();
         },
         [](TeardownTest& t) { t.peer->completed->TryComplete(FS::Completed); },
         [](TeardownTest& t) { return t.Logged("[UI] File transfer finished with status"); }},
        {"AFailedResendWaitingForThePendingList",
         [](TeardownTest& t) {
             t.InRoomWithPeer();
             Transfer::PendingSendTransfer stored;
             stored.BatchId = TestBatchId;
             stored.TotalBytes = 100;
             stored.Paths = std::vector<std::string>{t.file};
             t.h.sessions->sends.push_back(stored);
             RunOnUi(t.vm->Ui(), Access::LoadPending(*t.vm));
             if (t.vm->PendingRows().size() != 1) return false;
             // The peer refuses the resend; the send flow removes the stored session, then reloads the list
             // through the receive flow, whose load waits on the disk.
             t.peer->startSendingError = std::make_exception_ptr(std::runtime_error("refused"));
             t.h.sessions->holdLoads = std::make_shared<OneShot<void>>();
             t.listLoadsAtPark = t.h.sessions->receiveListLoads;
             const QVariant row = QVariant::fromValue<QObject*>(t.vm->PendingRows().front());
             if (!t.vm->SendPendingTransferCommand()->Execute(row)) return false;
             return PumpUntil([&] { return t.h.sessions->removals.size() == 1; });
         },
         [](TeardownTest& t) { t.h.sessions->holdLoads->TryComplete(); },
         [](TeardownTest& t) { return t.h.sessions->receiveListLoads != t.listLoadsAtPark; }},
        {"AQuicSupportCheckOnTheFilePool",
         [](TeardownTest& t) {
             t.h.quicSupported = false;
             t.pool = std::make_unique<HeldFilePool>();
             t.vm->StartQuicSupportCheck();
             t.h.Drain();
             return true;
         },
         [](TeardownTest& t) { t.pool->Release(); },
         [](TeardownTest& t) { return !t.h.ui->messageBoxes.empty() || t.h.ui->closes != 0; }},
        {"AJoinWaitingForTheAnswer",
         [](TeardownTest& t) {
             t.vm->SetRoomCode(QStringLiteral("ABC123"));
             if (!t.vm->JoinRoomCommand()->Execute()) return false;
             return PumpUntil([&] {
                 for (const auto& client : t.h.coordination->created)
                     for (const auto& sent : client->sent)
                         if (sent.Type == "offer") return true;
                 return false;
             });
         },
         [](TeardownTest& t) {
             for (const auto& client : t.h.coordination->created) client->answer.TryComplete("answer");
         },
         [](TeardownTest& t) { return t.Logged("[UI] Answer processed."); }},
    };
}

class TeardownAtEachWait : public TeardownTest, public ::testing::WithParamInterface<TeardownRow> {};

TEST_P(TeardownAtEachWait, NothingResumesOnTheDestroyedViewModel) {
    const TeardownRow& row = GetParam();
    ASSERT_TRUE(row.Park(*this)) << "the flow did not reach its wait";
    h.DestroyViewModel();
    vm = nullptr;
    eventsAtDestruction = log->Events().size();
    row.Release(*this);
    // Whatever the release handed back to the UI thread runs (or is dropped) now.
    h.Drain();
    PumpUntil([] { return false; }, std::chrono::milliseconds(50));
    h.Drain();
    EXPECT_FALSE(row.Resumed(*this));
}

INSTANTIATE_TEST_SUITE_P(Waits, TeardownAtEachWait, ::testing::ValuesIn(TeardownRows()),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
} // namespace Merrowgate::Gui::Testing
