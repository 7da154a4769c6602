// The sending half of a batch: scanning and offering, the source check and the streaming of the virtual
// byte range.
#include "Transfer/QuicPeer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/Log.h"
#include "Quic/QuicErrc.h"
#include "Quic/QuicStream.h"
#include "Transfer/BatchOfferText.h"
#include "Transfer/ControlCommand.h"
#include "Transfer/CoreJsonContext.h"
#include "Transfer/FileSystem.h"
#include "Transfer/TransferErrors.h"
#include "Transfer/VirtualBatchMap.h"
#include "Transfer/VirtualBatchScanner.h"
#include "Transfer/VirtualChunkReadSession.h"

namespace Merrowgate::Transfer {

namespace {

// A SenderFileLockedException whose cause says the file is gone (not held by anyone).
bool IsVanishedSource(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SenderFileLockedException& e) {
        if (IsFileLockedException(error)) return false;
        try {
            e.rethrow_nested();
        } catch (const IoException& cause) {
            return cause.Code() == std::errc::no_such_file_or_directory;
        } catch (...) {
        }
        return false;
    } catch (...) {
        return false;
    }
}

// Chunks read from disk ahead of the stream.
constexpr std::size_t ChunksReadAhead = 4;

// The chunk buffers of one send run. A chunk goes into the stream as it is and the stream keeps it until
// the peer has acknowledged it; then it comes back here (on the stream's thread) for a later chunk, so
// that the run does not fault in fresh pages for every megabyte.
class ChunkRecycler : public std::enable_shared_from_this<ChunkRecycler> {
public:
    std::shared_ptr<std::byte[]> Take() {
        std::unique_ptr<std::byte[]> block;
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                block = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!block) block = std::make_unique_for_overwrite<std::byte[]>(QuicPeer::ChunkSize);
        return std::shared_ptr<std::byte[]>(block.release(), [self = shared_from_this()](std::byte* data) { self->Give(data); });
    }

private:
    // More than the stream holds at once (its send buffer) and the chunks read ahead.
    static constexpr std::size_t MaxFree = 24;
    void Give(std::byte* data) {
        std::unique_ptr<std::byte[]> block(data);
        std::lock_guard lock(mutex_);
        if (free_.size() < MaxFree) free_.push_back(std::move(block));
    }
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::byte[]>> free_;
};

} // namespace

asio::awaitable<void> QuicPeer::StartSending(std::optional<std::string> expectedBatchId) {
    auto self = shared_from_this();
    co_await asio::co_spawn(strand_, self->StartSendingOnStrand(std::move(expectedBatchId)), asio::use_awaitable);
}

asio::awaitable<void> QuicPeer::StartSendingOnStrand(std::optional<std::string> expectedBatchId) {
    const auto paths = SendPaths();
    if (paths.empty()) throw InvalidOperationException("Send paths not set.");
    if (!IsSending()) throw InvalidOperationException("Not in sending mode.");

    auto scan = std::make_shared<CancellationSource>(CancellationSource::CreateLinked(SessionToken()));
    {
        std::lock_guard lock(publicMutex_);
        scanCancellation_ = scan;
    }
    bool firedOfferSent = false;
    std::exception_ptr failure;
    try {
        const auto token = scan->Token();
        auto fileSystem = fileSystem_;
        struct Scanned {
            std::string BatchId;
            std::shared_ptr<const VirtualBatchMap> Map;
            std::string Offer;
        };
        auto job = [&]() -> Scanned {
            auto items = VirtualBatchScanner::ScanSelection(paths, token, *fileSystem);
            if (items.empty()) return {};
            // The scan's order depends on its worker threads, but the map's order fixes where every file lies
            // in the virtual byte space, and a resume after a restart relies on the staged bytes being where
            // the new scan puts them: the same files always give the same order.
            std::sort(items.begin(), items.end(),
                      [](const TransferItem& a, const TransferItem& b) { return a.RelativePath < b.RelativePath; });
            auto id = VirtualBatchScanner::GenerateBatchId(items);
            auto map = std::make_shared<const VirtualBatchMap>(VirtualMapper::CreateMap(id, items));
            auto offer = BuildCheckedBatchOffer(*map); // refuses a batch too large for one offer, before anything changes
            return Scanned{std::move(id), std::move(map), std::move(offer)};
        };
        Scanned scanned = co_await RunBlockingAsync(job, token);
        if (!scanned.Map) throw InvalidOperationException("No files found in the selected paths.");
        if (expectedBatchId && *expectedBatchId != scanned.BatchId) {
            isSending_.store(false);
            throw InvalidOperationException("BATCH_ID_MISMATCH: The files have been modified since the transfer was "
                                            "created. The pending transfer is no longer valid.");
        }
        ResetFileStreamState();
        machine_.Fire(PeerTrigger::OfferSent);
        firedOfferSent = true;
        BeginBatch(BatchRole::Sender);
        senderMap_ = scanned.Map;
        OnTransferInitiationStateChanged.Raise();
        {
            auto outcome = std::make_shared<OneShot<FileTransferStatus>>();
            std::lock_guard lock(publicMutex_);
            fileTransferCompleted_ = std::move(outcome);
        }
        OnBatchScanned.Raise(scanned.BatchId, scanned.Map->TotalVirtualBytes(), paths);
        QueueControlMessage(std::move(scanned.Offer));
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(publicMutex_);
        scanCancellation_.reset();
    }
    if (failure) {
        isSending_.store(false);
        // Undo only this operation's own transition: a Cancel here would end an incoming offer unannounced.
        if (firedOfferSent) {
            TryFire(PeerTrigger::Cancel, "StartSending failed");
            if (batchActive_) ResetAfterFileTransferCompleted();
        }
        std::rethrow_exception(failure);
    }
}

namespace {

// The source check of one map entry; none when the file is as scanned.
std::exception_ptr CheckSource(const MappedFile& file, IFileSystem& fileSystem) {
    FileStatus status;
    try {
        status = fileSystem.GetStatus(file.AbsolutePath);
    } catch (...) {
        return std::make_exception_ptr(SenderFileLockedException(file.RelativePath, file.AbsolutePath, std::current_exception()));
    }
    if (status.Kind != FileKind::File || (file.Identity && !status.Identity.SameFile(*file.Identity))) {
        return std::make_exception_ptr(
            SenderFileChangedException(file.RelativePath, file.AbsolutePath, SenderFileChangedException::DeletedOrMoved));
    }
    try {
        auto probe = fileSystem.OpenRead(file.AbsolutePath, ReadOptions{});
        status = probe->Status();
        probe->Close();
    } catch (...) {
        return std::make_exception_ptr(SenderFileLockedException(file.RelativePath, file.AbsolutePath, std::current_exception()));
    }
    if (status.Length != file.Length) {
        return std::make_exception_ptr(
            SenderFileChangedException(file.RelativePath, file.AbsolutePath, SenderFileChangedException::SizeChanged));
    }
    if (status.LastWriteTimeUtc.UtcTicks() != file.LastWriteTimeUtc.UtcTicks()) {
        return std::make_exception_ptr(
            SenderFileChangedException(file.RelativePath, file.AbsolutePath, SenderFileChangedException::TimestampChanged));
    }
    // Rewritten in place with the last-write time put back: only the change time tells.
    if (file.Identity && status.Identity != *file.Identity) {
        return std::make_exception_ptr(
            SenderFileChangedException(file.RelativePath, file.AbsolutePath, SenderFileChangedException::Rewritten));
    }
    return nullptr;
}

} // namespace

std::exception_ptr QuicPeer::VerifyBatchIntegrity(const std::shared_ptr<const VirtualBatchMap>& map,
                                                  IFileSystem& fileSystem) {
    if (!map) {
        return std::make_exception_ptr(
            SenderFileChangedException("<batch>", "<batch>", SenderFileChangedException::MapMissing));
    }
    const auto& files = map->Files();
    // A batch of many small files spends its check in system calls: a few threads share the entries, and the
    // failure reported is still the first one in map order.
    constexpr std::size_t PerThread = 512;
    const std::size_t threads = std::min<std::size_t>(4, (files.size() + PerThread - 1) / PerThread);
    if (threads <= 1) {
        for (const auto& file : files)
            if (auto failure = CheckSource(file, fileSystem)) return failure;
        return nullptr;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> firstFailed{files.size()};
    std::vector<std::exception_ptr> failures(files.size() / PerThread + 1);
    auto work = [&] {
        for (;;) {
            const std::size_t block = next.fetch_add(1);
            const std::size_t begin = block * PerThread;
            // Entries after a failure already found are not looked at.
            if (begin >= files.size() || begin > firstFailed.load()) return;
            const std::size_t end = std::min(files.size(), begin + PerThread);
            for (std::size_t i = begin; i < end; ++i) {
                if (auto failure = CheckSource(files[i], fileSystem)) {
                    failures[block] = failure;
                    std::size_t seen = firstFailed.load();
                    while (i < seen && !firstFailed.compare_exchange_weak(seen, i)) {
                    }
                    break;
                }
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        work();
    }
    const std::size_t failed = firstFailed.load();
    return failed < files.size() ? failures[failed / PerThread] : nullptr;
}

void QuicPeer::StartSendRun() {
    auto token = NewRunToken();
    Spawn(SendBatchAsync(batch_, fileStream_, token), "[Transfer] SendBatch");
}

asio::awaitable<void> QuicPeer::SendBatchAsync(std::uint64_t batch, std::shared_ptr<Quic::QuicStream> stream,
                                               CancellationToken runToken) {
    if (batch != batch_) co_return;
    std::exception_ptr failure;
    std::optional<StreamEnding> ending; // the stream ended before the batch did
    std::unique_ptr<VirtualChunkReadSession> reader;
    // Declared before the reads that may still use them when the run fails.
    // The chunks read ahead and the one sent; never zeroed: every byte is read into before use. Each read
    // takes a buffer of its own from the recycler (the one sent before from the slot may still be the
    // stream's).
    const auto recycler = std::make_shared<ChunkRecycler>();
    std::array<std::shared_ptr<std::byte[]>, ChunksReadAhead + 1> buffers;
    std::array<PendingBlockingJob<std::size_t>, ChunksReadAhead + 1> reads;
    try {
        if (machine_.State() != PeerState::Transferring)
            throw InvalidOperationException("Cannot send batch: Peer is not in Transferring state.");
        auto map = senderMap_;
        if (!map) throw InvalidOperationException("Sender map not built.");
        if (!stream) throw InvalidOperationException("File stream not initialized.");
        const std::int64_t total = map->TotalVirtualBytes();
        std::int64_t offset = sendStartOffset_;
        progress_.StartRun(offset);
        reader = std::make_unique<VirtualChunkReadSession>(map, fileSystem_);
        // The next chunks are read from disk while the current one goes into the stream: the reads run on
        // one queue of the file pool, in order. Chunk i uses buffer i % buffers.size().
        const auto executor = co_await asio::this_coro::executor;
        const auto queue = MakeFilePoolQueue();
        std::int64_t readAt = offset;  // where the next read starts
        std::uint64_t nextRead = 0;    // the chunk read next
        std::uint64_t nextSend = 0;    // the chunk sent next
        // Starts the reads of the chunks up to `ahead` past the one sent next.
        auto startReads = [&](std::uint64_t ahead) {
            while (readAt < total && nextRead <= nextSend + ahead) {
                const std::size_t slot = nextRead % buffers.size();
                buffers[slot] = recycler->Take();
                const auto want = static_cast<std::size_t>(std::min<std::int64_t>(ChunkSize, total - readAt));
                auto job = [session = reader.get(), at = readAt, data = std::span<std::byte>(buffers[slot].get(), want),
                            runToken] { return session->ReadChunk(at, data, runToken); };
                reads[slot].Start(executor, std::move(job), runToken, queue);
                readAt += static_cast<std::int64_t>(want);
                ++nextRead;
            }
        };
        while (offset < total) {
            const auto chunkWatch = Stopwatch::StartNew(clock_);
            // Paced, the stream waits for the limit, not for the disk: no read ahead, and a source changed
            // in the meantime is seen by the read of the next chunk.
            const auto limit = UploadLimit.Get();
            const std::uint64_t ahead = limit && *limit > 0 ? 0 : ChunksReadAhead;
            startReads(0);
            const std::size_t slot = nextSend % buffers.size();
            const std::size_t n = co_await reads[slot].WaitAsync();
            ++nextSend;
            if (n == 0) break;
            if (ahead > 0) startReads(ahead - 1); // the chunks after this one, while it goes into the stream
            try {
                std::shared_ptr<const std::byte[]> chunk = buffers[slot]; // the stream's reference, a named local
                co_await stream->WriteOwnedAsync(std::move(chunk), n, runToken);
            } catch (const Quic::QuicException& e) {
                ending = StreamEnding::Of("writing the file stream", e);
            } catch (const ObjectDisposedException& e) {
                ending = StreamEnding::Released("writing the file stream", e);
            }
            if (ending) break;
            offset += static_cast<std::int64_t>(n);
            progress_.UpdateProgress(offset, total);
            // Nothing follows the last chunk to pace; and with the receiver holding every byte the batch can end
            // during that wait, which cut off the final report (the sender's summary of the run was lost).
            if (offset < total)
                co_await ApplySpeedLimitAsync(*clock_, static_cast<std::int64_t>(n), UploadLimit, chunkWatch, runToken);
        }
        if (!ending) {
            progress_.StopRun();
            progress_.ReportFinalProgress(offset, total);
            try {
                co_await stream->FinishAsync(runToken);
            } catch (const Quic::QuicException& e) {
                ending = StreamEnding::Of("ending the file stream", e);
            } catch (const ObjectDisposedException& e) {
                ending = StreamEnding::Released("ending the file stream", e);
            }
        }
        // The batch stays as it is until the receiver's "RECEIVED_BATCH:OK" (or a cancel) ends it.
    } catch (...) {
        failure = std::current_exception();
    }
    // Reads still queued use the session and the buffers: they end first; what they found no longer matters.
    for (auto& read : reads) {
        if (!read.Pending()) continue;
        try {
            co_await read.WaitAsync();
        } catch (...) {
        }
    }
    if (reader) reader->Dispose();
    if (ending) EndSendRun(batch, *ending);
    if (failure) {
        auto action = ClassifySendFailure(batch, failure);
        auto handling = RunFailureActionAsync(std::move(action));
        co_await std::move(handling);
    }
}

QuicPeer::FailureAction QuicPeer::ClassifySendFailure(std::uint64_t batch, const std::exception_ptr& error) {
    FailureAction action;
    if (batch != batch_ || SessionToken().IsCancellationRequested()) return action; // ended elsewhere
    if (IsCancellation(error)) return action; // stopped from outside: pause, cancel, end of the batch
    bool changed = false;
    std::string detail = ExceptionMessage(error);
    try {
        std::rethrow_exception(error);
    } catch (const SenderFileChangedException&) {
        changed = true;
    } catch (const SenderFileLockedException& e) {
        if (IsVanishedSource(error)) {
            // Gone, not held by anyone: the batch no longer matches its manifest.
            changed = true;
            detail = SenderFileChangedException(e.RelativePath(), e.AbsolutePath(), SenderFileChangedException::DeletedOrMoved)
                         .what();
        }
    } catch (...) {
    }
    const bool locked = !changed && IsFileLockedException(error);
    if (locked || changed) {
        {
            std::lock_guard lock(publicMutex_);
            transferFailureDetail_ = detail;
        }
        if (locked) {
            Log::Warning(error, "[Transfer] Sending failed because a source file is locked by another process.");
            GiveOutcome(FileTransferStatus::CancelledSenderFileLocked);
        } else {
            Log::Warning(error, "[Transfer] Sending failed because a source file was changed/moved after manifest creation.");
            GiveOutcome(FileTransferStatus::CancelledFilesChanged);
        }
        action.Action = FailureAction::Kind::Cancel;
        action.Reason = std::string(ToString(locked ? CancelReason::SenderFileLocked : CancelReason::FilesChanged));
        return action;
    }
    Log::Error(error, "SendBatch Error");
    {
        // A local failure (a read error of the disk): shown with the outcome, as nobody else reports it.
        std::lock_guard lock(publicMutex_);
        transferFailureDetail_ = ExceptionMessage(error);
    }
    GiveOutcome(FileTransferStatus::Etc);
    action.Action = FailureAction::Kind::Cancel;
    return action;
}

void QuicPeer::EndSendRun(std::uint64_t batch, const StreamEnding& ending) {
    if (batch != batch_ || SessionToken().IsCancellationRequested()) return; // ended elsewhere
    switch (ending.What) {
    case StreamEnding::Kind::Stopped:
        // Paused (the batch stays for a later READY), cancelled (the cancel ends the batch) or released by the
        // receiver (a newer READY replaced the stream): the command that says the rest comes on its own.
        Log::Information("[Transfer] Stream cleanly aborted. Reason: {QuicError}", ending.Message);
        break;
    case StreamEnding::Kind::PeerLeft: CallOnDisconnected("Your peer has left the session."); break;
    case StreamEnding::Kind::Aborted:
    case StreamEnding::Kind::Lost: CallOnDisconnected("Connection lost: " + ending.Message); break;
    }
}

asio::awaitable<void> QuicPeer::RunFailureActionAsync(FailureAction action) {
    if (action.Action == FailureAction::Kind::Cancel) {
        CancelTransferNow(action.Reason);
    } else if (action.Action == FailureAction::Kind::ConnectionLost) {
        auto lost = ConnectionLostAsync(action.Text);
        co_await std::move(lost);
    }
}

} // namespace Merrowgate::Transfer
