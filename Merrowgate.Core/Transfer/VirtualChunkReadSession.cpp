#include "Transfer/VirtualChunkReadSession.h"

#include <algorithm>
#include <string>

#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/Log.h"
#include "Transfer/TransferErrors.h"

namespace Merrowgate::Transfer {

VirtualChunkReadSession::VirtualChunkReadSession(std::shared_ptr<const VirtualBatchMap> map,
                                                 std::shared_ptr<IFileSystem> fileSystem)
    : map_(std::move(map)), fileSystem_(std::move(fileSystem)) {
    if (!map_) throw ArgumentException("A read session needs a map.");
}

VirtualChunkReadSession::~VirtualChunkReadSession() { Dispose(); }

void VirtualChunkReadSession::Dispose() noexcept {
    if (stream_) {
        try {
            stream_->Close();
        } catch (...) {
            // A source that was only read has nothing to lose at close.
        }
        stream_.reset();
    }
    currentIndex_ = -1;
}

asio::awaitable<std::size_t> VirtualChunkReadSession::ReadChunkAsync(std::int64_t requestedVirtualOffset,
                                                                     std::span<std::byte> buffer, CancellationToken token) {
    auto job = [this, requestedVirtualOffset, buffer, token] { return ReadChunk(requestedVirtualOffset, buffer, token); };
    co_return co_await RunBlockingAsync(std::move(job), token);
}

std::size_t VirtualChunkReadSession::ReadChunk(std::int64_t requestedVirtualOffset, std::span<std::byte> buffer,
                                               const CancellationToken& token) {
    if (buffer.empty()) return 0;
    const std::int64_t total = map_->TotalVirtualBytes();
    if (requestedVirtualOffset < 0 || requestedVirtualOffset >= total)
        throw ArgumentException("Offset " + std::to_string(requestedVirtualOffset) + " is out of bounds for a map of " +
                                std::to_string(total) + " total bytes.");

    const auto& files = map_->Files();
    std::size_t bytesRead = 0;
    std::int64_t position = requestedVirtualOffset;
    while (bytesRead < buffer.size() && position < total) {
        token.ThrowIfCancellationRequested();
        const int index = FindFileIndexForOffset(position);
        if (index < 0)
            throw ArgumentException("No mapped file found for virtual offset " + std::to_string(position) + ".");
        const auto& file = files[static_cast<std::size_t>(index)];
        const bool opened = !stream_ || currentIndex_ != index;
        auto& stream = GetOrOpenStream(index);
        ValidateMappedFileState(index, opened);

        const std::int64_t localOffset = position - file.VirtualStartByte;
        const auto wanted = static_cast<std::size_t>(
            std::min<std::int64_t>(file.VirtualEndByte - position, static_cast<std::int64_t>(buffer.size() - bytesRead)));
        std::size_t n;
        try {
            n = stream.ReadAt(buffer.subspan(bytesRead, wanted), localOffset);
        } catch (const IoException&) {
            Log::Error(std::current_exception(), "[ChunkReader] Read failed for {Path} at offset {Offset}", file.AbsolutePath,
                       localOffset);
            throw;
        }
        if (n == 0)
            throw SenderFileChangedException(file.RelativePath, file.AbsolutePath, SenderFileChangedException::EndedEarly);
        bytesRead += n;
        position += static_cast<std::int64_t>(n);
        if (position >= file.VirtualEndByte) {
            // A change during the last read would otherwise go unseen: no later read of this file checks it.
            ValidateOpenFile(file, stream.Status());
            Dispose(); // done with this file; the next step opens the next one
        }
    }
    return bytesRead;
}

int VirtualChunkReadSession::FindFileIndexForOffset(std::int64_t position) const {
    const auto& files = map_->Files();
    const int count = static_cast<int>(files.size());
    auto holds = [&](int i) {
        const auto& f = files[static_cast<std::size_t>(i)];
        return f.VirtualStartByte <= position && position < f.VirtualEndByte;
    };
    if (currentIndex_ >= 0 && currentIndex_ < count && holds(currentIndex_)) return currentIndex_;
    // The map lays its files out in order, back to back: the file holding a position is the last one that
    // starts at or before it. A binary search keeps a batch of many small files linear overall (the open
    // file is closed at its end, so there is no current index to start from).
    const auto after = std::upper_bound(files.begin(), files.end(), position,
                                        [](std::int64_t p, const auto& f) { return p < f.VirtualStartByte; });
    if (after != files.begin()) {
        const int candidate = static_cast<int>(std::distance(files.begin(), after)) - 1;
        if (holds(candidate)) return candidate;
    }
    for (int i = 0; i < count; ++i) // a map not in order: look at every file
        if (holds(i)) return i;
    return -1;
}

IFile& VirtualChunkReadSession::GetOrOpenStream(int index) {
    if (stream_ && currentIndex_ == index) return *stream_;
    Dispose();
    const auto& file = map_->Files()[static_cast<std::size_t>(index)];
    try {
        // The read-ahead hint only pays for a file that takes more than one read.
        const bool large = file.Length > static_cast<std::int64_t>(LargeFileBytes);
        stream_ = fileSystem_->OpenRead(file.AbsolutePath, ReadOptions{.FollowLinks = true, .Sequential = large});
    } catch (const IoException&) {
        throw SenderFileLockedException(file.RelativePath, file.AbsolutePath, std::current_exception());
    }
    currentIndex_ = index;
    return *stream_;
}

void VirtualChunkReadSession::ValidateMappedFileState(int index, bool justOpened) {
    const auto& file = map_->Files()[static_cast<std::size_t>(index)];
    const auto status = stream_->Status();
    ValidateOpenFile(file, status);
    // A file opened by its path a moment ago is the file at that path: the status of the open file says
    // all. A file held open since an earlier read is looked up again, in case it was deleted or replaced.
    if (justOpened) return;
    const auto now = fileSystem_->GetStatus(file.AbsolutePath);
    if (now.Kind == FileKind::Missing || (file.Identity && !now.Identity.SameFile(*file.Identity)))
        throw SenderFileChangedException(file.RelativePath, file.AbsolutePath, SenderFileChangedException::DeletedOrMoved);
    if (now.LastWriteTimeUtc.UtcTicks() != file.LastWriteTimeUtc.UtcTicks())
        throw SenderFileChangedException(file.RelativePath, file.AbsolutePath, SenderFileChangedException::TimestampChanged);
}

void VirtualChunkReadSession::ValidateOpenFile(const MappedFile& file, const FileStatus& status) {
    if (status.Length != file.Length)
        throw SenderFileChangedException(file.RelativePath, file.AbsolutePath, SenderFileChangedException::SizeChanged);
    if (status.LastWriteTimeUtc.UtcTicks() != file.LastWriteTimeUtc.UtcTicks())
        throw SenderFileChangedException(file.RelativePath, file.AbsolutePath, SenderFileChangedException::TimestampChanged);
    if (!file.Identity) return;
    // The last-write time can be put back after a rewrite; the change time and the inode cannot.
    if (!status.Identity.SameFile(*file.Identity))
        throw SenderFileChangedException(file.RelativePath, file.AbsolutePath, SenderFileChangedException::DeletedOrMoved);
    if (status.Identity.ChangeTimeNs != file.Identity->ChangeTimeNs)
        throw SenderFileChangedException(file.RelativePath, file.AbsolutePath, SenderFileChangedException::Rewritten);
}

} // namespace Merrowgate::Transfer
