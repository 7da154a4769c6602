/*
 * These helpers put a test in control of what the transfer code meets on disk: bytes, times,
 * locks, error codes and even where the root lies. Both file-system classes forward to the default
 * one, so work that is not made to fail still touches real files. The fault-injecting one also
 * wraps the folders and files it opens for writing, and those wrappers refer back to it for their
 * settings. Faults can therefore be changed while handles are open, but the file system must
 * outlive every handle it gave out.
 */
#pragma once
// Helpers for the batch-engine tests: files with chosen contents and times, a coroutine runner, and
// file systems that inject faults or present a folder as "/".
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Transfer/FileSystem.h"

namespace Merrowgate::Testing {

// Missing parent folders are created first, so a test can name a nested path directly. An existing
// file is emptied before the new bytes go in.
inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets the last-write time to Unix seconds plus nanoseconds.
inline void SetModified(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds = 0) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is and makes the seconds field above irrelevant.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = nanoseconds;
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The generator is taken by reference, so each call continues its sequence; the same seed and call
// order give the same bytes.
inline std::string RandomBytes(std::mt19937_64& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Another program's exclusive lock on a file (flock), held while the object lives.
class HeldLock {
public:
    // There is no O_CREAT, so the file must already exist; otherwise the descriptor is negative
    // and no lock is taken.
    explicit HeldLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        // A flock belongs to one opening of the file, so it conflicts even with another open in
        // this same process. That is how one test process can play both programs. The call waits
        // if someone else holds the lock.
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~HeldLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

// The coroutine is only queued by co_spawn and runs on the calling thread inside run_for, which
// returns early once no work is left. The future then yields the result or rethrows the exception
// that ended the coroutine, so tests can expect exceptions as with a plain call.
template <class T>
T RunAsync(asio::awaitable<T> work) {
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(work), asio::use_future);
    context.run_for(std::chrono::seconds(30));
    return future.get();
}

// Forwards to the real file system and fails chosen operations with chosen error codes.
class FaultyFileSystem : public Transfer::IFileSystem {
public:
    std::map<std::string, int> OpenReadErrors;  // absolute path → errno
    std::map<std::string, int> OpenWriteErrors; // path below the root → errno
    std::map<std::string, int> ListErrors;      // folder path → errno
    // Zero switches write faults off, and the budget is then neither checked nor reduced.
    int WriteError = 0;                         // errno once WriteBudget bytes have been written
    // One budget is shared by all files opened for writing through this object.
    std::int64_t WriteBudget = INT64_MAX;

    Transfer::FileStatus GetStatus(const std::string& path) override { return real_->GetStatus(path); }

    std::unique_ptr<Transfer::IFile> OpenRead(const std::string& path, Transfer::ReadOptions options) override {
        // The lookup comes before the real call, so the chosen error wins whether or not the file
        // exists. The path must match the key character for character.
        if (auto it = OpenReadErrors.find(path); it != OpenReadErrors.end()) Transfer::ThrowFileError(it->second, path);
        return real_->OpenRead(path, options);
    }

    std::vector<Transfer::FolderEntry> ListFolder(const std::string& path, bool followLink) override {
        if (auto it = ListErrors.find(path); it != ListErrors.end()) Transfer::ThrowFileError(it->second, path);
        return real_->ListFolder(path, followLink);
    }

    std::unique_ptr<Transfer::IFolder> OpenFolder(const std::string& path) override {
        // Wrapping the real folder is what brings later opens and writes under the fault settings.
        return std::make_unique<Folder>(*this, real_->OpenFolder(path));
    }

    void MoveNoReplace(const std::string& from, const std::string& to) override { real_->MoveNoReplace(from, to); }

private:
    class File : public Transfer::IFile {
    public:
        File(FaultyFileSystem& owner, std::unique_ptr<Transfer::IFile> inner) : owner_(owner), inner_(std::move(inner)) {}
        std::size_t ReadAt(std::span<std::byte> buffer, std::int64_t offset) override { return inner_->ReadAt(buffer, offset); }
        void WriteAt(std::span<const std::byte> data, std::int64_t offset) override {
            if (owner_.WriteError != 0) {
                // A write that does not fit fails as a whole: nothing reaches the real file and
                // the budget stays as it was. With a budget of 10, a write of 10 bytes passes and
                // leaves 0, and the next write of 1 byte fails.
                if (static_cast<std::int64_t>(data.size()) > owner_.WriteBudget) Transfer::ThrowFileError(owner_.WriteError, "target");
                owner_.WriteBudget -= static_cast<std::int64_t>(data.size());
            }
            inner_->WriteAt(data, offset);
        }
        Transfer::FileStatus Status() override { return inner_->Status(); }
        void Truncate(std::int64_t length) override { inner_->Truncate(length); }
        void Close() override { inner_->Close(); }

    private:
        FaultyFileSystem& owner_;
        std::unique_ptr<Transfer::IFile> inner_;
    };

    class Folder : public Transfer::IFolder {
    public:
        Folder(FaultyFileSystem& owner, std::unique_ptr<Transfer::IFolder> inner) : owner_(owner), inner_(std::move(inner)) {}
        void CreateFolders(std::string_view relativePath) override { inner_->CreateFolders(relativePath); }
        std::unique_ptr<Transfer::IFile> OpenWrite(std::string_view relativePath) override {
            // The map is keyed by std::string and has no transparent comparison, so the view must
            // be turned into a string for the lookup.
            if (auto it = owner_.OpenWriteErrors.find(std::string(relativePath)); it != owner_.OpenWriteErrors.end())
                Transfer::ThrowFileError(it->second, std::string(relativePath));
            return std::make_unique<File>(owner_, inner_->OpenWrite(relativePath));
        }
        Transfer::FileStatus GetStatus(std::string_view relativePath) override { return inner_->GetStatus(relativePath); }

    private:
        FaultyFileSystem& owner_;
        std::unique_ptr<Transfer::IFolder> inner_;
    };

    std::shared_ptr<Transfer::IFileSystem> real_ = Transfer::DefaultFileSystem();
};

// Presents a real folder as the file-system root "/", so that selecting the root can be tested.
class RootedFileSystem : public Transfer::IFileSystem {
public:
    explicit RootedFileSystem(std::filesystem::path base) : base_(std::move(base)) {}

    Transfer::FileStatus GetStatus(const std::string& path) override { return real_->GetStatus(Map(path)); }
    std::unique_ptr<Transfer::IFile> OpenRead(const std::string& path, Transfer::ReadOptions options) override {
        return real_->OpenRead(Map(path), options);
    }
    std::vector<Transfer::FolderEntry> ListFolder(const std::string& path, bool followLink) override {
        return real_->ListFolder(Map(path), followLink);
    }
    std::unique_ptr<Transfer::IFolder> OpenFolder(const std::string& path) override { return real_->OpenFolder(Map(path)); }
    void MoveNoReplace(const std::string& from, const std::string& to) override { real_->MoveNoReplace(Map(from), Map(to)); }

private:
    // Plain joining is deliberate: the path operator "/" would drop the base when the right side
    // is absolute. With the base "/tmp/t", "/" becomes "/tmp/t/" and "/a" becomes "/tmp/t/a".
    std::string Map(const std::string& path) const { return base_.string() + path; }
    std::filesystem::path base_;
    std::shared_ptr<Transfer::IFileSystem> real_ = Transfer::DefaultFileSystem();
};

} // namespace Merrowgate::Testing
