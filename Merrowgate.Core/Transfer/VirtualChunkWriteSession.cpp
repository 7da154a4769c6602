#include "Transfer/VirtualChunkWriteSession.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/Log.h"

namespace Merrowgate::Transfer {

namespace {

// The file-system layer reports a link on the way below the root as ELOOP.
bool IsLinkRefusal(const IoException& e) { return e.Code() == std::errc::too_many_symbolic_link_levels; }

} // namespace

VirtualChunkWriteSession::VirtualChunkWriteSession(std::shared_ptr<const VirtualBatchMap> map, const std::string& rootFolder,
                                                   std::shared_ptr<IFileSystem> fileSystem)
    : map_(std::move(map)), fileSystem_(std::move(fileSystem)) {
    if (!map_) throw ArgumentException("A write session needs a map.");
    std::string root = std::filesystem::absolute(rootFolder).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    rootFolder_ = fileSystem_->OpenFolder(root);
    root_ = root == "/" ? root : root + "/";

    std::unordered_set<std::string> created;
    targets_.reserve(map_->Files().size());
    for (const auto& file : map_->Files()) {
        // Both separators count, as they do when a manifest is checked.
        std::string relative = file.RelativePath;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const std::string target = (std::filesystem::path(root_) / relative).lexically_normal().string();
        // Containment on the normalised text first (exact comparison: this file system tells case apart) …
        if (target.size() <= root_.size() || target.compare(0, root_.size(), root_) != 0 || target.back() == '/')
            RefuseTarget(target);
        std::string inside = target.substr(root_.size());
        // … then the folders are created and opened below the root without following any link.
        const auto slash = inside.rfind('/');
        if (slash != std::string::npos) {
            std::string folder = inside.substr(0, slash);
            if (!created.contains(folder)) {
                try {
                    rootFolder_->CreateFolders(folder);
                } catch (const IoException& e) {
                    if (IsLinkRefusal(e)) RefuseTarget(target);
                    throw;
                }
                created.insert(std::move(folder));
            }
        }
        targets_.push_back(std::move(inside));
    }
}

VirtualChunkWriteSession::~VirtualChunkWriteSession() { Dispose(); }

void VirtualChunkWriteSession::RefuseTarget(const std::string& target) const {
    Log::Warning("[Security] Directory traversal attempt blocked! Path: {Path}", target);
    throw SecurityException("Access denied to path '" + target + "'.");
}

asio::awaitable<std::unique_ptr<VirtualChunkWriteSession>> VirtualChunkWriteSession::CreateAsync(
    std::shared_ptr<const VirtualBatchMap> map, std::string rootFolder, CancellationToken token,
    std::shared_ptr<IFileSystem> fileSystem) {
    auto job = [map = std::move(map), rootFolder = std::move(rootFolder), fileSystem = std::move(fileSystem)]() mutable {
        return std::make_unique<VirtualChunkWriteSession>(std::move(map), rootFolder, std::move(fileSystem));
    };
    co_return co_await RunBlockingAsync(std::move(job), token);
}

asio::awaitable<void> VirtualChunkWriteSession::WriteChunkAsync(std::int64_t virtualOffset, std::span<const std::byte> data,
                                                                CancellationToken token) {
    auto job = [this, virtualOffset, data, token] { WriteChunk(virtualOffset, data, token); };
    co_await RunBlockingAsync(std::move(job), token);
}

void VirtualChunkWriteSession::WriteChunk(std::int64_t virtualOffset, std::span<const std::byte> data,
                                          const CancellationToken& token) {
    if (data.empty()) return;
    const auto& files = map_->Files();
    std::int64_t chunkEnd;
    if (__builtin_add_overflow(virtualOffset, static_cast<std::int64_t>(data.size()), &chunkEnd))
        chunkEnd = std::numeric_limits<std::int64_t>::max();
    const std::size_t startIndex = FindStartIndex(virtualOffset);
    for (std::size_t i = startIndex; i < files.size(); ++i) {
        token.ThrowIfCancellationRequested();
        const auto& file = files[i];
        if (file.VirtualStartByte >= chunkEnd) break;
        if (virtualOffset >= file.VirtualEndByte) continue;
        const std::int64_t writeStart = std::max(virtualOffset, file.VirtualStartByte);
        const std::int64_t count = std::min(file.VirtualEndByte, chunkEnd) - writeStart;
        if (count <= 0) continue;
        auto& target = GetOrOpenStream(i);
        const std::int64_t localOffset = writeStart - file.VirtualStartByte;
        try {
            target.File->WriteAt(data.subspan(static_cast<std::size_t>(writeStart - virtualOffset), static_cast<std::size_t>(count)),
                                 localOffset);
        } catch (const std::exception&) {
            Log::Error(std::current_exception(), "[ChunkWriter] Failed to write to {Path}", root_ + targets_[i]);
            throw;
        }
        target.Length = std::max(target.Length, localOffset + count);
        lastWritten_ = i;
        if (writeStart + count == file.VirtualEndByte) {
            // Its range is complete: cut off whatever an earlier run left past its end, and let it go.
            // The target just written is the most recently used one.
            CloseTarget(open_.size() - 1, true);
        }
    }
}

std::size_t VirtualChunkWriteSession::FindStartIndex(std::int64_t offset) const {
    const auto& files = map_->Files();
    if (lastWritten_ < files.size()) {
        const auto& last = files[lastWritten_];
        if (last.VirtualStartByte <= offset && offset < last.VirtualEndByte) return lastWritten_;
        // Only an offset at or after the last file can start there; one in front of it (a write that goes
        // back) is searched from the beginning, or the files in between would be passed over.
        if (offset >= last.VirtualStartByte)
            for (std::size_t i = lastWritten_; i < files.size(); ++i)
                if (files[i].VirtualEndByte > offset) return i;
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i].VirtualEndByte > offset) return i;
    return files.size();
}

VirtualChunkWriteSession::OpenTarget& VirtualChunkWriteSession::GetOrOpenStream(std::size_t index) {
    auto found = std::find_if(open_.begin(), open_.end(), [&](const OpenTarget& t) { return t.Index == index; });
    if (found != open_.end()) {
        // Most recently used goes last.
        std::rotate(found, found + 1, open_.end());
        return open_.back();
    }
    if (open_.size() >= MaxOpenTargets) CloseTarget(0, false);
    std::unique_ptr<IFile> file;
    try {
        file = rootFolder_->OpenWrite(targets_[index]);
    } catch (const IoException& e) {
        if (IsLinkRefusal(e)) RefuseTarget(root_ + targets_[index]);
        throw;
    }
    // The first status call answers with what the open saw: no extra system call.
    const std::int64_t length = file->Status().Length;
    open_.push_back(OpenTarget{index, std::move(file), length});
    return open_.back();
}

void VirtualChunkWriteSession::CloseTarget(std::size_t slot, bool complete) {
    if (slot >= open_.size()) return;
    auto target = std::move(open_[slot]);
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(slot));
    try {
        if (complete) {
            // Truncating costs a metadata update even when nothing is cut: only when something is left over.
            const auto length = map_->Files()[target.Index].Length;
            if (target.Length != length) target.File->Truncate(length);
        }
        target.File->Close();
    } catch (const std::exception&) {
        Log::Error(std::current_exception(), "[ChunkWriter] Failed to write to {Path}", root_ + targets_[target.Index]);
        throw;
    }
}

void VirtualChunkWriteSession::Dispose() noexcept {
    while (!open_.empty()) {
        auto target = std::move(open_.back());
        open_.pop_back();
        try {
            target.File->Close();
        } catch (...) {
            Log::Warning(std::current_exception(), "[ChunkWriter] Failed to close {Path}", root_ + targets_[target.Index]);
        }
    }
}

} // namespace Merrowgate::Transfer
