#include "Quic/Detail/Connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cassert>
#include <array>
#include <cstring>

#include "Foundation/Log.h"
#include "Quic/Detail/CertificateAccess.h"
#include "Quic/SessionCertificate.h"

namespace Merrowgate::Quic::Detail {

namespace {

// TLS 1.3 only; AES-GCM first (ChaCha20 is far slower in this GnuTLS); the groups that QUIC stacks use.
constexpr const char* TlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

constexpr int MaxBatchesPerFlush = 8;
constexpr std::size_t LoopbackUdpPayload = 60000; // below the 64 KiB loopback MTU and receive buffer
// Until the handshake is confirmed nothing is known of the path or of the peer's max_udp_payload_size:
// every datagram stays at the size that every path and every QUIC stack must take (the client's
// Initial is padded to it).
constexpr std::size_t HandshakeUdpPayload = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
constexpr std::uint64_t MaxClosingPeriod = 2'000'000'000; // ns
constexpr std::uint64_t MinClosingPeriod = 10'000'000;    // ns

Connection* Self(void* userData) { return static_cast<Connection*>(userData); }

// Nothing may unwind through ngtcp2 or GnuTLS frames.
template <class F>
int Guard(F&& f) noexcept {
    try {
        return f();
    } catch (const std::exception& e) {
        Log::Error("[Quic] Callback failed. Reason: \"{Reason}\"", e.what());
    } catch (...) {
        Log::Error("[Quic] Callback failed");
    }
    return NGTCP2_ERR_CALLBACK_FAILURE;
}

int OnHandshakeCompletedCb(ngtcp2_conn*, void* u) { return Guard([&] { return Self(u)->OnHandshakeCompleted(); }); }
int OnHandshakeConfirmedCb(ngtcp2_conn*, void* u) { return Guard([&] { return Self(u)->OnHandshakeConfirmed(); }); }
int OnStreamDataCb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                   std::size_t size, void* u, void*) {
    return Guard([&] { return Self(u)->OnStreamData(flags, id, data, size); });
}
int OnAckedCb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* u, void*) {
    return Guard([&] { return Self(u)->OnAcked(id, offset, length); });
}
int OnStreamOpenCb(ngtcp2_conn*, std::int64_t id, void* u) { return Guard([&] { return Self(u)->OnStreamOpen(id); }); }
int OnStreamCloseCb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* u, void*) {
    return Guard([&] { return Self(u)->OnStreamClose(flags, id, code); });
}
int OnStreamResetCb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* u, void*) {
    return Guard([&] { return Self(u)->OnStreamReset(id, code); });
}
int OnExtendMaxLocalStreamsCb(ngtcp2_conn*, std::uint64_t, void* u) {
    return Guard([&] { return Self(u)->OnExtendMaxLocalStreams(); });
}
int OnExtendMaxStreamDataCb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* u, void*) {
    return Guard([&] { return Self(u)->OnExtendMaxStreamData(id); });
}
int OnNewConnectionIdCb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* u) {
    return Guard([&] { return Self(u)->OnNewConnectionId(cid, token, length); });
}
int OnRemoveConnectionIdCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
    return Guard([&] { return Self(u)->OnRemoveConnectionId(cid); });
}
void RandCb(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}
ngtcp2_conn* GetConnCb(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->Native(); }

int VerifyPeerCb(gnutls_session_t session) {
    try {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        return static_cast<Connection*>(ref->user_data)->VerifyPeerCertificate(session) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    } catch (...) {
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
}

ngtcp2_callbacks MakeCallbacks(Connection::Role role) {
    ngtcp2_callbacks c{};
    if (role == Connection::Role::Client) {
        c.client_initial = ngtcp2_crypto_client_initial_cb;
        c.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    c.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    c.handshake_completed = OnHandshakeCompletedCb;
    c.encrypt = ngtcp2_crypto_encrypt_cb;
    c.decrypt = ngtcp2_crypto_decrypt_cb;
    c.hp_mask = ngtcp2_crypto_hp_mask_cb;
    c.recv_stream_data = OnStreamDataCb;
    c.acked_stream_data_offset = OnAckedCb;
    c.stream_open = OnStreamOpenCb;
    c.stream_close = OnStreamCloseCb;
    c.extend_max_local_streams_bidi = OnExtendMaxLocalStreamsCb;
    c.rand = RandCb;
    c.get_new_connection_id = OnNewConnectionIdCb;
    c.remove_connection_id = OnRemoveConnectionIdCb;
    c.update_key = ngtcp2_crypto_update_key_cb;
    c.stream_reset = OnStreamResetCb;
    c.extend_max_stream_data = OnExtendMaxStreamDataCb;
    c.handshake_confirmed = OnHandshakeConfirmedCb;
    c.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    c.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    c.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    c.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return c;
}

const ngtcp2_callbacks& Callbacks(Connection::Role role) {
    static const ngtcp2_callbacks client = MakeCallbacks(Connection::Role::Client);
    static const ngtcp2_callbacks server = MakeCallbacks(Connection::Role::Server);
    return role == Connection::Role::Client ? client : server;
}

void RandomCid(ngtcp2_cid& cid) {
    cid.datalen = ConnectionIdLength;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, cid.datalen) != 0) throw QuicException(QuicErrc::TransportError, "Could not draw a connection ID.");
}

bool IsCryptoError(std::uint64_t code) { return (code & ~0xffull) == NGTCP2_CRYPTO_ERROR; }

} // namespace

// ---- Failure ----------------------------------------------------------------------------------

std::string Failure::Describe() const {
    const std::string codeText = Code ? std::to_string(*Code) : std::string("none");
    switch (Kind) {
    case QuicErrc::StreamAborted:
        return "The stream was aborted by the peer with application error code " + codeText + ".";
    case QuicErrc::ConnectionClosed:
        return "The connection was closed by the peer with application error code " + codeText + ".";
    case QuicErrc::OperationAborted:
        return Code ? "The operation was aborted by this side (application error code " + codeText + ")."
                    : std::string("The operation was aborted by this side.");
    case QuicErrc::IdleTimeout: return "The connection timed out after not receiving any packets from the peer.";
    case QuicErrc::HandshakeTimeout: return "The connection handshake timed out.";
    case QuicErrc::HandshakeCancelled: return "The peer abandoned the connection handshake (UserCanceled).";
    case QuicErrc::AuthenticationFailed:
        return ByPeer ? "Authentication failed: the peer rejected the TLS handshake."
                      : "Authentication failed: the peer's certificate or TLS parameters were rejected.";
    case QuicErrc::AddressInUse: return "The address is already in use.";
    case QuicErrc::AccessDenied: return "Access to the address is denied.";
    case QuicErrc::TransportError: break;
    }
    return "A QUIC transport error occurred.";
}

void Failure::Throw() const { throw QuicException(Kind, Describe(), Code, ByPeer, PinMismatch); }

// ---- construction ------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Endpoint> endpoint, Role role, QuicEndpointOptions options, IpEndpoint remote)
    : endpoint_(std::move(endpoint)), role_(role), options_(std::move(options)), remote_(remote),
      remoteAddress_(endpoint_->ToSocketAddress(remote)), stateSignal_(endpoint_->GetStrand()),
      acceptSignal_(endpoint_->GetStrand()), openSignal_(endpoint_->GetStrand()), timer_(endpoint_->GetStrand()) {
    connRef_.get_conn = GetConnCb;
    connRef_.user_data = this;
    nextIncomingId_ = role_ == Role::Server ? 0 : 1;
}

Connection::~Connection() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (emptyCredentials_) gnutls_certificate_free_credentials(emptyCredentials_);
}

void Connection::SetupCommon(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    settings.handshake_timeout = static_cast<ngtcp2_duration>(options_.HandshakeTimeout.count()) * NGTCP2_MILLISECONDS;
    settings.max_window = MaxConnectionWindow;
    settings.max_stream_window = MaxStreamWindow;
    settings.ack_thresh = 10; // fewer ACK packets for bulk data; ACKs still leave within max_ack_delay
    // BBR rather than the default CUBIC: CUBIC reads every random loss as congestion, so on a link with
    // 2 % loss and 50 ms round trip a transfer crawled at a quarter of a MiB/s. Not BBRv2 either: it
    // treats a round with more than 2 % loss as a full path and shrinks its window for good, so the same
    // link with a few more drops (a busy receiver's socket buffer) fell to a dozen packets a second.
    settings.cc_algo = NGTCP2_CC_ALGO_BBR;
    // Elsewhere ngtcp2 sizes the datagrams: 1,200 bytes until path MTU discovery, which starts once the
    // handshake is confirmed, finds more (up to 1,444, never above the peer's max_udp_payload_size).
    if (remote_.IsLoopback()) {
        // Loopback carries 64 KiB datagrams: large packets cut the per-packet cost (ACKs, header protection,
        // system calls) several times over; 60,000 bytes moved about a fifth more than 16 KiB. Path MTU
        // discovery probes nothing above 1,444 bytes, so this side sizes the datagrams itself: at most
        // HandshakeUdpPayload until the handshake is confirmed (WritePackets), then up to 60,000 bytes,
        // which ngtcp2 caps at the peer's max_udp_payload_size.
        settings.max_tx_udp_payload_size = LoopbackUdpPayload;
        settings.no_tx_udp_payload_size_shaping = 1;
        settings.no_pmtud = 1;
    }

    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = InitialStreamWindow;
    params.initial_max_stream_data_bidi_remote = InitialStreamWindow;
    params.initial_max_stream_data_uni = InitialStreamWindow;
    params.initial_max_data = InitialConnectionWindow;
    params.initial_max_streams_bidi = options_.MaxInboundBidirectionalStreams;
    params.initial_max_streams_uni = options_.MaxInboundUnidirectionalStreams;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(options_.IdleTimeout.count()) * NGTCP2_MILLISECONDS;
    params.max_udp_payload_size = std::clamp<std::uint64_t>(options_.MaxUdpPayloadSize, NGTCP2_MAX_UDP_PAYLOAD_SIZE,
                                                            NGTCP2_DEFAULT_MAX_RECV_UDP_PAYLOAD_SIZE);
}

void Connection::InitClient() {
    ngtcp2_cid dcid{}, scid{};
    RandomCid(dcid);
    RandomCid(scid);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    SetupCommon(settings, params);
    auto local = endpoint_->LocalAddress();
    ngtcp2_path path{{local.Get(), local.Length}, {remoteAddress_.Get(), remoteAddress_.Length}, nullptr};
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &Callbacks(role_), &settings,
                                        &params, nullptr, this);
        rv != 0)
        throw QuicException(QuicErrc::TransportError, std::string("Could not create the QUIC connection: ") + ngtcp2_strerror(rv));
    endpoint_->Associate(scid, this);
    InitTls();
}

void Connection::InitServer(const ngtcp2_pkt_hd& header) {
    ngtcp2_cid scid{};
    RandomCid(scid);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    SetupCommon(settings, params);
    params.original_dcid = header.dcid;
    params.stateless_reset_token_present = 1;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token, sizeof(params.stateless_reset_token));
    auto local = endpoint_->LocalAddress();
    ngtcp2_path path{{local.Get(), local.Length}, {remoteAddress_.Get(), remoteAddress_.Length}, nullptr};
    if (int rv = ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &Callbacks(role_), &settings,
                                        &params, nullptr, this);
        rv != 0)
        throw QuicException(QuicErrc::TransportError, std::string("Could not create the QUIC connection: ") + ngtcp2_strerror(rv));
    endpoint_->Associate(header.dcid, this);
    endpoint_->Associate(scid, this);
    InitTls();
}

void Connection::InitTls() {
    if (options_.KeepAliveInterval.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(options_.KeepAliveInterval.count()) * NGTCP2_MILLISECONDS);

    auto check = [](int rv, const char* what) {
        if (rv < 0) throw QuicException(QuicErrc::TransportError, std::string("TLS set-up failed: ") + what + ": " + gnutls_strerror(rv));
    };
    const bool server = role_ == Role::Server;
    check(gnutls_init(&tls_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS), "init");
    check(gnutls_priority_set_direct(tls_, TlsPriority, nullptr), "priority");
    if ((server ? ngtcp2_crypto_gnutls_configure_server_session(tls_) : ngtcp2_crypto_gnutls_configure_client_session(tls_)) != 0)
        throw QuicException(QuicErrc::TransportError, "TLS set-up failed: QUIC configuration");
    gnutls_session_set_ptr(tls_, &connRef_);

    gnutls_certificate_credentials_t credentials = nullptr;
    if (options_.Certificate) {
        credentials = CertificateAccess::Credentials(*options_.Certificate);
    } else {
        check(gnutls_certificate_allocate_credentials(&emptyCredentials_), "credentials");
        credentials = emptyCredentials_;
    }
    check(gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials), "credentials");

    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options_.ApplicationProtocol.data()),
                        static_cast<unsigned>(options_.ApplicationProtocol.size())};
    check(gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0)), "ALPN");

    if (server) {
        // Require the client certificate, and send no list of acceptable CA names: with one, GnuTLS
        // clients withhold a self-signed certificate that no listed CA issued.
        gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
        gnutls_certificate_send_x509_rdn_sequence(tls_, 1);
    } else {
        check(gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, options_.ServerName.data(), options_.ServerName.size()), "server name");
    }
    // The pin replaces chain, trust and host-name checks, which are never run.
    gnutls_session_set_verify_function(tls_, VerifyPeerCb);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
}

bool Connection::VerifyPeerCertificate(gnutls_session_t session) {
    unsigned count = 0;
    const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
    if (certificates == nullptr || count == 0) {
        Log::Debug("[Quic] Peer {Endpoint} presented no certificate", remote_.ToString());
        authenticationRejected_ = true;
        return false;
    }
    std::string actual = SessionCertificate::ComputeThumbprint(certificates[0].data, certificates[0].size);
    if (SessionCertificate::ThumbprintMatches(actual, options_.ExpectedPeerThumbprint)) return true;
    // Reported with the authentication failure; the layer above decides what the user and the log are told.
    Log::Debug("[Quic] Peer {Endpoint} presented a certificate that does not match the pin", remote_.ToString());
    pinMismatch_ = CertificatePin{std::move(actual), options_.ExpectedPeerThumbprint};
    authenticationRejected_ = true;
    return false;
}

// ---- callbacks ---------------------------------------------------------------------------------

int Connection::OnHandshakeCompleted() {
    if (role_ == Role::Server) {
        handshakeDone_ = true;
        state_ = State::Established;
        connected_.store(true, std::memory_order_release);
        // Hand the connection out after ngtcp2 has returned.
        asio::post(GetStrand(), [self = shared_from_this()] {
            if (self->state_ == State::Established) self->endpoint_->OnHandshakeCompleted(self);
        });
    }
    return 0;
}

int Connection::OnHandshakeConfirmed() {
    if (role_ == Role::Client) {
        handshakeDone_ = true;
        state_ = State::Established;
        connected_.store(true, std::memory_order_release);
        stateSignal_.NotifyAll();
    }
    return 0;
}

int Connection::OnStreamOpen(std::int64_t id) {
    if (!ngtcp2_is_bidi_stream(id)) return 0; // unidirectional streams are not used: their bytes are dropped
    auto stream = std::make_shared<StreamState>(id, GetStrand());
    streams_[id] = stream;
    if (id >= nextIncomingId_) incoming_.emplace(id, stream);
    acceptSignal_.NotifyAll();
    return 0;
}

int Connection::OnStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t size) {
    auto stream = Find(id);
    if (!stream || stream->ReadShut || stream->ReadFailure) {
        // Nobody reads these bytes: return their credit at once.
        ngtcp2_conn_extend_max_stream_offset(conn_, id, size);
        ngtcp2_conn_extend_max_offset(conn_, size);
        return 0;
    }
    std::size_t offset = 0;
    while (offset < size) {
        if (stream->RxChunks.empty() || stream->RxChunks.back().Size == BlockPool::BlockSize)
            stream->RxChunks.push_back({pool_.Take(), 0});
        auto& chunk = stream->RxChunks.back();
        const std::size_t n = std::min(size - offset, BlockPool::BlockSize - chunk.Size);
        std::memcpy(chunk.Data.get() + chunk.Size, data + offset, n);
        chunk.Size += n;
        offset += n;
    }
    stream->RxBuffered += size;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->RxFin = true;
    stream->Readable.NotifyAll();
    return 0;
}

int Connection::OnAcked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
    auto stream = Find(id);
    if (!stream) return 0;
    stream->TxAcked = std::max(stream->TxAcked, offset + length);
    while (!stream->TxBlocks.empty()) {
        auto& front = stream->TxBlocks.front();
        if (front.Offset + front.Size > stream->TxAcked) break;
        if (front.Offset + front.Size == stream->TxEnd && front.Size < front.Capacity) break; // still being filled
        pool_.Give(std::move(front.Data));
        stream->TxBlocks.pop_front();
    }
    stream->Writable.NotifyAll();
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

int Connection::OnNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
    cid->datalen = length;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    endpoint_->Associate(*cid, this);
    return 0;
}

int Connection::OnRemoveConnectionId(const ngtcp2_cid* cid) {
    endpoint_->Dissociate(*cid);
    return 0;
}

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

void Connection::WritePackets() {
    assert(GetStrand().running_in_this_thread());
    if (state_ != State::Handshaking && state_ != State::Established) return;
    if (sendBlocked_) return;

    const auto ts = Now();
    // handshakeDone_ is the client's confirmation, and the server's completion (which confirms it there).
    const std::size_t maxUdp = handshakeDone_ ? ngtcp2_conn_get_max_tx_udp_payload_size(conn_) : HandshakeUdpPayload;
    std::size_t maxPackets = ngtcp2_conn_get_send_quantum(conn_) / maxUdp;
    maxPackets = std::clamp<std::size_t>(maxPackets, 1, std::min(UdpIo::MaxGsoSegments, UdpIo::MaxGsoBytes / maxUdp));
    if (txBufferSize_ < maxPackets * maxUdp) {
        txBufferSize_ = maxPackets * maxUdp;
        txBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(txBufferSize_);
    }

    auto updateTxTime = [&] {
        ngtcp2_conn_stat stat;
        ngtcp2_conn_get_conn_stat(conn_, &stat);
        // Pacing the handshake (ngtcp2 0.12 paces from a first, inflated RTT sample) only delays it.
        if (handshakeDone_ && stat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    };

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    std::uint8_t* const buffer = txBuffer_.get();
    std::size_t used = 0, packets = 0, segment = 0;
    int batches = 0;
    std::array<ngtcp2_vec, 16> vecs{};

    for (;;) {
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
        std::size_t vecCount = 0;
        bool fin = false;
        std::int64_t streamId = -1;
        if (stream) {
            const bool hasData = stream->TxSent < stream->TxEnd;
            if (hasData && ngtcp2_conn_get_max_data_left(conn_) == 0) {
                stream.reset(); // connection flow control: wait for MAX_DATA
            } else {
                std::uint64_t offset = stream->TxSent;
                for (auto& block : stream->TxBlocks) {
                    if (vecCount == vecs.size()) break;
                    const std::uint64_t end = block.Offset + block.Size;
                    if (end <= offset) continue;
                    const std::size_t skip = static_cast<std::size_t>(offset - block.Offset);
                    vecs[vecCount++] = ngtcp2_vec{block.Data.get() + skip, block.Size - skip};
                    offset = end;
                }
                fin = stream->FinQueued && offset == stream->TxEnd;
                streamId = stream->Id;
            }
        }

        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize accepted = -1;
        const ngtcp2_ssize written = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, buffer + used, maxUdp, &accepted,
                                                               flags, streamId, vecs.data(), vecCount, ts);
        auto account = [&] {
            if (!stream || accepted < 0) return;
            stream->TxSent += static_cast<std::uint64_t>(accepted);
            if (fin && stream->TxSent == stream->TxEnd) stream->FinSent = true;
            if (!stream->HasUnsent()) {
                RemoveFromSendQueue(*stream);
            } else if (sendQueue_.size() > 1 && sendQueue_.front() == stream) {
                // Round robin, so that a bulk stream does not hold back short control messages.
                sendQueue_.pop_front();
                sendQueue_.push_back(stream);
            }
        };
        if (written < 0) {
            switch (written) {
            case NGTCP2_ERR_WRITE_MORE:
                account();
                continue;
            case NGTCP2_ERR_STREAM_DATA_BLOCKED: // back in the queue on extend_max_stream_data
            case NGTCP2_ERR_STREAM_NOT_FOUND:
                RemoveFromSendQueue(*stream);
                continue;
            case NGTCP2_ERR_STREAM_SHUT_WR:
                // The peer asked us to stop sending (STOP_SENDING); its code arrives with the stream's close.
                if (!stream->WriteFailure) stream->WriteFailure = Failure{QuicErrc::StreamAborted, std::nullopt, true};
                RemoveFromSendQueue(*stream);
                stream->Writable.NotifyAll();
                continue;
            default:
                SendBatch(buffer, used, segment);
                HandleLibraryError(static_cast<int>(written));
                return;
            }
        }
        account();
        if (written == 0) {
            if (used > 0) SendBatch(buffer, used, segment);
            updateTxTime();
            return;
        }
        const auto size = static_cast<std::size_t>(written);
        if (packets > 0 && size > segment) {
            // A larger packet cannot join the batch: send the batch, start a new one with this packet.
            // (Should the socket refuse the batch, the larger packet counts as lost and is resent.)
            if (!SendBatch(buffer, used, segment)) {
                updateTxTime();
                return;
            }
            std::memmove(buffer, buffer + used, size);
            used = 0;
            packets = 0;
        }
        if (packets == 0) segment = size;
        used += size;
        ++packets;
        if (packets == maxPackets || size < segment) {
            const bool sent = SendBatch(buffer, used, segment);
            used = 0;
            packets = 0;
            updateTxTime();
            if (!sent) return;
            if (++batches == MaxBatchesPerFlush) {
                ScheduleFlush(); // let received packets in before writing more
                return;
            }
        }
    }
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
    // costs two system calls, and the pacer moves with every batch). When such runs send nothing
    // (an ACK delay about to end), fall back to the timer rather than spin.
    if (!sendBlocked_ && expiry <= Now() + Slack && quietNearRuns_ < 2) {
        if (!nearRunScheduled_) {
            nearRunScheduled_ = true;
            asio::post(GetStrand(), [self = shared_from_this()] {
                self->nearRunScheduled_ = false;
                const auto before = self->packetsSent_;
                self->OnTimer();
                self->quietNearRuns_ = self->packetsSent_ == before ? self->quietNearRuns_ + 1 : 0;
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
            self->quietNearRuns_ = 0;
            self->OnTimer();
        }
    });
}

void Connection::OnTimer() {
    assert(GetStrand().running_in_this_thread());
    armedExpiry_ = 0;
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

// ---- application operations --------------------------------------------------------------------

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

asio::awaitable<void> Connection::WaitConnectedAsync(CancellationToken token) {
    auto self = shared_from_this();
    for (;;) {
        if (handshakeDone_ && state_ == State::Established) co_return;
        if (failure_) {
            if (!handshakeDone_) ReleaseUnestablished();
            failure_->Throw();
        }
        if (!co_await WaitOrCancelAsync(stateSignal_, self, GetStrand(), token)) {
            Release(); // abandon the handshake: the close tells the listener
            ReleaseUnestablished();
            throw OperationCanceledException();
        }
    }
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
                                                   CancellationToken token) {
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
                stream->RxFrontOffset += n;
                if (stream->RxFrontOffset == chunk.Size) {
                    if (chunk.Size == BlockPool::BlockSize) pool_.Give(std::move(chunk.Data));
                    else break; // the last chunk is still being filled
                    stream->RxChunks.pop_front();
                    stream->RxFrontOffset = 0;
                }
            }
            stream->RxBuffered -= copied;
            if (state_ == State::Handshaking || state_ == State::Established) {
                // Credit goes back only for bytes the reader took out.
                if (!stream->Closed) ngtcp2_conn_extend_max_stream_offset(conn_, stream->Id, copied);
                ngtcp2_conn_extend_max_offset(conn_, copied);
                ScheduleFlush();
            }
            co_return copied;
        }
        if (stream->RxFin) co_return 0;
        if (failure_) failure_->Throw();
        if (buffer.empty()) co_return 0;
        if (!co_await WaitOrCancelAsync(stream->Readable, self, GetStrand(), token)) {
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
        if (data.empty()) co_return;
        const std::uint64_t buffered = stream->TxEnd - stream->TxAcked;
        if (buffered < SendBufferLimit) {
            std::size_t room = std::min<std::size_t>(SendBufferLimit - static_cast<std::size_t>(buffered), data.size());
            while (room > 0) {
                if (stream->TxBlocks.empty() || stream->TxBlocks.back().Size == stream->TxBlocks.back().Capacity) {
                    StreamState::Block block;
                    block.Capacity = BlockPool::BlockSize;
                    block.Data = pool_.Take();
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

asio::awaitable<void> Connection::CloseAsync(std::uint64_t code) {
    Close(code);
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
    if (stream->Closed || (state_ != State::Handshaking && state_ != State::Established)) return;
    const std::uint64_t code = options_.StreamReleasedErrorCode;
    if (!stream->WriteFailure && !stream->FinQueued) {
        ngtcp2_conn_shutdown_stream_write(conn_, stream->Id, code);
        stream->WriteFailure = Failure::Local(code);
        RemoveFromSendQueue(*stream);
    }
    if (!stream->ReadShut && !stream->ReadFailure && !stream->RxFin) ngtcp2_conn_shutdown_stream_read(conn_, stream->Id, code);
    stream->ReadShut = true;
    DiscardReceived(*stream);
    ScheduleFlush();
}

} // namespace Merrowgate::Quic::Detail
