/*
 * Builds one QUIC connection on ngtcp2 and GnuTLS, for the client or the server role, and carries
 * it up to the finished handshake. After construction exactly one of InitClient and InitServer
 * must run: it creates the ngtcp2 connection, registers its connection IDs with the endpoint and
 * then sets up TLS. From there ngtcp2 drives the object through C callbacks, which cast the user
 * data back to the Connection and forward to its methods. Those record progress in handshakeDone_
 * and state_, and WaitConnectedAsync re-reads these and failure_ after each wake-up. Failure turns
 * a recorded cause into text and a QuicException.
 */
#include "Quic/Detail/Connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cassert>

#include "Foundation/Log.h"

namespace Merrowgate::Quic::Detail {

namespace {

constexpr std::size_t LoopbackUdpPayload = 60000; // below the 64 KiB loopback MTU and receive buffer

// The pointer is the `this` that InitClient and InitServer hand to ngtcp2 as user data, so both
// must go on passing a plain Connection*.
Connection* Self(void* userData) { return static_cast<Connection*>(userData); }

// Nothing may unwind through ngtcp2 or GnuTLS frames.
template <class F>
int Guard(F&& f) noexcept {
    // The callee's own return value passes straight through, so a method can also refuse without
    // throwing, as OnNewConnectionId does when the random generator fails.
    try {
        return f();
    } catch (const std::exception& e) {
        Log::Error("[Quic] Callback failed. Reason: \"{Reason}\"", e.what());
    } catch (...) {
        Log::Error("[Quic] Callback failed");
    }
    // Reached only after an exception; ngtcp2 then makes the call that ran the callback fail with
    // this code.
    return NGTCP2_ERR_CALLBACK_FAILURE;
}

// These adapters keep only the arguments the Connection methods need. They are plain functions
// because ngtcp2 takes C function pointers, and the object comes from the user data.
int OnHandshakeCompletedCb(ngtcp2_conn*, void* u) { return Guard([&] { return Self(u)->OnHandshakeCompleted(); }); }
int OnHandshakeConfirmedCb(ngtcp2_conn*, void* u) { return Guard([&] { return Self(u)->OnHandshakeConfirmed(); }); }
// The offset is dropped: ngtcp2 delivers the data of a stream in order and without gaps, so each
// piece follows the one before.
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
// The crypto helper library starts from the TLS session and finds the ngtcp2 connection through
// this. The user data is the Connection* stored in the constructor; a different pointer type there
// would break the cast.
ngtcp2_conn* GetConnCb(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->Native(); }


ngtcp2_callbacks MakeCallbacks(Connection::Role role) {
    // Zeroed first, since ngtcp2 takes a null pointer to mean that an optional callback is not
    // wanted.
    ngtcp2_callbacks c{};
    // The roles differ only in how the first packets are handled: a client starts the handshake
    // and may be told to retry, a server derives its initial keys from the client's first packet.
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
    // Each table is built once, on first use, and shared by all connections of that role; static
    // initialisation is thread-safe.
    static const ngtcp2_callbacks client = MakeCallbacks(Connection::Role::Client);
    static const ngtcp2_callbacks server = MakeCallbacks(Connection::Role::Server);
    return role == Connection::Role::Client ? client : server;
}

// May throw because it is called from InitClient and InitServer, outside any ngtcp2 frame.
// OnNewConnectionId runs inside one and reports the same failure by return code.
void RandomCid(ngtcp2_cid& cid) {
    cid.datalen = ConnectionIdLength;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, cid.datalen) != 0) throw QuicException(QuicErrc::TransportError, "Could not draw a connection ID.");
}

} // namespace

// ---- Failure ----------------------------------------------------------------------------------

std::string Failure::Describe() const {
    // The test is whether a code is present, not its value: code 0 prints as "0", and only a
    // missing code prints as "none".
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
    // Leaves the switch for the general text below, which also covers a value outside the
    // enumeration.
    case QuicErrc::TransportError: break;
    }
    return "A QUIC transport error occurred.";
}

// Kind, code and origin travel beside the text, so a catcher can branch on them without parsing
// the message.
void Failure::Throw() const { throw QuicException(Kind, Describe(), Code, ByPeer, PinMismatch); }

// ---- construction ------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Endpoint> endpoint, Role role, QuicEndpointOptions options, IpEndpoint remote)
    : endpoint_(std::move(endpoint)), role_(role), options_(std::move(options)), remote_(remote),
      remoteAddress_(endpoint_->ToSocketAddress(remote)), stateSignal_(endpoint_->GetStrand()),
      acceptSignal_(endpoint_->GetStrand()), openSignal_(endpoint_->GetStrand()), timer_(endpoint_->GetStrand()) {
    connRef_.get_conn = GetConnCb;
    connRef_.user_data = this;
    // QUIC numbers bidirectional streams by who opens them: the client's are 0, 4, 8 and the
    // server's 1, 5, 9. This is the first ID the peer can open, hence 0 on a server and 1 on a
    // client.
    nextIncomingId_ = role_ == Role::Server ? 0 : 1;
}

Connection::~Connection() {
    // Each handle is tested because an Init call may have thrown halfway. The credentials go last:
    // GnuTLS sessions refer to them without taking a copy, so they must outlive the session.
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (emptyCredentials_) gnutls_certificate_free_credentials(emptyCredentials_);
}

void Connection::SetupCommon(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    // Overwrites the whole struct, so it has to come before the assignments below; the same holds
    // for the transport parameters further down.
    ngtcp2_settings_default(&settings);
    // ngtcp2 measures its timers from this value, so later timestamps must come from the same
    // clock.
    settings.initial_ts = Now();
    // The count is taken as milliseconds and scaled to ngtcp2's nanoseconds: 10,000 becomes
    // 10,000,000,000.
    settings.handshake_timeout = static_cast<ngtcp2_duration>(options_.HandshakeTimeout.count()) * NGTCP2_MILLISECONDS;
    // Upper limits for ngtcp2's automatic window growth; the windows start at the initial sizes
    // set in the transport parameters below.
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
        // Without this flag ngtcp2 would hold packets to 1,200 bytes until discovery found more,
        // and discovery is switched off on the next line.
        settings.no_tx_udp_payload_size_shaping = 1;
        settings.no_pmtud = 1;
    }

    ngtcp2_transport_params_default(&params);
    // These limits are announced to the peer and bound what it may send here; "local" means
    // streams this side opened, "remote" those the peer opened. What this side may send depends on
    // the peer's own parameters.
    params.initial_max_stream_data_bidi_local = InitialStreamWindow;
    params.initial_max_stream_data_bidi_remote = InitialStreamWindow;
    params.initial_max_stream_data_uni = InitialStreamWindow;
    params.initial_max_data = InitialConnectionWindow;
    params.initial_max_streams_bidi = options_.MaxInboundBidirectionalStreams;
    params.initial_max_streams_uni = options_.MaxInboundUnidirectionalStreams;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(options_.IdleTimeout.count()) * NGTCP2_MILLISECONDS;
    // QUIC forbids announcing less than 1,200 bytes, and 65,527 is the largest UDP payload. An
    // option of 1,000 is therefore announced as 1,200, and 70,000 as 65,527.
    params.max_udp_payload_size = std::clamp<std::uint64_t>(options_.MaxUdpPayloadSize, NGTCP2_MAX_UDP_PAYLOAD_SIZE,
                                                            NGTCP2_DEFAULT_MAX_RECV_UDP_PAYLOAD_SIZE);
}

void Connection::InitClient() {
    // The destination ID is a random placeholder that serves until the server has chosen its own;
    // the source ID is the one the server will address its replies to.
    ngtcp2_cid dcid{}, scid{};
    RandomCid(dcid);
    RandomCid(scid);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    SetupCommon(settings, params);
    auto local = endpoint_->LocalAddress();
    // The path only points at these addresses, so `local` has to stay in scope until the creation
    // call returns.
    ngtcp2_path path{{local.Get(), local.Length}, {remoteAddress_.Get(), remoteAddress_.Length}, nullptr};
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &Callbacks(role_), &settings,
                                        &params, nullptr, this);
        rv != 0)
        throw QuicException(QuicErrc::TransportError, std::string("Could not create the QUIC connection: ") + ngtcp2_strerror(rv));
    // Only the source ID is registered, since incoming packets carry it as their destination.
    // Registering after creation means a failed creation leaves no entry in the endpoint.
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
    // The IDs swap sides: the client's source ID becomes the destination of packets sent from
    // here. The version is the one the client's packet named.
    if (int rv = ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &Callbacks(role_), &settings,
                                        &params, nullptr, this);
        rv != 0)
        throw QuicException(QuicErrc::TransportError, std::string("Could not create the QUIC connection: ") + ngtcp2_strerror(rv));
    // The client keeps using the destination ID it made up until it has seen the server's, so its
    // early packets arrive under either ID and both must lead here.
    endpoint_->Associate(header.dcid, this);
    endpoint_->Associate(scid, this);
    InitTls();
}

// ---- callbacks ---------------------------------------------------------------------------------

int Connection::OnHandshakeCompleted() {
    // A client does nothing yet and waits for the confirmation; for a server, QUIC treats
    // completion as confirmation.
    if (role_ == Role::Server) {
        handshakeDone_ = true;
        state_ = State::Established;
        connected_.store(true, std::memory_order_release);
        // Hand the connection out after ngtcp2 has returned.
        asio::post(GetStrand(), [self = shared_from_this()] {
            // The state is checked again because the connection may have closed between the post
            // and this run; `self` keeps the object alive until then.
            if (self->state_ == State::Established) self->endpoint_->OnHandshakeCompleted(self);
        });
    }
    return 0;
}

int Connection::OnHandshakeConfirmed() {
    // In TLS 1.3 a client finishes its side before the server has checked the client's
    // certificate. Waiting for the confirmation makes a rejection there show up as a failed
    // connect, not as a connection that breaks just after opening.
    if (role_ == Role::Client) {
        handshakeDone_ = true;
        state_ = State::Established;
        connected_.store(true, std::memory_order_release);
        // Resumes WaitConnectedAsync through a post, so the waiting coroutine does not run inside
        // the ngtcp2 callback.
        stateSignal_.NotifyAll();
    }
    return 0;
}

int Connection::OnNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
    cid->datalen = length;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    // Registered only once both random draws have succeeded, so a failed call leaves no ID behind
    // in the endpoint.
    endpoint_->Associate(*cid, this);
    return 0;
}

int Connection::OnRemoveConnectionId(const ngtcp2_cid* cid) {
    endpoint_->Dissociate(*cid);
    return 0;
}

// ---- waiting for the handshake ------------------------------------------------------------------

asio::awaitable<void> Connection::WaitConnectedAsync(CancellationToken token) {
    // Keeps the connection, and with it the signal being waited on, alive while the coroutine is
    // suspended.
    auto self = shared_from_this();
    for (;;) {
        // Checked before the token, so a connection already established at this point is returned
        // even if the token has been cancelled. Both conditions are needed: one that was
        // established and then closed must not count as connected.
        if (handshakeDone_ && state_ == State::Established) co_return;
        if (failure_) {
            if (!handshakeDone_) ReleaseUnestablished();
            failure_->Throw();
        }
        // False means the token was cancelled, before the wait or during it. If the handshake
        // finishes while the waiter is parked and the token is cancelled before it resumes,
        // cancellation wins and the connection is released.
        if (!co_await WaitOrCancelAsync(stateSignal_, self, GetStrand(), token)) {
            Release(); // abandon the handshake: the close tells the listener
            ReleaseUnestablished();
            throw OperationCanceledException();
        }
    }
}

} // namespace Merrowgate::Quic::Detail
