// Writes of the settings record: on the file pool, never on the UI thread, in the order they were made.
// A store whose writes wait at a gate stands in for a disk that is slow to sync while a transfer fills
// the page cache.
#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Errors.h"
#include "Ports/ISettingsStore.h"
#include "ViewModels/SettingsWriter.h"
#include "ViewModels/TransferTestData.h"
#include "support/TempFolder.h"
#include "support/TransferTestAccess.h"
#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {
namespace {

using namespace std::chrono_literals;

// Each write waits until the gate opens (at most two seconds, so that a write made on the thread that would
// open it shows as a failure, not a hang) and records where it ran and which record it wrote.
class GatedSettingsStore final : public ISettingsStore {
public:
    struct Write {
        std::string SenderPath;
        std::thread::id Thread;
        bool WaitedForGate;
    };

    AppConfig Load() override {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    void Save(const AppConfig& config) override {
        std::unique_lock lock(mutex_);
        const bool opened = changed_.wait_for(lock, 2s, [&] { return open_; });
        if (fail_) throw IoException("The disk is full.");
        stored_ = config;
        writes_.push_back({config.SenderPath.value_or(""), std::this_thread::get_id(), opened});
        changed_.notify_all();
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void FailWrites() {
        std::lock_guard lock(mutex_);
        fail_ = true;
    }
    void Store(AppConfig config) {
        std::lock_guard lock(mutex_);
        stored_ = std::move(config);
    }
    std::vector<Write> Writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool fail_ = false;
    AppConfig stored_;
    std::vector<Write> writes_;
};

AppConfig WithSenderPath(std::string path) {
    AppConfig config;
    config.SenderPath = std::move(path);
    return config;
}

TEST(SettingsWriterTest, QueuedWritesLandInTheOrderMadeAndAUsersSaveComesLast) {
    auto store = std::make_shared<GatedSettingsStore>();
    SettingsWriter writer(store);
    // The gate is shut: Save must return at once, or the writes below never get queued in time.
    for (int i = 0; i < 20; ++i) writer.Save(WithSenderPath(std::to_string(i)), "Could not store the folder");
    store->Open();
    writer.SaveNow(WithSenderPath("dialog"));

    const auto writes = store->Writes();
    ASSERT_EQ(writes.size(), 21u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(writes[static_cast<std::size_t>(i)].SenderPath, std::to_string(i));
    EXPECT_EQ(writes.back().SenderPath, "dialog");
    EXPECT_TRUE(writes.front().WaitedForGate); // not written on this thread, which opened the gate after queuing
    for (const auto& write : writes) EXPECT_NE(write.Thread, std::this_thread::get_id());
    EXPECT_EQ(store->Load().SenderPath, "dialog");
}

TEST(SettingsWriterTest, AUsersSaveReportsTheFailureAndAQueuedOneDoesNotThrow) {
    auto store = std::make_shared<GatedSettingsStore>();
    store->Open();
    store->FailWrites();
    SettingsWriter writer(store);
    writer.Save(WithSenderPath("queued"), "Could not store the folder");
    EXPECT_THROW(writer.SaveNow(WithSenderPath("dialog")), IoException);
    writer.Flush();
    EXPECT_TRUE(store->Writes().empty());
}

// Pressing Send writes the folder of the selection; the send goes on while that write waits for the disk.
TEST(SettingsWriteFlowTest, SendDoesNotWaitForTheSettingsWrite) {
    ViewModelHarness h;
    auto store = std::make_shared<GatedSettingsStore>();
    AppConfig accepted;
    accepted.AcceptedEulaHash = h.eulaHash;
    store->Store(accepted);
    auto deps = h.Dependencies();
    deps.Settings = store;
    auto vm = std::make_unique<MainWindowViewModel>(deps);
    h.Drain();
    ASSERT_TRUE(vm->TryFire(AppTrigger::EnterRoom));
    auto peer = std::make_shared<FakePeerSession>(Connection::Role::Client);
    peer->state = Transfer::PeerState::Idle;
    TransferTestAccess::Connect(*vm, peer);
    h.Drain();
    Merrowgate::Testing::TempFolder temp;
    const auto file = temp / "outbox" / "report.pdf";
    WriteBytes(file, 100);

    vm->AddStagedItems({QString::fromStdString(file.string())});
    ASSERT_TRUE(vm->SendFilesCommand()->Execute());
    ASSERT_TRUE(PumpUntil([&] { return std::ranges::count(peer->calls, std::string("StartSending:")) > 0; }, 5s));
    EXPECT_TRUE(store->Writes().empty()); // the write still waits at the gate
    store->Open();
    ASSERT_TRUE(PumpUntil([&] { return !store->Writes().empty(); }, 5s));
    const auto write = store->Writes().front();
    EXPECT_TRUE(write.WaitedForGate);
    EXPECT_NE(write.Thread, std::this_thread::get_id());
    EXPECT_EQ(write.SenderPath, (temp / "outbox").string());

    peer->completed->TryComplete(Transfer::FileTransferStatus::Cancelled);
    ASSERT_TRUE(PumpUntil([&] { return !vm->SendFilesCommand()->IsRunning(); }));
    vm->Dispose();
    h.Drain();
}

} // namespace
} // namespace Merrowgate::Gui::Testing
