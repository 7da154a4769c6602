#include "Quic/Detail/Connection.h"

#include <algorithm>
#include <cassert>

#include "Foundation/Log.h"

namespace Merrowgate::Quic::Detail {

namespace {

constexpr int MaxBatchesPerFlush = 8;
// Until the handshake is confirmed nothing is known of the path or of the peer's max_udp_payload_size:
// every datagram stays at the size that every path and every QUIC stack must take (the client's
// Initial is padded to it).
constexpr std::size_t HandshakeUdpPayload = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
constexpr std::uint64_t MaxClosingPeriod = 2'000'000'000; // ns
constexpr std::uint64_t MinClosingPeriod = 10'000'000;    // ns

bool IsCryptoError(std::uint64_t code) { return (code & ~0xffull) == NGTCP2_CRYPTO_ERROR; }

} // namespace

// ---- packets, timers, writing ------------------------------------------------------------------

void Connection::OnPacket(const SocketAddress& from, const std::uint8_t* data, std::size_t size) {
    assert(GetStrand().running_in_this_thread());
    if (state_ == State::Closing) {
        // Answer with the close again, at most every few milliseconds.
        const auto now = Now();
        if (!closePacket_.empty() && now - lastCloseSent_ > 5 * NGTCP2_MILLISECONDS) {
            lastCloseSent_ = now;
            endpoint_->Send(remoteAddress_, closePacket_.data(), closePacket_.size(), closePacket_.size());
        }
        return;
    }
    if (state_ != State::Handshaking && state_ != State::Established) return;
    auto local = endpoint_->LocalAddress();
    ngtcp2_path path{{local.Get(), local.Length}, {const_cast<sockaddr*>(from.Get()), from.Length}, nullptr};
    ngtcp2_pkt_info info{};
    if (int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, size, Now()); rv != 0) HandleLibraryError(rv);
}

void Connection::Flush() {
    assert(GetStrand().running_in_this_thread());
    WritePackets();
    UpdateTimer();
}

void Connection::ScheduleFlush() {
    if (flushScheduled_) return;
    flushScheduled_ = true;
    asio::post(GetStrand(), [self = shared_from_this()] {
        self->flushScheduled_ = false;
        self->Flush();
    });
}

bool Connection::SendBatch(const std::uint8_t* data, std::size_t size, std::size_t segment) {
    if (size == 0) return true;
    ++packetsSent_;
    const auto outcome = endpoint_->Send(remoteAddress_, data, size, segment);
    if (!outcome.WouldBlock) return true;
    blocked_.assign(data + outcome.SentBytes, data + size);
    blockedSegment_ = segment;
    sendBlocked_ = true;
    endpoint_->WaitWritable(weak_from_this());
    return false;
}

void Connection::OnWritable() {
    if (!sendBlocked_) return;
    sendBlocked_ = false;
    std::vector<std::uint8_t> pending;
    pending.swap(blocked_);
    if (state_ != State::Handshaking && state_ != State::Established) return;
    if (!SendBatch(pending.data(), pending.size(), blockedSegment_)) return;
    Flush();
}

// Writes packets until ngtcp2 has nothing more to send, the send quantum is spent or the socket is full,
// in the shape of ngtcp2's write_streams: each packet takes the stream data NextStreamData offers (and
// more while ngtcp2 answers WRITE_MORE), and the packets go out in GSO batches.
void Connection::WritePackets() {
    assert(GetStrand().running_in_this_thread());
    if (state_ != State::Handshaking && state_ != State::Established) return;
    if (sendBlocked_) return;

    const auto ts = Now();
    // handshakeDone_ is the client's confirmation, and the server's completion (which confirms it there).
    const std::size_t maxUdp = handshakeDone_ ? ngtcp2_conn_get_max_tx_udp_payload_size(conn_) : HandshakeUdpPayload;
    std::size_t maxPackets = ngtcp2_conn_get_send_quantum(conn_) / maxUdp;
    maxPackets = std::clamp<std::size_t>(maxPackets, 1, std::min(UdpIo::MaxGsoSegments, UdpIo::MaxGsoBytes / maxUdp));
    batch_.Prepare(maxUdp, maxPackets);

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    StreamData data;
    int batches = 0;

    for (;;) {
        NextStreamData(data, batch_.PacketSize());
        ngtcp2_ssize accepted = -1;
        const ngtcp2_ssize written = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, batch_.Next(), batch_.PacketSize(), &accepted,
                                                               data.Flags(), data.Id, data.Vecs.data(), data.Count, ts);
        if (written < 0) {
            if (written == NGTCP2_ERR_WRITE_MORE) {
                OnStreamDataWritten(data, accepted);
                continue;
            }
            if (OnStreamDataRefused(data, written)) continue;
            SendBatch(batch_.Data(), batch_.Size(), batch_.Segment());
            HandleLibraryError(static_cast<int>(written));
            return;
        }
        OnStreamDataWritten(data, accepted);
        if (written == 0) {
            if (!batch_.Empty()) SendBatch(batch_.Data(), batch_.Size(), batch_.Segment());
            UpdateTxTime(ts);
            return;
        }
        const auto size = static_cast<std::size_t>(written);
        if (!batch_.Fits(size)) {
            // A larger packet cannot join the batch: send the batch, start a new one with this packet.
            // (Should the socket refuse the batch, the larger packet counts as lost and is resent.)
            if (!SendBatch(batch_.Data(), batch_.Size(), batch_.Segment())) {
                UpdateTxTime(ts);
                return;
            }
            batch_.Clear(size);
        }
        if (batch_.Add(size)) {
            const bool sent = SendBatch(batch_.Data(), batch_.Size(), batch_.Segment());
            batch_.Clear();
            UpdateTxTime(ts);
            if (!sent) return;
            if (++batches == MaxBatchesPerFlush) {
                ScheduleFlush(); // let received packets in before writing more
                return;
            }
        }
    }
}

void Connection::UpdateTxTime(std::uint64_t ts) {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    // Pacing the handshake (ngtcp2 0.12 paces from a first, inflated RTT sample) only delays it.
    if (handshakeDone_ && stat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

void Connection::UpdateTimer() {
    if (state_ != State::Handshaking && state_ != State::Established) return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) return;
    constexpr std::uint64_t Slack = NGTCP2_MILLISECONDS;
    if (sendBlocked_) {
        // While the socket takes nothing, expiries that want to send (pacer, ACK delay) cannot be
        // served; the socket's writability brings the next flush. Keep a late timer for the others.
        expiry = std::max<ngtcp2_tstamp>(expiry, Now() + 5 * NGTCP2_MILLISECONDS);
    }
    // An expiry within a millisecond is mostly the pacer's next send time, and ngtcp2 already lets a
    // packet go that early: run the expiry from the queue instead of through a kernel timer (a timer
    // costs two system calls, and the pacer moves with every batch). A run that sends nothing and
    // leaves the expiry where it was came too early (an ACK delay that has not ended yet): after a few
    // such runs in a row the timer waits for it, rather than the queue spinning.
    if (!sendBlocked_ && expiry <= Now() + Slack && earlyNearRuns_ < 4) {
        if (!nearRunScheduled_) {
            nearRunScheduled_ = true;
            asio::post(GetStrand(), [self = shared_from_this()] {
                self->nearRunScheduled_ = false;
                // A run queued before the connection began closing must not end its closing period.
                if (self->state_ != State::Handshaking && self->state_ != State::Established) return;
                const auto before = self->packetsSent_;
                const auto expiry = ngtcp2_conn_get_expiry(self->conn_);
                self->OnTimer();
                const bool early = self->packetsSent_ == before && ngtcp2_conn_get_expiry(self->conn_) == expiry;
                self->earlyNearRuns_ = early ? self->earlyNearRuns_ + 1 : 0;
            });
        }
        return;
    }
    // Re-arming costs a system call, and the expiry moves with nearly every packet. A timer that fires
    // early is harmless (handling an expiry that has not come does nothing), so re-arm only when the
    // expiry moved earlier by more than the timer's slack.
    if (armedExpiry_ != 0 && expiry + Slack >= armedExpiry_) return;
    armedExpiry_ = expiry;
    timer_.expires_at(FromTimestamp(expiry));
    timer_.async_wait([weak = weak_from_this(), expiry](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock(); self && self->armedExpiry_ == expiry) {
            self->armedExpiry_ = 0;
            self->earlyNearRuns_ = 0;
            self->OnTimer();
        }
    });
}

// Runs the expiry; the kernel timer, if armed, stays armed (its own handler forgets it when it fires).
void Connection::OnTimer() {
    assert(GetStrand().running_in_this_thread());
    if (state_ == State::Closing || state_ == State::Draining) {
        FinishClose();
        return;
    }
    if (state_ != State::Handshaking && state_ != State::Established) return;
    if (int rv = ngtcp2_conn_handle_expiry(conn_, Now()); rv != 0) {
        HandleLibraryError(rv);
        return;
    }
    Flush();
}

// ---- closing -----------------------------------------------------------------------------------

Failure Connection::ClassifyPeerClose() const {
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn_, &error);
    if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        if (!handshakeDone_) return {QuicErrc::HandshakeCancelled, error.error_code, true};
        return {QuicErrc::ConnectionClosed, error.error_code, true};
    }
    if (IsCryptoError(error.error_code)) return {QuicErrc::AuthenticationFailed, std::nullopt, true};
    if (!handshakeDone_) return {QuicErrc::HandshakeCancelled, std::nullopt, true};
    return {QuicErrc::TransportError, std::nullopt, true};
}

void Connection::HandleLibraryError(int error) {
    ngtcp2_connection_close_error close;
    ngtcp2_connection_close_error_default(&close);
    switch (error) {
    case NGTCP2_ERR_DRAINING: {
        const Failure failure = ClassifyPeerClose();
        ngtcp2_connection_close_error received;
        ngtcp2_conn_get_connection_close_error(conn_, &received);
        if (received.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
            peerCloseCode_.store(static_cast<std::int64_t>(received.error_code), std::memory_order_release);
        EnterDraining(failure);
        return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
        CloseNow({QuicErrc::IdleTimeout, std::nullopt, false});
        return;
    case NGTCP2_ERR_DROP_CONN:
        CloseNow({QuicErrc::TransportError, std::nullopt, false});
        return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        ngtcp2_connection_close_error_set_transport_error_liberr(&close, error, nullptr, 0);
        EnterClosing({QuicErrc::HandshakeTimeout, std::nullopt, false}, close);
        return;
    case NGTCP2_ERR_CRYPTO:
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        EnterClosing({QuicErrc::AuthenticationFailed, std::nullopt, false, pinMismatch_}, close);
        return;
    default:
        Log::Debug("[Quic] Connection to {Endpoint} failed. Reason: \"{Reason}\"", remote_.ToString(), ngtcp2_strerror(error));
        ngtcp2_connection_close_error_set_transport_error_liberr(&close, error, nullptr, 0);
        EnterClosing({QuicErrc::TransportError, std::nullopt, false}, close);
        return;
    }
}

void Connection::FailAll(const Failure& failure) {
    assert(GetStrand().running_in_this_thread());
    if (!failure_) {
        failure_ = failure;
        connected_.store(false, std::memory_order_release);
        if (role_ == Role::Server && !handshakeDone_) endpoint_->OnHandshakeFailed(failure);
    }
    for (auto& [id, stream] : streams_) {
        // Nothing is sent or resent any more: the written bytes (buffers the application handed over among
        // them) go now, not when the last holder of the connection lets go.
        stream->TxBlocks.clear();
        stream->Readable.NotifyAll();
        stream->Writable.NotifyAll();
    }
    sendQueue_.clear();
    stateSignal_.NotifyAll();
    acceptSignal_.NotifyAll();
    openSignal_.NotifyAll();
}

static std::uint64_t ClosingPeriod(ngtcp2_conn* conn) {
    return std::clamp<std::uint64_t>(3 * ngtcp2_conn_get_pto(conn), MinClosingPeriod, MaxClosingPeriod);
}

// The closing and draining states end when the timer fires after 3 × PTO (clamped).
void Connection::ArmClosingPeriod() {
    const auto deadline = Now() + ClosingPeriod(conn_);
    armedExpiry_ = deadline;
    timer_.expires_at(FromTimestamp(deadline));
    timer_.async_wait([weak = weak_from_this(), deadline](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock(); self && self->armedExpiry_ == deadline) self->OnTimer();
    });
}

void Connection::EnterClosing(const Failure& failure, const ngtcp2_connection_close_error& error) {
    if (state_ != State::Handshaking && state_ != State::Established) return;
    closePacket_.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const auto written = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, closePacket_.data(),
                                                            closePacket_.size(), &error, Now());
    if (written <= 0) {
        closePacket_.clear();
        CloseNow(failure);
        return;
    }
    closePacket_.resize(static_cast<std::size_t>(written));
    state_ = State::Closing;
    sendBlocked_ = false;
    blocked_.clear();
    lastCloseSent_ = Now();
    endpoint_->Send(remoteAddress_, closePacket_.data(), closePacket_.size(), closePacket_.size());
    FailAll(failure);
    ArmClosingPeriod();
}

void Connection::EnterDraining(const Failure& failure) {
    if (state_ != State::Handshaking && state_ != State::Established) return;
    state_ = State::Draining;
    FailAll(failure);
    ArmClosingPeriod();
}

void Connection::CloseNow(const Failure& failure) {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    FailAll(failure);
    FinishClose();
}

void Connection::FinishClose() {
    state_ = State::Closed;
    armedExpiry_ = 0;
    timer_.cancel();
    asio::post(GetStrand(), [self = shared_from_this()] { self->endpoint_->Remove(self.get()); });
}

void Connection::ReleaseUnestablished() {
    // A connection that never got established owes its peer no closing period: the close has left (or
    // the peer's close has arrived). Leave the endpoint now, so that a client's port is free at once for
    // the next attempt.
    assert(GetStrand().running_in_this_thread());
    state_ = State::Closed;
    armedExpiry_ = 0;
    timer_.cancel();
    closePacket_.clear();
    endpoint_->Remove(this);
}

void Connection::Close(std::uint64_t code) {
    assert(GetStrand().running_in_this_thread());
    if (state_ != State::Handshaking && state_ != State::Established) return;
    WritePackets(); // let queued stream aborts leave before the close
    if (state_ != State::Handshaking && state_ != State::Established) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
    Log::Debug("[Quic] Closing connection to {Endpoint} with code {Code}", remote_.ToString(), code);
    EnterClosing(Failure::Local(code), error);
}

void Connection::Release() { Close(options_.ConnectionReleasedErrorCode); }
asio::awaitable<void> Connection::CloseAsync(std::uint64_t code) {
    Close(code);
    co_return;
}
} // namespace Merrowgate::Quic::Detail
