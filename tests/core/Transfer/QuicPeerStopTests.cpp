// A stop that arrives while the receive run still writes: it returns only once the run has closed its
// target files, so that a resume right after it (a new session in the same process) finds them unlocked.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include "QuicPeerTestSupport.h"
#include "Transfer/FileSystem.h"
#include "Transfer/QuicPeer.h"
#include "support/TempFolder.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real file system, except that every write to a target waits until the test lets it go (a slow disk).
class HeldWritesFileSystem : public Transfer::IFileSystem {
public:
    bool WaitUntilAWriteIsHeld(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return held_ > 0; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    Transfer::FileStatus GetStatus(const std::string& path) override { return real_->GetStatus(path); }
    std::unique_ptr<Transfer::IFile> OpenRead(const std::string& path, Transfer::ReadOptions options) override {
        return real_->OpenRead(path, options);
    }
    std::vector<Transfer::FolderEntry> ListFolder(const std::string& path, bool followLink) override {
        return real_->ListFolder(path, followLink);
    }
    std::unique_ptr<Transfer::IFolder> OpenFolder(const std::string& path) override {
        return std::make_unique<Folder>(*this, real_->OpenFolder(path));
    }
    void MoveNoReplace(const std::string& from, const std::string& to) override { real_->MoveNoReplace(from, to); }

private:
    void Hold() {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }

    class File : public Transfer::IFile {
    public:
        File(HeldWritesFileSystem& owner, std::unique_ptr<Transfer::IFile> inner) : owner_(owner), inner_(std::move(inner)) {}
        std::size_t ReadAt(std::span<std::byte> buffer, std::int64_t offset) override { return inner_->ReadAt(buffer, offset); }
        void WriteAt(std::span<const std::byte> data, std::int64_t offset) override {
            owner_.Hold();
            inner_->WriteAt(data, offset);
        }
        Transfer::FileStatus Status() override { return inner_->Status(); }
        void Truncate(std::int64_t length) override { inner_->Truncate(length); }
        void Close() override { inner_->Close(); }

    private:
        HeldWritesFileSystem& owner_;
        std::unique_ptr<Transfer::IFile> inner_;
    };

    class Folder : public Transfer::IFolder {
    public:
        Folder(HeldWritesFileSystem& owner, std::unique_ptr<Transfer::IFolder> inner) : owner_(owner), inner_(std::move(inner)) {}
        void CreateFolders(std::string_view relativePath) override { inner_->CreateFolders(relativePath); }
        std::unique_ptr<Transfer::IFile> OpenWrite(std::string_view relativePath) override {
            return std::make_unique<File>(owner_, inner_->OpenWrite(relativePath));
        }
        Transfer::FileStatus GetStatus(std::string_view relativePath) override { return inner_->GetStatus(relativePath); }

    private:
        HeldWritesFileSystem& owner_;
        std::unique_ptr<Transfer::IFolder> inner_;
    };

    std::shared_ptr<Transfer::IFileSystem> real_ = Transfer::DefaultFileSystem();
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
};

// True when the staged target can be opened for writing now (nobody holds its lock).
bool TargetIsFree(const fs::path& staging, const std::string& name) {
    try {
        Transfer::DefaultFileSystem()->OpenFolder(staging.string())->OpenWrite(name)->Close();
        return true;
    } catch (const IoException& e) {
        ADD_FAILURE() << e.what();
        return false;
    }
}

TEST(QuicPeerStopTests, AStopReturnsOnlyOnceTheReceiveRunHasClosedItsFiles) {
    ScopedLogCapture log;
    TempFolder source, save;
    WriteFile(source / "a.bin", 3 * 1024 * 1024, 5);
    auto receiverFs = std::make_shared<HeldWritesFileSystem>();
    PeerPairOptions options;
    options.Listening.FileSystem = receiverFs;
    PeerPair pair(options);
    PeerWatch receiverWatch(pair.Listener);
    receiverWatch.AutoDecide(AcceptInto(save.Path()));
    Offer(pair, *pair.Dialer, {(source / "a.bin").string()});
    ASSERT_TRUE(receiverFs->WaitUntilAWriteIsHeld(20s));
    const auto staging = save / Transfer::QuicPeer::StagingFolderName(receiverWatch.OfferedBatches().at(0));

    // Stop while the write is held: either the stop returns at once (the run still holds the file), or it
    // says that it waits for the run.
    auto stop = pair.Io().Start(pair.Listener->StopAsync());
    const auto stopped = [&] { return stop.wait_for(0s) == std::future_status::ready; };
    ASSERT_TRUE(receiverWatch.WaitFor([&] { return stopped() || log->Contains(Log::Level::Debug, "Waiting for the receive run to end"); }));
    const bool returnedFirst = stopped();
    bool freeAtReturn = returnedFirst && TargetIsFree(staging, "a.bin");
    receiverFs->Release();
    ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
    stop.get();
    if (!returnedFirst) freeAtReturn = TargetIsFree(staging, "a.bin");
    EXPECT_TRUE(freeAtReturn) << (returnedFirst ? "the stop returned while the receive run still held the file" : "");
}

} // namespace
} // namespace Merrowgate::Testing
