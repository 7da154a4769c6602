#pragma once
// One ngtcp2 connection with its GnuTLS session and its streams. Everything here runs on the owning
// endpoint's strand; the public QuicConnection and QuicStream forward onto it. Only for Quic/*.cpp.
//
// The class is spread over four files, as ngtcp2's examples spread a client and a server:
//   Connection.cpp         set-up, the callback table, handshake and connection-ID callbacks, failures
//   ConnectionTls.cpp      the GnuTLS session and the peer certificate pin
//   ConnectionStreams.cpp  stream callbacks, the stream API, the send queue and the stream data of a packet
//   ConnectionDriving.cpp  packets in and out (GSO batches), the timer, closing and draining
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "Quic/Detail/Common.h"
#include "Quic/Detail/Endpoint.h"
#include "Quic/Detail/PacketBatch.h"
#include "Quic/Detail/StreamState.h"
#include "Quic/QuicEndpointOptions.h"
#include "Quic/QuicStream.h"

namespace Merrowgate::Quic::Detail {

// Flow control and buffering. The windows start large and ngtcp2 grows them up to the maxima, so one
// stream can fill a fast link; a reader that stops reading stops the sender through them.
inline constexpr std::uint64_t InitialStreamWindow = 8ull << 20;
inline constexpr std::uint64_t MaxStreamWindow = 32ull << 20;
inline constexpr std::uint64_t InitialConnectionWindow = 16ull << 20;
inline constexpr std::uint64_t MaxConnectionWindow = 64ull << 20;
inline constexpr std::size_t SendBufferLimit = 16u << 20; // bytes queued per stream before WriteAsync waits
// The most a reader that fills a buffer waits to have buffered before it is woken: far below the stream
// window, so that the bytes it leaves unread never hold the peer back.
inline constexpr std::size_t MaxReadWakeAt = 512u << 10;
inline constexpr std::size_t ConnectionIdLength = 18;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Role { Client, Server };
    enum class State { Handshaking, Established, Closing, Draining, Closed };

    Connection(std::shared_ptr<Endpoint> endpoint, Role role, QuicEndpointOptions options, IpEndpoint remote);
    ~Connection();

    const Strand& GetStrand() const noexcept { return endpoint_->GetStrand(); }
    const IpEndpoint& Remote() const noexcept { return remote_; }
    const IpEndpoint& Local() const noexcept { return endpoint_->Local(); }
    bool IsConnected() const noexcept { return connected_.load(std::memory_order_acquire); }
    std::optional<std::uint64_t> PeerCloseCode() const noexcept {
        const auto code = peerCloseCode_.load(std::memory_order_acquire);
        return code < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(code));
    }

    // ---- set-up (strand) ----
    void InitClient();                                 // throws QuicException
    void InitServer(const ngtcp2_pkt_hd& header);      // throws QuicException
    asio::awaitable<void> WaitConnectedAsync(CancellationToken token); // client: until handshake confirmed

    // ---- packets and timers (strand) ----
    void OnPacket(const SocketAddress& from, const std::uint8_t* data, std::size_t size);
    void Flush(); // write what can be sent and re-arm the timer
    void OnWritable();
    bool Touched = false; // set by the endpoint while it batches received datagrams

    // ---- application operations (strand) ----
    asio::awaitable<std::shared_ptr<StreamState>> OpenStreamAsync(CancellationToken token);
    asio::awaitable<std::shared_ptr<StreamState>> AcceptStreamAsync(CancellationToken token);
    // Copies what is buffered (at least one byte; 0 at the end). Waiting, it is woken once wakeAt bytes are
    // buffered or the stream ends.
    asio::awaitable<std::size_t> ReadAsync(std::shared_ptr<StreamState> stream, std::span<std::byte> buffer,
                                           CancellationToken token, std::size_t wakeAt = 1);
    asio::awaitable<std::size_t> ReadFullAsync(std::shared_ptr<StreamState> stream, std::span<std::byte> buffer,
                                               CancellationToken token);
    asio::awaitable<std::vector<StreamBlock>> ReadBlocksAsync(std::shared_ptr<StreamState> stream, std::size_t max,
                                                              CancellationToken token);
    asio::awaitable<void> WriteAsync(std::shared_ptr<StreamState> stream, std::span<const std::byte> data,
                                     CancellationToken token);
    asio::awaitable<void> WriteOwnedAsync(std::shared_ptr<StreamState> stream, std::shared_ptr<const std::byte[]> data,
                                          std::size_t size, CancellationToken token);
    void Finish(const std::shared_ptr<StreamState>& stream);
    // Coroutine forms for the public API. (GCC 12 destroys the captures of a lambda coroutine passed
    // to co_spawn twice, so the public classes never spawn lambdas.)
    asio::awaitable<void> FinishAsync(std::shared_ptr<StreamState> stream);
    asio::awaitable<void> CloseAsync(std::uint64_t code);
    void AbortStream(const std::shared_ptr<StreamState>& stream, std::uint64_t code);
    void ReleaseStream(const std::shared_ptr<StreamState>& stream);
    void Close(std::uint64_t code);
    // Closes with the options' ConnectionReleasedErrorCode: the application let go of the connection.
    void Release();
    // The endpoint's executor is going away: drops the coroutines parked on the connection and its
    // streams (their frames hold the connection) without resuming them. Called by Endpoint::Abandon.
    void Abandon() noexcept;

    // ---- ngtcp2 and GnuTLS callbacks (strand, inside ngtcp2 calls) ----
    ngtcp2_conn* Native() const noexcept { return conn_; }
    int OnHandshakeCompleted();
    int OnHandshakeConfirmed();
    int OnStreamOpen(std::int64_t id);
    int OnStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t size);
    int OnAcked(std::int64_t id, std::uint64_t offset, std::uint64_t length);
    int OnStreamClose(std::uint32_t flags, std::int64_t id, std::uint64_t code);
    int OnStreamReset(std::int64_t id, std::uint64_t code);
    int OnExtendMaxLocalStreams();
    int OnExtendMaxStreamData(std::int64_t id);
    int OnNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
    int OnRemoveConnectionId(const ngtcp2_cid* cid);
    bool VerifyPeerCertificate(gnutls_session_t session);

private:
    // Connection.cpp
    void SetupCommon(ngtcp2_settings& settings, ngtcp2_transport_params& params);

    // ConnectionTls.cpp
    void InitTls();

    // ConnectionStreams.cpp
    void RemoveFromSendQueue(StreamState& stream);
    void QueueForSend(const std::shared_ptr<StreamState>& stream);
    void DiscardReceived(StreamState& stream);
    // The reader took n buffered bytes out: their credit goes back to the peer.
    void TookReceived(StreamState& stream, std::size_t n);
    void ShutdownBoth(StreamState& stream, std::uint64_t code, const Failure& failure);
    std::shared_ptr<StreamState> Find(std::int64_t id) const;
    // For the per-frame callbacks, which neither remove the stream nor keep it past their return.
    StreamState* Lookup(std::int64_t id) const noexcept;
    void ThrowIfUnusable(const StreamState* stream) const;
    // Fills `data` with the stream bytes for the next packet (none when no stream can send now).
    void NextStreamData(StreamData& data, std::size_t packetSize);
    // ngtcp2 took `accepted` bytes of `data` into a packet (negative: none).
    void OnStreamDataWritten(const StreamData& data, ngtcp2_ssize accepted);
    // ngtcp2 refused `data` for a reason of its stream (blocked, gone, shut): true when the stream left
    // the send queue and writing goes on; false for a connection error.
    bool OnStreamDataRefused(const StreamData& data, ngtcp2_ssize error);

    // ConnectionDriving.cpp
    void WritePackets();
    bool SendBatch(const std::uint8_t* data, std::size_t size, std::size_t segment);
    void UpdateTxTime(std::uint64_t ts);
    void UpdateTimer();
    void OnTimer();
    void ScheduleFlush();
    void HandleLibraryError(int error);
    Failure ClassifyPeerClose() const;
    void EnterClosing(const Failure& failure, const ngtcp2_connection_close_error& error);
    void EnterDraining(const Failure& failure);
    void ArmClosingPeriod();
    void CloseNow(const Failure& failure);
    void FailAll(const Failure& failure);
    void FinishClose();
    void ReleaseUnestablished();

    std::shared_ptr<Endpoint> endpoint_;
    Role role_;
    QuicEndpointOptions options_;
    IpEndpoint remote_;
    SocketAddress remoteAddress_;

    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    gnutls_certificate_credentials_t emptyCredentials_ = nullptr;
    ngtcp2_crypto_conn_ref connRef_{};
    std::vector<ngtcp2_cid> ownCids_;

    State state_ = State::Handshaking;
    bool handshakeDone_ = false; // client: confirmed; server: completed (the connection was handed out)
    std::optional<Failure> failure_;
    bool authenticationRejected_ = false;
    std::optional<CertificatePin> pinMismatch_; // set by the pin check when it rejects the peer
    std::atomic<bool> connected_{false};
    std::atomic<std::int64_t> peerCloseCode_{-1};

    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    // Streams the peer opened, handed out in the order the peer opened them (by id), whatever
    // order their first packets arrived in. An id the peer reset before we saw it is skipped.
    std::map<std::int64_t, std::shared_ptr<StreamState>> incoming_;
    std::set<std::int64_t> skippedIncoming_;
    std::int64_t nextIncomingId_ = 0; // client-opened bidirectional ids are 0, 4, 8…; server-opened 1, 5, 9…
    std::deque<std::shared_ptr<StreamState>> sendQueue_;
    Signal stateSignal_;  // handshake, close
    Signal acceptSignal_; // incoming streams
    Signal openSignal_;   // stream credit

    asio::steady_timer timer_;
    std::uint64_t armedExpiry_ = 0;
    bool nearRunScheduled_ = false;
    int earlyNearRuns_ = 0;
    std::uint64_t packetsSent_ = 0;
    bool flushScheduled_ = false;
    bool sendBlocked_ = false;
    PacketBatch batch_;
    std::shared_ptr<BlockPool> pool_ = BlockPool::Create();
    std::vector<std::uint8_t> blocked_; // a batch the socket did not take (EAGAIN)
    std::size_t blockedSegment_ = 0;
    std::vector<std::uint8_t> closePacket_;
    std::uint64_t lastCloseSent_ = 0;
};

} // namespace Merrowgate::Quic::Detail
