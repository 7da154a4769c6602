// Supervision of a session's streams: the timeout probe, the replacement file streams and the loop that
// takes them in.
#include "Transfer/QuicPeer.h"

#include <cstddef>
#include <exception>
#include <span>
#include <utility>

#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Quic/QuicConnection.h"
#include "Quic/QuicErrc.h"
#include "Quic/QuicStream.h"
#include "Transfer/ControlCommand.h"
#include "Transfer/PeerErrorCodes.h"

namespace Merrowgate::Transfer {

asio::awaitable<void> QuicPeer::TimeoutCheckLoopAsync() {
    auto self = shared_from_this();
    const auto token = SessionToken();
    while (!token.IsCancellationRequested()) {
        try {
            co_await clock_->DelayAsync(options_.TimeoutProbeDelay, token);
        } catch (const OperationCanceledException&) {
            co_return;
        }
        if (disposed_.load()) co_return;
        auto stream = timeoutStream_;
        if (!stream) continue;
        std::optional<std::string> lost;
        try {
            co_await stream->WriteAsync(std::span<const std::byte>(), token);
        } catch (const Quic::QuicException& e) {
            lost = IsRoomExitAbort(e) ? "Your peer has left the session." : "You got disconnected from your peer.";
        } catch (const OperationCanceledException&) {
            co_return;
        } catch (const ObjectDisposedException&) {
            co_return; // the session was disposed: nothing left to watch
        } catch (...) {
            Log::Error(std::current_exception(), "Error during timeout check");
        }
        if (lost) {
            CallOnDisconnected(*lost);
            try {
                {
                    auto operation1 = StopAsync();
                    co_await std::move(operation1);
                }
            } catch (...) {
                Log::Debug(std::current_exception(), "[Peer] Stopping the session after a lost connection failed.");
            }
            co_return;
        }
    }
}

asio::awaitable<std::shared_ptr<Quic::QuicStream>> QuicPeer::OpenNewFileStreamAsync() {
    auto connection = connection_;
    if (!connection) co_return nullptr;
    Log::Information("[Peer] Opening new file stream...");
    const auto token = SessionToken();
    auto stream = co_await connection->OpenStreamAsync(token);
    const std::byte type{2};
    co_await stream->WriteAsync(std::span<const std::byte>(&type, 1), token);
    co_return stream;
}

void QuicPeer::InstallFileStream(std::shared_ptr<Quic::QuicStream> stream) {
    if (auto previous = std::exchange(fileStream_, std::move(stream))) ReleaseStream(std::move(previous));
    fileReady_ = true;
    CompleteIfBothStreamsReady();
}

void QuicPeer::TakeInFileStream(std::shared_ptr<Quic::QuicStream> stream) {
    ReceiveRunView run;
    if (rules_) run.Phase = rules_->Phase();
    run.Batch = batch_;
    run.RunOffset = receiveRunOffset_;
    run.HasStream = fileReady_;
    const auto match = MatchFileStream(ledger_, PeerStreamOrdinal(stream->Id()), run);
    if (match.Take) {
        // A later stream for the same READY offset replaces one in use: the peer answers the later READY on
        // it, and the run receives again from its offset, the same bytes to the same places.
        InstallFileStream(std::move(stream));
        return;
    }
    // It answers a READY this side no longer waits for (paused, resumed elsewhere, ended), or one it cannot
    // tell: its bytes belong to no offset that is open here.
    Log::Information("[Peer] Releasing file stream {StreamId}: it answers no READY this side waits for.", stream->Id());
    stream->Abort(PeerErrorCodes::Paused);
    stream->Dispose();
    if (match.AskAgain) {
        // The READY the run waits for may have been answered by the stream just released: asked again.
        Log::Information("[Peer] Asking again for the stream from offset {Offset}.", match.AskAgain->Offset);
        try {
            QueueControlMessage(ControlMessage::Ready(static_cast<std::uint64_t>(match.AskAgain->Offset)));
            ledger_.Sent(*match.AskAgain);
        } catch (const OperationCanceledException&) {
        }
    }
}

asio::awaitable<void> QuicPeer::RunStreamAcceptLoop() {
    auto self = shared_from_this();
    Log::Information("[Peer] Starting stream accept loop for Reset/Resume...");
    const auto token = SessionToken();
    while (!token.IsCancellationRequested()) {
        auto connection = connection_;
        if (!connection) co_return;
        std::shared_ptr<Quic::QuicStream> stream;
        bool retry = false;
        try {
            stream = co_await connection->AcceptStreamAsync(token);
        } catch (const Quic::QuicException&) {
            co_return; // the connection is gone
        } catch (const OperationCanceledException&) {
            co_return;
        } catch (const ObjectDisposedException&) {
            co_return;
        } catch (...) {
            Log::Error(std::current_exception(), "[Peer] Stream accept loop error");
            retry = true;
        }
        if (retry) {
            try {
                co_await clock_->DelayAsync(options_.AcceptLoopRetryDelay, token);
            } catch (const OperationCanceledException&) {
                co_return;
            }
            continue;
        }
        // The type byte is read apart from this loop: a stream that never sends it holds up nothing but
        // the streams the peer opened after it, and those only until its deadline.
        const std::int64_t ordinal = PeerStreamOrdinal(stream->Id());
        incomingStreams_[ordinal] = IncomingStream{stream, StreamTypeRead::Pending, std::byte{}};
        Spawn(ReadStreamTypeAsync(ordinal, std::move(stream)), "[Peer] Stream type read");
    }
}

asio::awaitable<void> QuicPeer::ReadStreamTypeAsync(std::int64_t ordinal, std::shared_ptr<Quic::QuicStream> stream) {
    const auto session = SessionToken();
    auto deadline = CancellationSource::CreateLinked(session);
    deadline.CancelAfter(options_.StreamTypeDeadline);
    std::byte type{};
    StreamTypeRead outcome = StreamTypeRead::Read;
    try {
        const std::size_t n = co_await stream->ReadSomeAsync(std::span<std::byte>(&type, 1), deadline.Token());
        if (n == 0) outcome = StreamTypeRead::Ended;
    } catch (const Quic::QuicException&) {
        outcome = StreamTypeRead::Failed;
    } catch (const OperationCanceledException&) {
        if (session.IsCancellationRequested()) {
            incomingStreams_.erase(ordinal);
            stream->Dispose();
            co_return;
        }
        outcome = StreamTypeRead::Silent;
    } catch (const ObjectDisposedException&) {
        incomingStreams_.erase(ordinal);
        co_return;
    }
    const auto entry = incomingStreams_.find(ordinal);
    if (entry == incomingStreams_.end()) co_return;
    entry->second.Outcome = outcome;
    entry->second.Type = type;
    SortIncomingStreams();
}

void QuicPeer::SortIncomingStreams() {
    while (!incomingStreams_.empty() && incomingStreams_.begin()->second.Outcome != StreamTypeRead::Pending) {
        const std::int64_t ordinal = incomingStreams_.begin()->first;
        IncomingStream incoming = std::move(incomingStreams_.begin()->second);
        incomingStreams_.erase(incomingStreams_.begin());
        auto& stream = incoming.Stream;
        switch (incoming.Outcome) {
        case StreamTypeRead::Failed:
            // An error of this one stream (its opener aborted it before the type byte) ends nothing but it.
            // Such a stream was a file stream whose READY it answers is settled by it.
            (void)ledger_.Place(ordinal);
            stream->Dispose();
            break;
        case StreamTypeRead::Silent:
            // None of ours: a stream of this program sends its type byte as soon as it opens it.
            Log::Warning("[Peer] Stream {StreamId} sent no type byte in time; closing it.", stream->Id());
            ledger_.Skip(ordinal);
            stream->Abort(PeerErrorCodes::Paused);
            stream->Dispose();
            break;
        case StreamTypeRead::Ended:
            ledger_.Skip(ordinal);
            stream->Dispose();
            break;
        default:
            switch (static_cast<int>(incoming.Type)) {
            case 1:
                Log::Warning("[Peer] Unexpected extra control stream. Ignoring.");
                ledger_.Skip(ordinal);
                extraStreams_.push_back(std::move(stream));
                break;
            case 2:
                Log::Information("[Peer] Accepted new file stream (Resume/Restart).");
                TakeInFileStream(std::move(stream));
                break;
            default:
                ledger_.Skip(ordinal);
                stream->Dispose();
                break;
            }
            break;
        }
    }
}

} // namespace Merrowgate::Transfer
