#include "Quic/Detail/Connection.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace Merrowgate::Quic::Detail {

namespace {
// Moves the read position n bytes into the front block; a block read to its end is dropped, unless it is the
// last one and still being filled: then false, nothing more can be read now.
bool AdvanceFront(StreamState& stream, std::size_t n) {
    stream.RxFrontOffset += n;
    const auto& chunk = stream.RxChunks.front();
    if (stream.RxFrontOffset < chunk.Size) return true;
    if (chunk.Size < BlockPool::BlockSize) return false;
    stream.RxChunks.pop_front();
    stream.RxFrontOffset = 0;
    return true;
}
} // namespace

// ---- stream callbacks ---------------------------------------------------------------------------

int Connection::OnStreamOpen(std::int64_t id) {
    if (!ngtcp2_is_bidi_stream(id)) return 0; // unidirectional streams are not used: their bytes are dropped
    auto stream = std::make_shared<StreamState>(id, GetStrand());
    streams_[id] = stream;
    if (id >= nextIncomingId_) incoming_.emplace(id, stream);
    acceptSignal_.NotifyAll();
    return 0;
}

int Connection::OnStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t size) {
    StreamState* const stream = Lookup(id); // per frame: no reference count traffic
    if (!stream || stream->ReadShut || stream->ReadFailure) {
        // Nobody reads these bytes: return their credit at once.
        ngtcp2_conn_extend_max_stream_offset(conn_, id, size);
        ngtcp2_conn_extend_max_offset(conn_, size);
        return 0;
    }
    std::size_t offset = 0;
    while (offset < size) {
        if (stream->RxChunks.empty() || stream->RxChunks.back().Size == BlockPool::BlockSize)
            stream->RxChunks.push_back({pool_->TakeShared(), 0});
        auto& chunk = stream->RxChunks.back();
        const std::size_t n = std::min(size - offset, BlockPool::BlockSize - chunk.Size);
        std::memcpy(chunk.Data.get() + chunk.Size, data + offset, n);
        chunk.Size += n;
        offset += n;
    }
    stream->RxBuffered += size;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->RxFin = true;
    if (stream->RxBuffered >= stream->RxWakeAt || stream->RxFin) stream->Readable.NotifyAll();
    return 0;
}

int Connection::OnAcked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
    StreamState* const stream = Lookup(id); // per frame: no reference count traffic
    if (!stream) return 0;
    stream->TxAcked = std::max(stream->TxAcked, offset + length);
    while (!stream->TxBlocks.empty()) {
        auto& front = stream->TxBlocks.front();
        if (front.Offset + front.Size > stream->TxAcked) break;
        if (front.Offset + front.Size == stream->TxEnd && front.Size < front.Capacity) break; // still being filled
        pool_->Give(std::move(front.Data));
        stream->TxBlocks.pop_front();
    }
    // A parked write goes on once the buffer is below its limit; acknowledgements before that wake nobody.
    if (stream->TxEnd - stream->TxAcked < SendBufferLimit) stream->Writable.NotifyAll();
    return 0;
}

int Connection::OnStreamClose(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
    if (!ngtcp2_conn_is_local_stream(conn_, id)) {
        // ngtcp2 0.12 does not return stream credit by itself.
        if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        else ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
    auto stream = Find(id);
    if (!stream) return 0;
    const bool hasCode = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
    const Failure abort = hasCode ? Failure::PeerStreamAbort(code) : Failure{QuicErrc::StreamAborted, std::nullopt, true};
    stream->Closed = true;
    if (!stream->WriteFailure && !(stream->FinSent && stream->TxAcked >= stream->TxEnd)) stream->WriteFailure = abort;
    if (!stream->ReadFailure && !stream->RxFin) stream->ReadFailure = abort;
    RemoveFromSendQueue(*stream);
    stream->TxBlocks.clear();
    streams_.erase(id);
    stream->Readable.NotifyAll();
    stream->Writable.NotifyAll();
    return 0;
}

int Connection::OnStreamReset(std::int64_t id, std::uint64_t code) {
    auto stream = Find(id);
    if (!stream) {
        // Reset before any of its data arrived: it will never be opened, so acceptance must not wait for it.
        if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_, id) && id >= nextIncomingId_) {
            skippedIncoming_.insert(id);
            acceptSignal_.NotifyAll();
        }
        return 0;
    }
    if (!stream->ReadFailure) stream->ReadFailure = Failure::PeerStreamAbort(code);
    DiscardReceived(*stream);
    // Peers abort both directions; ngtcp2 0.12 reports no STOP_SENDING, so treat a reset as both. A reset
    // of a stream this side stopped reading (released after its FIN) only answers that STOP_SENDING: the
    // bytes still on their way are the peer's to read, so the write direction is left alone.
    if (!stream->ReadShut && !stream->WriteFailure && !(stream->FinSent && stream->TxAcked >= stream->TxEnd)) {
        stream->WriteFailure = Failure::PeerStreamAbort(code);
        RemoveFromSendQueue(*stream);
        asio::post(GetStrand(), [self = shared_from_this(), stream, code] {
            if (!stream->Closed && (self->state_ == State::Established || self->state_ == State::Handshaking)) {
                ngtcp2_conn_shutdown_stream_write(self->conn_, stream->Id, code);
                self->ScheduleFlush();
            }
        });
    }
    stream->Readable.NotifyAll();
    stream->Writable.NotifyAll();
    return 0;
}

int Connection::OnExtendMaxLocalStreams() {
    openSignal_.NotifyAll();
    return 0;
}

int Connection::OnExtendMaxStreamData(std::int64_t id) {
    if (auto stream = Find(id); stream && stream->HasUnsent()) QueueForSend(stream);
    return 0;
}

// ---- stream API ---------------------------------------------------------------------------------

StreamState* Connection::Lookup(std::int64_t id) const noexcept {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<StreamState> Connection::Find(std::int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

void Connection::ThrowIfUnusable(const StreamState* stream) const {
    if (stream && stream->WriteFailure) stream->WriteFailure->Throw();
    if (failure_) failure_->Throw();
    if (state_ != State::Established) throw QuicException(QuicErrc::OperationAborted, "The connection is not established.");
    if (stream && stream->FinQueued) throw InvalidOperationException("Writing is not allowed after the stream was finished.");
}

asio::awaitable<std::shared_ptr<StreamState>> Connection::OpenStreamAsync(CancellationToken token) {
    auto self = shared_from_this();
    for (;;) {
        ThrowIfUnusable(nullptr);
        std::int64_t id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
        if (rv == 0) {
            auto stream = std::make_shared<StreamState>(id, GetStrand());
            streams_[id] = stream;
            co_return stream;
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            throw QuicException(QuicErrc::TransportError, std::string("Could not open a stream: ") + ngtcp2_strerror(rv));
        if (!co_await WaitOrCancelAsync(openSignal_, self, GetStrand(), token)) throw OperationCanceledException();
    }
}

asio::awaitable<std::shared_ptr<StreamState>> Connection::AcceptStreamAsync(CancellationToken token) {
    auto self = shared_from_this();
    for (;;) {
        while (!skippedIncoming_.empty() && *skippedIncoming_.begin() <= nextIncomingId_) {
            if (*skippedIncoming_.begin() == nextIncomingId_) nextIncomingId_ += 4;
            skippedIncoming_.erase(skippedIncoming_.begin());
        }
        if (!incoming_.empty() && incoming_.begin()->first == nextIncomingId_) {
            auto stream = std::move(incoming_.begin()->second);
            incoming_.erase(incoming_.begin());
            nextIncomingId_ += 4;
            co_return stream;
        }
        if (failure_) failure_->Throw();
        if (state_ != State::Established) throw QuicException(QuicErrc::OperationAborted, "The connection is not established.");
        if (!co_await WaitOrCancelAsync(acceptSignal_, self, GetStrand(), token)) throw OperationCanceledException();
    }
}

void Connection::DiscardReceived(StreamState& stream) {
    if (stream.RxBuffered > 0 && (state_ == State::Handshaking || state_ == State::Established))
        ngtcp2_conn_extend_max_offset(conn_, stream.RxBuffered);
    stream.RxChunks.clear();
    stream.RxFrontOffset = 0;
    stream.RxBuffered = 0;
}

void Connection::ShutdownBoth(StreamState& stream, std::uint64_t code, const Failure& failure) {
    if (!stream.ReadFailure) stream.ReadFailure = failure;
    if (!stream.WriteFailure) stream.WriteFailure = failure;
    if (!stream.Closed && (state_ == State::Handshaking || state_ == State::Established)) {
        ngtcp2_conn_shutdown_stream(conn_, stream.Id, code);
        ScheduleFlush();
    }
    stream.ReadShut = true;
    DiscardReceived(stream);
    RemoveFromSendQueue(stream);
    stream.Readable.NotifyAll();
    stream.Writable.NotifyAll();
}

asio::awaitable<std::size_t> Connection::ReadAsync(std::shared_ptr<StreamState> stream, std::span<std::byte> buffer,
                                                   CancellationToken token, std::size_t wakeAt) {
    auto self = shared_from_this();
    for (;;) {
        assert(GetStrand().running_in_this_thread());
        if (stream->ReadFailure) stream->ReadFailure->Throw();
        if (stream->RxBuffered > 0) {
            std::size_t copied = 0;
            while (copied < buffer.size() && !stream->RxChunks.empty()) {
                auto& chunk = stream->RxChunks.front();
                const std::size_t n = std::min(buffer.size() - copied, chunk.Size - stream->RxFrontOffset);
                std::memcpy(buffer.data() + copied, chunk.Data.get() + stream->RxFrontOffset, n);
                copied += n;
                if (!AdvanceFront(*stream, n)) break;
            }
            TookReceived(*stream, copied);
            co_return copied;
        }
        if (stream->RxFin) co_return 0;
        if (failure_) failure_->Throw();
        if (buffer.empty()) co_return 0;
        stream->RxWakeAt = std::max<std::size_t>(1, wakeAt);
        const bool woken = co_await WaitOrCancelAsync(stream->Readable, self, GetStrand(), token);
        stream->RxWakeAt = 1;
        if (!woken) {
            ShutdownBoth(*stream, options_.StreamReleasedErrorCode, Failure::Local(options_.StreamReleasedErrorCode));
            throw OperationCanceledException();
        }
    }
}

asio::awaitable<void> Connection::WriteAsync(std::shared_ptr<StreamState> stream, std::span<const std::byte> data,
                                             CancellationToken token) {
    auto self = shared_from_this();
    for (;;) {
        assert(GetStrand().running_in_this_thread());
        ThrowIfUnusable(stream.get());
        if (data.empty()) {
            // A stream that has sent nothing yet becomes known to the peer (as a 0-length STREAM frame would
            // make it); otherwise an empty write only checks that the stream is usable.
            if (stream->TxEnd == 0 && !stream->FinQueued && stream->Id >= 0 && ngtcp2_conn_is_local_stream(conn_, stream->Id) &&
                !stream->OpenFramePending && stream->TxSent == 0) {
                stream->OpenFramePending = true;
                QueueForSend(stream);
                ScheduleFlush();
            }
            co_return;
        }
        const std::uint64_t buffered = stream->TxEnd - stream->TxAcked;
        if (buffered < SendBufferLimit) {
            std::size_t room = std::min<std::size_t>(SendBufferLimit - static_cast<std::size_t>(buffered), data.size());
            while (room > 0) {
                if (stream->TxBlocks.empty() || stream->TxBlocks.back().Size == stream->TxBlocks.back().Capacity) {
                    StreamState::Block block;
                    block.Capacity = BlockPool::BlockSize;
                    block.Data = pool_->Take();
                    block.Offset = stream->TxEnd;
                    stream->TxBlocks.push_back(std::move(block));
                }
                auto& block = stream->TxBlocks.back();
                const std::size_t n = std::min(room, block.Capacity - block.Size);
                std::memcpy(block.Data.get() + block.Size, data.data(), n);
                block.Size += n;
                stream->TxEnd += n;
                data = data.subspan(n);
                room -= n;
            }
            QueueForSend(stream);
            ScheduleFlush();
            continue;
        }
        if (!co_await WaitOrCancelAsync(stream->Writable, self, GetStrand(), token)) {
            ShutdownBoth(*stream, options_.StreamReleasedErrorCode, Failure::Local(options_.StreamReleasedErrorCode));
            throw OperationCanceledException();
        }
    }
}

asio::awaitable<std::size_t> Connection::ReadFullAsync(std::shared_ptr<StreamState> stream, std::span<std::byte> buffer,
                                                       CancellationToken token) {
    auto self = shared_from_this();
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const std::size_t n = co_await ReadAsync(stream, buffer.subspan(filled), token, std::min(buffer.size() - filled, MaxReadWakeAt));
        if (n == 0) break;
        filled += n;
    }
    co_return filled;
}

asio::awaitable<std::vector<StreamBlock>> Connection::ReadBlocksAsync(std::shared_ptr<StreamState> stream, std::size_t max,
                                                                       CancellationToken token) {
    auto self = shared_from_this();
    std::vector<StreamBlock> blocks;
    std::size_t taken = 0;
    while (taken < max) {
        assert(GetStrand().running_in_this_thread());
        if (stream->ReadFailure) stream->ReadFailure->Throw();
        if (stream->RxBuffered > 0) {
            std::size_t got = 0;
            while (taken + got < max && !stream->RxChunks.empty()) {
                auto& chunk = stream->RxChunks.front();
                const std::size_t n = std::min(max - taken - got, chunk.Size - stream->RxFrontOffset);
                // The reader's share of the block points at its first byte; this side only appends past Size.
                const auto* first = reinterpret_cast<const std::byte*>(chunk.Data.get() + stream->RxFrontOffset);
                blocks.push_back(StreamBlock{std::shared_ptr<const std::byte[]>(chunk.Data, first), n});
                got += n;
                if (!AdvanceFront(*stream, n)) break;
            }
            TookReceived(*stream, got);
            taken += got;
            continue;
        }
        if (stream->RxFin) break;
        if (failure_) failure_->Throw();
        stream->RxWakeAt = std::min(max - taken, MaxReadWakeAt);
        const bool woken = co_await WaitOrCancelAsync(stream->Readable, self, GetStrand(), token);
        stream->RxWakeAt = 1;
        if (!woken) {
            ShutdownBoth(*stream, options_.StreamReleasedErrorCode, Failure::Local(options_.StreamReleasedErrorCode));
            throw OperationCanceledException();
        }
    }
    co_return blocks;
}

void Connection::TookReceived(StreamState& stream, std::size_t n) {
    stream.RxBuffered -= n;
    if (state_ == State::Handshaking || state_ == State::Established) {
        // Credit goes back only for bytes the reader took out.
        if (!stream.Closed) ngtcp2_conn_extend_max_stream_offset(conn_, stream.Id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        ScheduleFlush();
    }
}

asio::awaitable<void> Connection::WriteOwnedAsync(std::shared_ptr<StreamState> stream, std::shared_ptr<const std::byte[]> data,
                                                  std::size_t size, CancellationToken token) {
    auto self = shared_from_this();
    for (;;) {
        assert(GetStrand().running_in_this_thread());
        ThrowIfUnusable(stream.get());
        if (size == 0 || !data) co_return;
        // The block goes in whole once there is room at all: the buffer may pass the limit by one block.
        if (stream->TxEnd - stream->TxAcked < SendBufferLimit) {
            StreamState::Block block;
            block.Owned = std::move(data);
            block.Size = block.Capacity = size;
            block.Offset = stream->TxEnd;
            stream->TxBlocks.push_back(std::move(block));
            stream->TxEnd += size;
            QueueForSend(stream);
            ScheduleFlush();
            co_return;
        }
        if (!co_await WaitOrCancelAsync(stream->Writable, self, GetStrand(), token)) {
            ShutdownBoth(*stream, options_.StreamReleasedErrorCode, Failure::Local(options_.StreamReleasedErrorCode));
            throw OperationCanceledException();
        }
    }
}

void Connection::Finish(const std::shared_ptr<StreamState>& stream) {
    if (stream->FinQueued) return;
    ThrowIfUnusable(stream.get());
    stream->FinQueued = true;
    QueueForSend(stream);
    ScheduleFlush();
}

asio::awaitable<void> Connection::FinishAsync(std::shared_ptr<StreamState> stream) {
    Finish(stream);
    co_return;
}

void Connection::AbortStream(const std::shared_ptr<StreamState>& stream, std::uint64_t code) {
    assert(GetStrand().running_in_this_thread());
    if (stream->Closed) return;
    ShutdownBoth(*stream, code, Failure::Local(code));
}

void Connection::ReleaseStream(const std::shared_ptr<StreamState>& stream) {
    assert(GetStrand().running_in_this_thread());
    stream->Released = true;
    const std::uint64_t code = options_.StreamReleasedErrorCode;
    if (!stream->Closed && (state_ == State::Handshaking || state_ == State::Established)) {
        if (!stream->WriteFailure && !stream->FinQueued) {
            ngtcp2_conn_shutdown_stream_write(conn_, stream->Id, code);
            stream->WriteFailure = Failure::Local(code);
            RemoveFromSendQueue(*stream);
        }
        if (!stream->ReadShut && !stream->ReadFailure && !stream->RxFin) ngtcp2_conn_shutdown_stream_read(conn_, stream->Id, code);
        ScheduleFlush();
    }
    // Nobody reads on: the buffered bytes go now, also on a connection that has ended (they are buffers
    // that would otherwise stay until the last holder of the connection lets go of it).
    stream->ReadShut = true;
    DiscardReceived(*stream);
    // A read or write still parked on the stream ends now, as aborted by this side: nothing else would
    // wake it, and its coroutine frame holds the stream and the connection.
    if (!stream->RxFin && !stream->ReadFailure) stream->ReadFailure = Failure::Local(code);
    stream->Readable.NotifyAll();
    stream->Writable.NotifyAll();
}

void Connection::Abandon() noexcept {
    for (auto& [id, stream] : streams_) {
        stream->Readable.Abandon();
        stream->Writable.Abandon();
    }
    for (auto& [id, stream] : incoming_) {
        stream->Readable.Abandon();
        stream->Writable.Abandon();
    }
    streams_.clear();
    incoming_.clear();
    sendQueue_.clear();
    stateSignal_.Abandon();
    acceptSignal_.Abandon();
    openSignal_.Abandon();
}

// ---- send queue and the stream data of a packet -------------------------------------------------

void Connection::QueueForSend(const std::shared_ptr<StreamState>& stream) {
    if (stream->InSendQueue || stream->Closed || stream->WriteFailure) return;
    stream->InSendQueue = true;
    sendQueue_.push_back(stream);
}

void Connection::RemoveFromSendQueue(StreamState& stream) {
    if (!stream.InSendQueue) return;
    stream.InSendQueue = false;
    std::erase_if(sendQueue_, [&](const auto& s) { return s.get() == &stream; });
}

void Connection::NextStreamData(StreamData& data, std::size_t packetSize) {
    data.Stream.reset();
    data.Id = -1;
    data.Count = 0;
    data.Fin = false;
    std::shared_ptr<StreamState> stream;
    while (!sendQueue_.empty()) {
        auto& front = sendQueue_.front();
        if (front->HasUnsent() && !front->Closed && !front->WriteFailure) {
            stream = front;
            break;
        }
        front->InSendQueue = false;
        sendQueue_.pop_front();
    }
    if (!stream) return;
    if (stream->TxSent < stream->TxEnd && ngtcp2_conn_get_max_data_left(conn_) == 0) return; // connection flow control: wait for MAX_DATA
    std::uint64_t offset = stream->TxSent;
    // The blocks before the first unsent byte are sent and wait for their acknowledgement: start at the block
    // that holds it (the blocks lie in offset order), and offer no more than one packet can carry.
    const auto& blocks = stream->TxBlocks;
    auto block = std::upper_bound(blocks.begin(), blocks.end(), offset,
                                  [](std::uint64_t value, const StreamState::Block& b) { return value < b.Offset; });
    if (block != blocks.begin()) --block;
    std::size_t offered = 0;
    for (; block != blocks.end() && data.Count < data.Vecs.size() && offered < packetSize; ++block) {
        const std::uint64_t end = block->Offset + block->Size;
        if (end <= offset) continue;
        const std::size_t skip = static_cast<std::size_t>(offset - block->Offset);
        // ngtcp2 only reads stream data; the vector type is not const.
        data.Vecs[data.Count++] = ngtcp2_vec{const_cast<std::uint8_t*>(block->Bytes()) + skip, block->Size - skip};
        offered += block->Size - skip;
        offset = end;
    }
    data.Fin = stream->FinQueued && offset == stream->TxEnd;
    data.Id = stream->Id;
    data.Stream = std::move(stream);
}

void Connection::OnStreamDataWritten(const StreamData& data, ngtcp2_ssize accepted) {
    const auto& stream = data.Stream;
    if (!stream || accepted < 0) return;
    stream->TxSent += static_cast<std::uint64_t>(accepted);
    stream->OpenFramePending = false;
    if (data.Fin && stream->TxSent == stream->TxEnd) stream->FinSent = true;
    if (!stream->HasUnsent()) {
        RemoveFromSendQueue(*stream);
    } else if (sendQueue_.size() > 1 && sendQueue_.front() == stream) {
        // Round robin, so that a bulk stream does not hold back short control messages.
        sendQueue_.pop_front();
        sendQueue_.push_back(stream);
    }
}

bool Connection::OnStreamDataRefused(const StreamData& data, ngtcp2_ssize error) {
    switch (error) {
    case NGTCP2_ERR_STREAM_DATA_BLOCKED: // back in the queue on extend_max_stream_data
    case NGTCP2_ERR_STREAM_NOT_FOUND:
        RemoveFromSendQueue(*data.Stream);
        return true;
    case NGTCP2_ERR_STREAM_SHUT_WR:
        // The peer asked us to stop sending (STOP_SENDING); its code arrives with the stream's close.
        if (!data.Stream->WriteFailure) data.Stream->WriteFailure = Failure{QuicErrc::StreamAborted, std::nullopt, true};
        RemoveFromSendQueue(*data.Stream);
        data.Stream->Writable.NotifyAll();
        return true;
    default:
        return false;
    }
}

} // namespace Merrowgate::Quic::Detail
