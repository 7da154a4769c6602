// The receiving half of a batch: the receive run into the staging folder, the resume offset and finalising
// into the save folder.
#include "Transfer/QuicPeer.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "Foundation/DateTimeOffset.h"
#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/Log.h"
#include "Quic/QuicConnection.h"
#include "Quic/QuicErrc.h"
#include "Quic/QuicStream.h"
#include "Transfer/ControlCommand.h"
#include "Transfer/FileSystem.h"
#include "Transfer/StagingFolder.h"
#include "Transfer/TransferErrors.h"
#include "Transfer/VirtualBatchMap.h"
#include "Transfer/VirtualChunkWriteSession.h"

namespace fs = std::filesystem;

namespace Merrowgate::Transfer {

namespace {

// The file stream ended before the batch's last byte: the sender broke off; nothing may be finalised.
class FileStreamEndedEarlyException : public IoException {
public:
    FileStreamEndedEarlyException() : IoException("The file stream ended before the batch was complete.") {}
};

std::string Join(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

std::string TwoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

std::string LocalStamp() {
    const auto now = DateTimeOffset::Now();
    return std::to_string(now.Year()) + TwoDigits(now.Month()) + TwoDigits(now.Day()) + "_" + TwoDigits(now.Hour()) +
           TwoDigits(now.Minute()) + TwoDigits(now.Second());
}

// The path with " (n)" before its extension (n = 0: the path itself).
std::string Variant(const std::string& path, int n) {
    if (n == 0) return path;
    const fs::path p(path);
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    return (p.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension)).string();
}

bool Exists(IFileSystem& fileSystem, const std::string& path) {
    std::error_code ec;
    // A dangling link is a taken name too.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found || fileSystem.GetStatus(path).Kind != FileKind::Missing;
}

// Moves from to the first free variant of target; the move itself never replaces anything.
std::string MoveToFreeName(IFileSystem& fileSystem, const std::string& from, const std::string& target) {
    for (int n = 0;; ++n) {
        const std::string candidate = Variant(target, n);
        if (Exists(fileSystem, candidate)) continue;
        try {
            fileSystem.MoveNoReplace(from, candidate);
            return candidate;
        } catch (const IoException& e) {
            if (e.Code() != std::errc::file_exists) throw;
        }
        if (n > 100000) throw IoException("No free name for '" + target + "'.");
    }
}

// Chunks that may wait for the disk while the stream is read on.
constexpr std::size_t ChunksInFlight = 4;

// Receives the file stream into the write session from the offset on, until the batch's total or the end of
// the stream, and returns the offset reached: every byte in front of it is written. The stream is read on
// while earlier chunks are written: the writes run on one queue of the file pool, one at a time and in
// stream order, with up to ChunksInFlight chunks queued, so that the stream drains at the network's pace and
// the sender gets its credit back while the disk works. A chunk is the stream's own received buffers, handed
// over (no copy); each write job holds its chunk's buffers and lets go of them when it ends, run or not.
// Progress is reported as chunks are written; the speed limit applies per chunk. After a failed write the
// queued ones are skipped.
asio::awaitable<std::int64_t> ReceiveStreamAsync(Quic::QuicStream& stream, VirtualChunkWriteSession& writer,
                                                 std::int64_t offset, std::int64_t total,
                                                 TransferProgress& progress, const std::shared_ptr<ITransferClock>& clock,
                                                 const SpeedLimit& limit, CancellationToken token) {
    const auto executor = co_await asio::this_coro::executor;
    const auto queue = MakeFilePoolQueue();
    auto writeFailed = std::make_shared<std::atomic<bool>>(false);
    std::array<PendingBlockingJob<void>, ChunksInFlight> writes;
    std::array<std::int64_t, ChunksInFlight> writeEnds{};
    std::int64_t written = offset; // the bytes on disk end here
    std::size_t slot = 0;          // the write slot to use next
    std::size_t queued = 0;        // writes not yet awaited, in the slots in front of `slot`
    // Awaits the oldest queued write and reports its progress.
    auto takeOldest = [&]() -> asio::awaitable<void> {
        auto& oldest = writes[(slot + ChunksInFlight - queued) % ChunksInFlight];
        const auto end = writeEnds[(slot + ChunksInFlight - queued) % ChunksInFlight];
        --queued;
        co_await oldest.WaitAsync();
        written = end;
        progress.UpdateProgress(written, total);
    };
    std::exception_ptr failure;
    try {
        bool ended = false;
        while (offset < total && !ended) {
            const auto chunkWatch = Stopwatch::StartNew(clock);
            // Writes that have ended are taken at once (their progress is due); the oldest is waited for
            // only when its slot is the next to use.
            while (queued > 0 &&
                   (queued == ChunksInFlight || writes[(slot + ChunksInFlight - queued) % ChunksInFlight].Finished())) {
                auto taking = takeOldest();
                co_await std::move(taking);
            }
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(QuicPeer::ChunkSize, total - offset));
            // The chunk is taken on the stream's strand, in one hop there and back.
            std::vector<Quic::StreamBlock> blocks = co_await stream.ReadBlocksAsync(want, token);
            std::size_t filled = 0;
            for (const auto& block : blocks) filled += block.Size;
            if (filled < want) ended = true;
            if (filled == 0) break;
            auto job = [&writer, writeFailed, at = offset, blocks = std::move(blocks), token] {
                if (writeFailed->load()) throw OperationCanceledException();
                try {
                    std::int64_t blockAt = at;
                    for (const auto& block : blocks) {
                        writer.WriteChunk(blockAt, std::span<const std::byte>(block.Data.get(), block.Size), token);
                        blockAt += static_cast<std::int64_t>(block.Size);
                    }
                } catch (...) {
                    writeFailed->store(true);
                    throw;
                }
            };
            writes[slot].Start(executor, std::move(job), token, queue);
            offset += static_cast<std::int64_t>(filled);
            writeEnds[slot] = offset;
            slot = (slot + 1) % ChunksInFlight;
            ++queued;
            // Paced, the stream waits for the limit anyway: the chunk is written before the wait.
            if (const auto rate = limit.Get(); rate && *rate > 0) {
                while (queued > 0) {
                    auto taking = takeOldest();
                    co_await std::move(taking);
                }
            }
            co_await ApplySpeedLimitAsync(*clock, static_cast<std::int64_t>(filled), limit, chunkWatch, token);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The queued writes use the writer: they all end before this does. Oldest first, so the first
    // failure in byte order is the one kept (the writes after it were skipped).
    std::exception_ptr writeFailure;
    // (Once one write failed or was cancelled, every later one fails too, so none reports progress.)
    while (queued > 0) {
        try {
            auto taking = takeOldest();
            co_await std::move(taking);
        } catch (...) {
            if (!writeFailure) writeFailure = std::current_exception();
        }
    }
    if (writeFailure) {
        bool cancelled = false;
        try {
            std::rethrow_exception(writeFailure);
        } catch (const OperationCanceledException&) {
            cancelled = true;
        } catch (...) {
        }
        // A write that failed came first in byte order; a cancelled one only says the run was stopped.
        if (!failure || !cancelled) failure = writeFailure;
    }
    if (failure) std::rethrow_exception(failure);
    co_return written;
}

} // namespace

// ---- helpers ----------------------------------------------------------------------------------------

std::int64_t QuicPeer::CalculateStagedBytes(const VirtualBatchMap& map, const std::string& saveFolder,
                                            IFileSystem& fileSystem) {
    const std::string staging = Join(saveFolder, StagingFolderName(map.BatchId()));
    if (fileSystem.GetStatus(staging).Kind != FileKind::Folder) return 0;
    std::unique_ptr<IFolder> folder;
    try {
        folder = fileSystem.OpenFolder(staging);
    } catch (const IoException&) {
        return 0;
    }
    std::int64_t offset = 0;
    for (const auto& file : map.Files()) {
        if (file.Length == 0) continue;
        FileStatus status;
        try {
            status = folder->GetStatus(file.RelativePath);
        } catch (const IoException&) {
            break;
        }
        if (status.Kind != FileKind::File) break;
        offset += std::min(status.Length, file.Length);
        if (status.Length < file.Length) break;
    }
    return offset;
}

std::string QuicPeer::GetCollisionFreePath(const std::string& path, IFileSystem& fileSystem) {
    for (int n = 0;; ++n) {
        const std::string candidate = Variant(path, n);
        if (!Exists(fileSystem, candidate)) return candidate;
    }
}

std::string QuicPeer::FinalizeTransfer(const std::string& stagingFolder, const std::string& saveFolder,
                                       IFileSystem& fileSystem) {
    const auto entries = fileSystem.ListFolder(stagingFolder, false);
    if (entries.size() == 1) {
        const std::string target =
            MoveToFreeName(fileSystem, Join(stagingFolder, entries.front().Name), Join(saveFolder, entries.front().Name));
        std::error_code ec;
        fs::remove(stagingFolder, ec); // only when empty
        return target;
    }
    return MoveToFreeName(fileSystem, stagingFolder, Join(saveFolder, "Tallowick_transfer_" + LocalStamp()));
}

asio::awaitable<std::int64_t> QuicPeer::CalculateResumeOffsetAsync() {
    auto map = receiverMap_;
    auto folder = receiveFolder_;
    if (!map || !folder || !receiverBatchId_) co_return 0;
    auto fileSystem = fileSystem_;
    auto job = [&] { return CalculateStagedBytes(*map, *folder, *fileSystem); };
    const auto token = SessionToken();
    co_return co_await RunBlockingAsync(job, token);
}

// ---- the receive run --------------------------------------------------------------------------------

void QuicPeer::StartReceiveRun(std::int64_t offset) {
    auto token = NewRunToken();
    receiveRunOffset_ = offset;
    Spawn(ReceiveBatchAsync(batch_, offset, token), "[Transfer] ReceiveBatch");
}

bool QuicPeer::IsReplacedFileStream(const StreamEnding& ending, std::uint64_t batch, const CancellationToken& runToken) const {
    if (ending.What != StreamEnding::Kind::Stopped) return false;
    if (batch != batch_ || runToken.IsCancellationRequested() || machine_.State() != PeerState::Transferring) return false;
    return connection_ && connection_->IsConnected();
}

void QuicPeer::EndReceiveRun(std::uint64_t batch, const StreamEnding& ending) {
    if (batch != batch_ || SessionToken().IsCancellationRequested()) return; // ended elsewhere
    switch (ending.What) {
    case StreamEnding::Kind::PeerLeft:
        GiveOutcome(FileTransferStatus::Cancelled);
        CallOnDisconnected("Your peer has left the session.");
        break;
    case StreamEnding::Kind::Stopped:
        // Paused (the staged bytes stay for the resume) or cancelled (the cancel ends the batch).
        Log::Information("[Transfer] Stream cleanly aborted. Reason: {QuicError}", ending.Message);
        break;
    case StreamEnding::Kind::Aborted:
    case StreamEnding::Kind::Lost:
        GiveOutcome(FileTransferStatus::Cancelled);
        CallOnDisconnected("Connection lost: " + ending.Message);
        break;
    }
}

asio::awaitable<void> QuicPeer::ReceiveBatchAsync(std::uint64_t batch, std::int64_t startOffset, CancellationToken runToken) {
    AsyncLock::Releaser gate;
    try {
        gate = co_await receiveGate_.LockAsync(runToken);
    } catch (const OperationCanceledException&) {
        co_return;
    }

    std::exception_ptr failure;
    std::unique_ptr<VirtualChunkWriteSession> writer;
    bool stopped = false; // stopped from outside (pause, cancel, end of the batch): nothing more to do here
    std::optional<StreamEnding> streamEnding; // the stream ended short of the batch
    try {
        std::shared_ptr<const VirtualBatchMap> map;
        std::string saveFolder;
        std::string staging;
        std::int64_t total = 0;
        std::int64_t offset = startOffset;
        for (;;) {
            // Wait for the stream that answers this run's READY; a run whose batch ends (or that is paused)
            // meanwhile ends here without touching anything.
            bool cancelled = false;
            try {
                auto ready = streamsReady_;
                co_await ready->WaitAsync(runToken);
            } catch (const OperationCanceledException&) {
                cancelled = true;
            }
            if (cancelled || batch != batch_ || runToken.IsCancellationRequested()) {
                stopped = true;
                break;
            }
            if (!writer) {
                if (machine_.State() != PeerState::Transferring)
                    throw InvalidOperationException("Cannot receive batch: Peer is not in Transferring state.");
                map = receiverMap_;
                if (!map) throw InvalidOperationException("Receiver map not built.");
                if (!fileStream_) throw InvalidOperationException("File stream not initialized.");
                if (!receiveFolder_) throw InvalidOperationException("Save folder not initialized.");
                if (!receiverBatchId_) throw InvalidOperationException("Receiver batch ID not set.");
                saveFolder = *receiveFolder_;
                staging = Join(saveFolder, StagingFolderName(*receiverBatchId_));
                auto makeStaging = [&] { fs::create_directories(staging); };
                co_await RunBlockingAsync(makeStaging, runToken);
                total = map->TotalVirtualBytes();
                progress_.StartRun(startOffset);
                writer = co_await VirtualChunkWriteSession::CreateAsync(map, staging, runToken, fileSystem_);
            }
            auto stream = fileStream_;
            if (!stream) throw InvalidOperationException("File stream not initialized.");
            // Every stream carries the range from this run's READY offset on.
            offset = startOffset;
            std::optional<StreamEnding> ending;
            try {
                auto received =
                    ReceiveStreamAsync(*stream, *writer, offset, total, progress_, clock_, DownloadLimit, runToken);
                offset = co_await std::move(received);
            } catch (const Quic::QuicException& e) {
                ending = StreamEnding::Of("reading the file stream", e);
            } catch (const ObjectDisposedException& e) {
                ending = StreamEnding::Released("reading the file stream", e);
            }
            if (!ending) break;
            if (!IsReplacedFileStream(*ending, batch, runToken)) {
                streamEnding = std::move(ending);
                stopped = true;
                break;
            }
            // The sender stopped this stream although this side still receives: a newer READY (a pause and
            // resume crossing the other side's) replaced it, or the command that explains it is on its way.
            // The next stream carries the range from the same offset again.
            Log::Information("[Transfer] The file stream {StreamId} was replaced; receiving again from offset {Offset}. Reason: {Reason}",
                             stream->Id(), startOffset, ending->Message);
            if (fileStream_ == stream) ResetFileStreamState();
        }
        if (!stopped) {
            if (offset < total) throw FileStreamEndedEarlyException();

            // From here on a pause or cancel comes too late.
            if (batch == batch_ && rules_) ApplyStep(rules_->AllBytesArrived(), "all bytes arrived");
            auto fileSystem = fileSystem_;
            auto finish = [&] {
                writer->Dispose();
                // Files of length 0 get no byte, so the write session never creates them: create them here,
                // below the staging folder and without following links, like every other target.
                std::unique_ptr<IFolder> root;
                for (const auto& file : map->Files()) {
                    if (file.Length != 0) continue;
                    if (!root) root = fileSystem->OpenFolder(staging);
                    if (root->GetStatus(file.RelativePath).Kind == FileKind::File) continue;
                    root->OpenWrite(file.RelativePath)->Close();
                }
                KeepOnlyBatchFiles(*map, staging, *fileSystem);
                return FinalizeTransfer(staging, saveFolder, *fileSystem);
            };
            progress_.StopRun();
            progress_.ReportFinalProgress(offset, total);
            const auto sessionToken = SessionToken();
            const std::string finalPath = co_await RunBlockingAsync(finish, sessionToken);
            writer.reset();
            Log::Information("[Transfer] Batch received into {Path}", finalPath);
            OnReceiveCompleted.Raise(finalPath);
            if (batch == batch_ && rules_) {
                ApplyStep(rules_->Finalised(), "batch finalised");
            } else {
                Log::Debug("[Peer] Ignoring Finish trigger in state {State}", machine_.State());
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (writer) writer->Dispose();
    gate.Release();
    if (streamEnding) EndReceiveRun(batch, *streamEnding);
    if (failure) {
        auto action = ClassifyReceiveFailure(batch, failure);
        auto handling = RunFailureActionAsync(std::move(action));
        co_await std::move(handling);
    }
}

QuicPeer::FailureAction QuicPeer::ClassifyReceiveFailure(std::uint64_t batch, const std::exception_ptr& error) {
    FailureAction action;
    if (batch != batch_ || SessionToken().IsCancellationRequested()) return action; // ended elsewhere
    if (IsCancellation(error)) return action; // stopped from outside: pause, cancel, end of the batch
    bool quicCause = false;
    try {
        std::rethrow_exception(error);
    } catch (const FileStreamEndedEarlyException&) {
        Log::Warning("[Transfer] The file stream ended before the batch was complete; the staged bytes are kept.");
        action.Action = FailureAction::Kind::ConnectionLost;
        action.Text = "Connection lost during transfer.";
        return action;
    } catch (const std::nested_exception& nested) {
        try {
            nested.rethrow_nested();
        } catch (const Quic::QuicException&) {
            quicCause = true;
        } catch (...) {
        }
    } catch (...) {
    }
    if (quicCause) {
        action.Action = FailureAction::Kind::ConnectionLost;
        action.Text = "Connection lost during transfer.";
        return action;
    }
    action.Action = FailureAction::Kind::Cancel;
    if (IsFileLockedException(error)) {
        Log::Warning(error, "[Transfer] Receiving failed because destination file is locked by another process.");
        GiveOutcome(FileTransferStatus::CancelledReceiverFileLocked);
        action.Reason = std::string(ToString(CancelReason::ReceiverFileLocked));
        return action;
    }
    // The sender is told (a plain cancel), so that it does not wait for an answer that never comes.
    Log::Error(error, "ReceiveBatch Error");
    {
        // What failed here (a full disk, a device error) is shown with the outcome: nobody else reports it.
        std::lock_guard lock(publicMutex_);
        transferFailureDetail_ = ExceptionMessage(error);
    }
    GiveOutcome(FileTransferStatus::Etc);
    return action;
}

asio::awaitable<void> QuicPeer::ConnectionLostAsync(const std::string& text) {
    GiveOutcome(FileTransferStatus::Cancelled);
    CallOnDisconnected(text);
    try {
        {
            auto operation5 = StopAsync();
            co_await std::move(operation5);
        }
    } catch (...) {
        Log::Debug(std::current_exception(), "[Peer] Stopping the session after a lost connection failed.");
    }
}

} // namespace Merrowgate::Transfer
