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

asio::awaitable<void> QuicPeer::OpenNewFileStreamAsync() {
    auto connection = connection_;
    if (!connection) co_return;
    if (auto previous = std::exchange(fileStream_, nullptr)) ReleaseStream(std::move(previous));
    Log::Information("[Peer] Opening new file stream...");
    const auto token = BatchToken();
    auto stream = co_await connection->OpenStreamAsync(token);
    const std::byte type{2};
    co_await stream->WriteAsync(std::span<const std::byte>(&type, 1), token);
    if (auto previous = std::exchange(fileStream_, stream)) ReleaseStream(std::move(previous));
    fileReady_ = true;
    CompleteIfBothStreamsReady();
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
        std::byte type{};
        std::size_t n = 0;
        try {
            n = co_await stream->ReadSomeAsync(std::span<std::byte>(&type, 1), token);
        } catch (const Quic::QuicException&) {
            // An error of this one stream (its opener aborted it before the type byte) ends nothing but it;
            // only the loss of the connection ends the loop.
            stream->Dispose();
            if (!connection->IsConnected()) co_return;
            continue;
        } catch (const OperationCanceledException&) {
            co_return;
        }
        if (n == 0) {
            stream->Dispose();
            continue;
        }
        switch (static_cast<int>(type)) {
        case 1:
            Log::Warning("[Peer] Unexpected extra control stream. Ignoring.");
            extraStreams_.push_back(std::move(stream));
            break;
        case 2:
            Log::Information("[Peer] Accepted new file stream (Resume/Restart).");
            // The peer opens one stream per READY, in the order of the READYs; a stream with a lower id than
            // the one taken in last answers an earlier READY (it arrived late) and must not carry bytes to the
            // offset of a later one.
            if (stream->Id() <= lastAcceptedFileStreamId_) {
                Log::Debug("[Peer] Releasing a file stream that answers an earlier READY.");
                stream->Abort(Quic::AppErrorCodes::Paused);
                stream->Dispose();
                break;
            }
            lastAcceptedFileStreamId_ = stream->Id();
            if (auto previous = std::exchange(fileStream_, stream)) ReleaseStream(std::move(previous));
            fileReady_ = true;
            if (controlReady_) streamsReady_->TryComplete();
            break;
        default: stream->Dispose(); break;
        }
    }
}

} // namespace Merrowgate::Transfer
