#pragma once
// Writes any range of a batch's virtual byte space into the target files below one root folder (the
// staging folder). Every target is resolved and checked before anything is written, and everything
// below the root is opened and created without following links, so nothing lands outside the root.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Transfer/FileSystem.h"
#include "Transfer/VirtualBatchMap.h"

namespace Merrowgate::Transfer {

// Owned by one loop, which awaits each write before the next.
class VirtualChunkWriteSession {
public:
    // Resolves every target below the root and creates every target's folder (blocking; see CreateAsync).
    // The root folder must exist. A target outside the root, or a link on the way to one, logs a Warning
    // and throws SecurityException "Access denied to path '…'." before any later entry's folder exists.
    VirtualChunkWriteSession(std::shared_ptr<const VirtualBatchMap> map, const std::string& rootFolder,
                             std::shared_ptr<IFileSystem> fileSystem = DefaultFileSystem());
    ~VirtualChunkWriteSession();
    VirtualChunkWriteSession(const VirtualChunkWriteSession&) = delete;
    VirtualChunkWriteSession& operator=(const VirtualChunkWriteSession&) = delete;

    // The constructor's work on the file pool.
    static asio::awaitable<std::unique_ptr<VirtualChunkWriteSession>> CreateAsync(
        std::shared_ptr<const VirtualBatchMap> map, std::string rootFolder, CancellationToken token,
        std::shared_ptr<IFileSystem> fileSystem = DefaultFileSystem());

    // Writes every byte of the data that falls inside some file's range, starting at the virtual offset.
    // A target is created when its first byte arrives and is truncated to its length and closed as soon
    // as its last byte is written; files of length 0 are never created. Runs on the file pool.
    // Errors of the file system pass on unchanged (a write error after an Error line).
    asio::awaitable<void> WriteChunkAsync(std::int64_t virtualOffset, std::span<const std::byte> data,
                                          CancellationToken token);

    // The same, blocking the calling thread.
    void WriteChunk(std::int64_t virtualOffset, std::span<const std::byte> data, const CancellationToken& token);

    // Closes every target that is still open (ranges not yet complete). Idempotent; never throws.
    void Dispose() noexcept;

    // The root as a full path ending with '/'.
    const std::string& Root() const noexcept { return root_; }
    // Targets open right now; bounded however many files the batch has.
    std::size_t OpenTargetCount() const noexcept { return open_.size(); }

    // Targets that may stay open at once (a write that skips around leaves some incomplete).
    static constexpr std::size_t MaxOpenTargets = 32;

private:
    struct OpenTarget {
        std::size_t Index;
        std::unique_ptr<IFile> File;
        // The file's length as far as this session knows it: its length at the open, extended by every
        // write (the exclusive lock keeps other writers of this program out), so that completing it needs
        // no further status call.
        std::int64_t Length;
    };

    std::size_t FindStartIndex(std::int64_t offset) const;
    OpenTarget& GetOrOpenStream(std::size_t index);
    void CloseTarget(std::size_t slot, bool complete);
    [[noreturn]] void RefuseTarget(const std::string& target) const;

    std::shared_ptr<const VirtualBatchMap> map_;
    std::shared_ptr<IFileSystem> fileSystem_;
    std::string root_;
    std::unique_ptr<IFolder> rootFolder_;
    std::vector<std::string> targets_; // per map entry: the path below the root, '/'-separated
    std::vector<OpenTarget> open_;     // most recently used last
    std::size_t lastWritten_ = 0;
};

} // namespace Merrowgate::Transfer
