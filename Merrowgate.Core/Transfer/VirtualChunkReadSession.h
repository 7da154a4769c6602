#pragma once
// Reads any range of a batch's virtual byte space out of the source files, checking on every read that
// each source file is still the file that was scanned.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Transfer/FileSystem.h"
#include "Transfer/VirtualBatchMap.h"

namespace Merrowgate::Transfer {

// Owned by one loop, which awaits each read before the next; keeps at most one source file open.
class VirtualChunkReadSession {
public:
    explicit VirtualChunkReadSession(std::shared_ptr<const VirtualBatchMap> map,
                                     std::shared_ptr<IFileSystem> fileSystem = DefaultFileSystem());
    ~VirtualChunkReadSession();
    VirtualChunkReadSession(const VirtualChunkReadSession&) = delete;
    VirtualChunkReadSession& operator=(const VirtualChunkReadSession&) = delete;

    // Fills the buffer from the virtual offset on, across file boundaries, unless the end of the space
    // comes first; returns the number of bytes placed. Runs on the file pool.
    // Throws ArgumentException for an offset outside the space or in a gap of the map,
    // SenderFileLockedException when a source cannot be opened, SenderFileChangedException when its size
    // or last-write time differs from the map or it ends early, OperationCanceledException.
    asio::awaitable<std::size_t> ReadChunkAsync(std::int64_t requestedVirtualOffset, std::span<std::byte> buffer,
                                                CancellationToken token);

    // The same, blocking the calling thread.
    std::size_t ReadChunk(std::int64_t requestedVirtualOffset, std::span<std::byte> buffer, const CancellationToken& token);

    // Closes the open source file. Idempotent.
    void Dispose() noexcept;

private:
    int FindFileIndexForOffset(std::int64_t position) const;
    IFile& GetOrOpenStream(int index);
    // Before every read of a file: the open file (length, last-write time, identity and change time as
    // scanned) and, for a file held open since an earlier read, the file now at its path.
    void ValidateMappedFileState(int index, bool justOpened);
    // The open file's part of that check; also made after the last read of a file.
    static void ValidateOpenFile(const MappedFile& file, const FileStatus& status);

    // Files above this size get the sequential read-ahead hint.
    static constexpr std::size_t LargeFileBytes = 1u << 20;

    std::shared_ptr<const VirtualBatchMap> map_;
    std::shared_ptr<IFileSystem> fileSystem_;
    std::unique_ptr<IFile> stream_;
    int currentIndex_ = -1;
};

} // namespace Merrowgate::Transfer
