#pragma once
// Helpers of the peer-session tests: files with known contents, tree comparison, starting a send.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Transfer/FileSystem.h"
#include "support/PeerPair.h"

namespace Merrowgate::Testing {

inline void WriteFile(const std::filesystem::path& path, std::int64_t size, std::uint32_t seed = 1) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(64 * 1024);
    std::uint32_t x = seed * 2654435761u + 12345u;
    std::int64_t left = size;
    while (left > 0) {
        for (auto& c : block) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        const auto n = static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
        out.write(block.data(), n);
        left -= n;
    }
}

// Every regular file below the source folder exists below the target with the same contents.
inline void ExpectSameTree(const std::filesystem::path& source, const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(fs::is_directory(target)) << target;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const auto relative = fs::relative(entry.path(), source);
        const auto copy = target / relative;
        ASSERT_TRUE(fs::is_regular_file(copy)) << copy;
        ASSERT_EQ(fs::file_size(copy), entry.file_size()) << copy;
        if (entry.file_size() > 0) {
            ASSERT_EQ(Sha256File(copy.string()), Sha256File(entry.path().string())) << copy;
        }
    }
    std::size_t copies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target))
        if (entry.is_regular_file()) ++copies;
    EXPECT_EQ(copies, files);
}

// The one entry of the save folder that is not a staging folder.
inline std::vector<std::filesystem::path> SavedEntries(const std::filesystem::path& saveFolder) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(saveFolder)) entries.push_back(entry.path());
    return entries;
}

inline void Offer(PeerPair& pair, Transfer::QuicPeer& sender, std::vector<std::string> paths) {
    sender.SetSendPaths(std::move(paths));
    sender.SetIsSending(true);
    pair.Run(sender.StartSending());
}

inline Transfer::OfferDecisionResult AcceptInto(const std::filesystem::path& folder, std::int64_t offset = 0) {
    return Transfer::OfferDecisionResult{folder.string(), offset, true};
}

// The real file system with faults that a test arms while a batch runs (the peers call it from the file pool).
class PeerFaultFileSystem : public Transfer::IFileSystem {
public:
    // From now on, opening a source file of that name ("*": any file) for reading fails with the error.
    void FailOpenRead(std::string fileName, int error) {
        std::lock_guard lock(mutex_);
        readFaultName_ = std::move(fileName);
        readFaultError_ = error;
    }
    // From now on, opening a target of that name ("*": any file) for writing fails with the error.
    void FailOpenWrite(std::string fileName, int error) {
        std::lock_guard lock(mutex_);
        writeFaultName_ = std::move(fileName);
        writeFaultError_ = error;
    }
    // From now on, writing to any target fails with the error (a full disk).
    void FailWrites(int error) { writeError_.store(error); }
    // Asked, on the file pool, before every read of a source file (its name, the read's offset and size) until
    // it answers true: a test changes the file at a chosen point of the send.
    void BeforeRead(std::function<bool(const std::string& name, std::int64_t offset, std::size_t size)> hook) {
        std::lock_guard lock(mutex_);
        beforeRead_ = std::move(hook);
    }
    // Lifts every fault.
    void Heal() {
        std::lock_guard lock(mutex_);
        readFaultName_.clear();
        writeFaultName_.clear();
        writeError_.store(0);
    }

    Transfer::FileStatus GetStatus(const std::string& path) override { return real_->GetStatus(path); }
    std::unique_ptr<Transfer::IFile> OpenRead(const std::string& path, Transfer::ReadOptions options) override {
        const std::string name = std::filesystem::path(path).filename().string();
        if (const int error = ReadFault(name)) Transfer::ThrowFileError(error, path);
        return std::make_unique<File>(*this, real_->OpenRead(path, options), name);
    }
    std::vector<Transfer::FolderEntry> ListFolder(const std::string& path, bool followLink) override {
        return real_->ListFolder(path, followLink);
    }
    std::unique_ptr<Transfer::IFolder> OpenFolder(const std::string& path) override {
        return std::make_unique<Folder>(*this, real_->OpenFolder(path));
    }
    void MoveNoReplace(const std::string& from, const std::string& to) override { real_->MoveNoReplace(from, to); }

private:
    int ReadFault(const std::string& name) {
        std::lock_guard lock(mutex_);
        return name == readFaultName_ || (readFaultName_ == "*" && !name.empty()) ? readFaultError_ : 0;
    }
    int WriteFault(const std::string& name) {
        std::lock_guard lock(mutex_);
        return name == writeFaultName_ || (writeFaultName_ == "*" && !name.empty()) ? writeFaultError_ : 0;
    }

    class File : public Transfer::IFile {
    public:
        File(PeerFaultFileSystem& owner, std::unique_ptr<Transfer::IFile> inner, std::string name = {})
            : owner_(owner), inner_(std::move(inner)), name_(std::move(name)) {}
        std::size_t ReadAt(std::span<std::byte> buffer, std::int64_t offset) override {
            owner_.RunBeforeRead(name_, offset, buffer.size());
            return inner_->ReadAt(buffer, offset);
        }
        void WriteAt(std::span<const std::byte> data, std::int64_t offset) override {
            if (const int error = owner_.writeError_.load()) Transfer::ThrowFileError(error, "target");
            inner_->WriteAt(data, offset);
        }
        Transfer::FileStatus Status() override { return inner_->Status(); }
        void Truncate(std::int64_t length) override { inner_->Truncate(length); }
        void Close() override { inner_->Close(); }

    private:
        PeerFaultFileSystem& owner_;
        std::unique_ptr<Transfer::IFile> inner_;
        std::string name_;
    };

    void RunBeforeRead(const std::string& name, std::int64_t offset, std::size_t size) {
        std::function<bool(const std::string&, std::int64_t, std::size_t)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = beforeRead_;
        }
        if (hook && hook(name, offset, size)) {
            std::lock_guard lock(mutex_);
            beforeRead_ = nullptr;
        }
    }

    class Folder : public Transfer::IFolder {
    public:
        Folder(PeerFaultFileSystem& owner, std::unique_ptr<Transfer::IFolder> inner) : owner_(owner), inner_(std::move(inner)) {}
        void CreateFolders(std::string_view relativePath) override { inner_->CreateFolders(relativePath); }
        std::unique_ptr<Transfer::IFile> OpenWrite(std::string_view relativePath) override {
            const std::string name = std::filesystem::path(std::string(relativePath)).filename().string();
            if (const int error = owner_.WriteFault(name)) Transfer::ThrowFileError(error, std::string(relativePath));
            return std::make_unique<File>(owner_, inner_->OpenWrite(relativePath));
        }
        Transfer::FileStatus GetStatus(std::string_view relativePath) override { return inner_->GetStatus(relativePath); }

    private:
        PeerFaultFileSystem& owner_;
        std::unique_ptr<Transfer::IFolder> inner_;
    };

    std::shared_ptr<Transfer::IFileSystem> real_ = Transfer::DefaultFileSystem();
    std::mutex mutex_;
    std::string readFaultName_, writeFaultName_;
    int readFaultError_ = 0, writeFaultError_ = 0;
    std::function<bool(const std::string&, std::int64_t, std::size_t)> beforeRead_;
    std::atomic<int> writeError_{0};
};

// Ends both sessions of the pair the way a program's exit does: waits until every piece of the peers' work has
// ended (a receive run finishing its last writes among them) and releases the peers while their io_context
// still runs. A program that exits takes its work, its open files and its memory with it; peers that run
// afterwards in the same process must meet none of them.
inline void StopAndRelease(PeerPair& pair) {
    for (auto* peer : {&pair.Dialer, &pair.Listener}) {
        if (!*peer) continue;
        pair.Run((*peer)->StopAsync(), std::chrono::seconds(5));
        (*peer)->Dispose();
    }
    // The peers' work holds them: when only the pair does, all of it has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto busy = [&] {
        return (pair.Dialer && pair.Dialer.use_count() > 1) || (pair.Listener && pair.Listener.use_count() > 1);
    };
    while (busy()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the peers' work did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pair.Dialer.reset();
    pair.Listener.reset();
}

inline bool HasProgress(const PeerWatch& watch) {
    for (const auto& p : watch.Progress())
        if (!p.IsFinal() && p.BytesDone() > 0) return true;
    return false;
}

} // namespace Merrowgate::Testing
