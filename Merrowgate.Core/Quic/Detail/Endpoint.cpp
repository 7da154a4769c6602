/*
 * Runs one UDP socket that many QUIC connections share. Datagrams come in through the receive
 * loop, are cut into packets and go to their connection by destination connection id; while
 * listening, a packet without a route may create a server connection. Connections that got packets
 * are flushed together after a round of reading. Finished handshakes, and the failures a listener
 * acts on, pass through a queue that AcceptAsync empties. The tables, queue and flags have no lock
 * and rely on the strand. Once closing is requested, the socket goes with the last connection.
 */
#include "Quic/Detail/Endpoint.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <netinet/in.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "Foundation/Log.h"
#include "Quic/Detail/Connection.h"

namespace Merrowgate::Quic::Detail {

namespace {
// Counts every connection registered through Add, but only AcceptNew checks it, so it limits
// newcomers from the network.
constexpr std::size_t MaxConnectionsPerEndpoint = 256;
constexpr std::size_t MaxAcceptQueue = 64;
constexpr int ReceiveTurns = 8; // batches drained per wake-up before the connections write

// The length is passed explicitly because a connection id is binary and may contain zero bytes.
// Associate, Dissociate and the lookup in HandleDatagram must build the key in the same way.
std::string CidKey(const std::uint8_t* data, std::size_t length) { return std::string(reinterpret_cast<const char*>(data), length); }

// The socket address of an endpoint, in the family the endpoint's address has.
SocketAddress SocketAddressOf(const IpEndpoint& endpoint) {
    SocketAddress address;
    if (endpoint.IsV6()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.Storage);
        in6->sin6_family = AF_INET6;
        // The port is converted to network byte order, while the address bytes already have it and
        // are copied as they are. Port 4433, 0x1151, is stored as the bytes 11 51.
        in6->sin6_port = htons(endpoint.Port());
        std::memcpy(&in6->sin6_addr, endpoint.Address().Bytes().data(), 16);
        in6->sin6_scope_id = endpoint.Address().ScopeId();
        address.Length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address.Storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(endpoint.Port());
        std::memcpy(&in4->sin_addr, endpoint.Address().Bytes().data(), 4);
        address.Length = sizeof(sockaddr_in);
    }
    return address;
}

// Sorts the system error into the code callers can act upon: port taken, permission missing, or
// TransportError for the rest. It also serves a failed open, before bind is reached.
[[noreturn]] void ThrowBindFailure(const IpEndpoint& local, const boost::system::error_code& ec) {
    const std::string where = " (" + local.ToString() + "): " + ec.message();
    if (ec == boost::system::errc::address_in_use)
        throw QuicException(QuicErrc::AddressInUse, "The UDP port is already in use" + where);
    if (ec == boost::system::errc::permission_denied || ec == boost::system::errc::operation_not_permitted)
        throw QuicException(QuicErrc::AccessDenied, "Access to the UDP port is denied by access permissions" + where);
    throw QuicException(QuicErrc::TransportError, "Could not open the UDP socket" + where);
}
} // namespace

std::shared_ptr<Endpoint> Endpoint::Bind(asio::any_io_executor executor, const IpEndpoint& local) {
    return std::make_shared<Endpoint>(std::move(executor), local);
}

// Opens and binds, but does not start to receive: the loop needs shared_from_this, which works
// only once a shared_ptr owns the endpoint. If open or bind throws, the socket member closes the
// descriptor as it is destroyed.
Endpoint::Endpoint(asio::any_io_executor executor, const IpEndpoint& local)
    : strand_(asio::make_strand(std::move(executor))), socket_(strand_), acceptSignal_(std::make_unique<Signal>(strand_)) {
    boost::system::error_code ec;
    v6Socket_ = local.IsV6();
    socket_.open(v6Socket_ ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (ec) ThrowBindFailure(local, ec);
    if (v6Socket_) socket_.set_option(asio::ip::v6_only(false), ec); // dual stack
    const SocketAddress address = SocketAddressOf(local);
    if (::bind(socket_.native_handle(), address.Get(), address.Length) != 0)
        ThrowBindFailure(local, boost::system::error_code(errno, boost::system::system_category()));
    // The descriptor is also used directly by UdpIo; in non-blocking mode a read with nothing
    // queued returns instead of holding up the strand.
    socket_.non_blocking(true, ec);
    UdpIo::ConfigureSocket(socket_.native_handle());
    // getsockname reads Length as the room available and overwrites it with the size used. Asking
    // the socket matters for port 0, where the kernel picks the port and local_ must show the real
    // one.
    localAddress_.Length = sizeof(localAddress_.Storage);
    ::getsockname(socket_.native_handle(), localAddress_.Get(), &localAddress_.Length);
    local_ = FromSocketAddress(localAddress_.Get());
}

Endpoint::~Endpoint() = default;

SocketAddress Endpoint::ToSocketAddress(const IpEndpoint& remote) const {
    // A dual-stack socket speaks to IPv4 peers through mapped addresses; an IPv4 socket only knows plain ones.
    return SocketAddressOf(v6Socket_ ? remote.MappedToV6() : remote.Unmapped());
}

// Every family but AF_INET6 is read as IPv4, so the caller must pass one of these two.
IpEndpoint Endpoint::FromSocketAddress(const sockaddr* address) {
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &in6->sin6_addr, 16);
        return IpEndpoint{IpAddress::FromV6(bytes, in6->sin6_scope_id), ntohs(in6->sin6_port)};
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &in4->sin_addr, 4);
    return IpEndpoint{IpAddress::FromV4(bytes), ntohs(in4->sin_port)};
}

// Starts at most one loop: receiving_ is set before the spawn, so a repeated call returns at once.
void Endpoint::StartReceiving() {
    if (receiving_ || closed_) return;
    receiving_ = true;
    asio::co_spawn(strand_, ReceiveLoopAsync(), [](std::exception_ptr error) {
        if (error && !IsCancellation(error)) Log::Error(error, "[Quic] Receive loop failed");
    });
}

// This map owns the connection until Remove or Abandon. The raw pointer is the key because routes_
// stores only that, and HandleDatagram gets from it back to the owner.
void Endpoint::Add(const std::shared_ptr<Connection>& connection) {
    assert(strand_.running_in_this_thread()); connections_[connection.get()] = connection; }

// A connection may have several ids, each with its own entry. The remembered route is dropped on
// every change, as its id may now lead elsewhere.
void Endpoint::Associate(const ngtcp2_cid& cid, Connection* connection) {
    lastRoute_ = {};
    routes_[CidKey(cid.data, cid.datalen)] = connection;
}

void Endpoint::Dissociate(const ngtcp2_cid& cid) {
    lastRoute_ = {};
    routes_.erase(CidKey(cid.data, cid.datalen));
}

// Routes and the remembered route hold raw pointers, so they are cleared before the erase that may
// destroy the connection.
void Endpoint::Remove(Connection* connection) {
    assert(strand_.running_in_this_thread());
    lastRoute_ = {};
    std::erase_if(routes_, [&](const auto& entry) { return entry.second == connection; });
    connections_.erase(connection);
    if (closeWhenIdle_ && connections_.empty()) CloseSocket();
}

// Closes now if no connection is left; otherwise the flag stays set and Remove closes after the
// last one. StartListening takes the request back.
void Endpoint::CloseWhenIdle() {
    closeWhenIdle_ = true;
    if (connections_.empty()) CloseSocket();
}

void Endpoint::CloseSocket() {
    if (closed_) return;
    // Set before the close, so that whatever the close wakes already sees the endpoint as closed.
    closed_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
    socketClosed_.TryComplete();
}

UdpIo::SendOutcome Endpoint::Send(const SocketAddress& to, const std::uint8_t* data, std::size_t size, std::size_t segmentSize) {
    // Once closed, no system call is made and the full size is returned, as if nothing remained to
    // send.
    if (closed_) return {size, false};
    return UdpIo::SendBatch(socket_.native_handle(), to.Get(), to.Length, data, size, segmentSize, gsoEnabled_);
}

// Holds the connection weakly, so a pending wait does not prolong its life. Closing the socket
// ends the wait as aborted, and OnWritable is then not called.
void Endpoint::WaitWritable(std::weak_ptr<Connection> connection) {
    if (closed_) return;
    socket_.async_wait(asio::ip::udp::socket::wait_write, [connection = std::move(connection)](const boost::system::error_code& ec) {
        // Any other error: try the send again (it reports what is wrong); never leave the connection waiting.
        if (ec == asio::error::operation_aborted) return;
        if (auto c = connection.lock()) c->OnWritable();
    });
}

void Endpoint::Abandon() noexcept {
    // The connections move to a local first: they stay alive until each has been abandoned, and by
    // then the endpoint's tables are already empty.
    auto connections = std::move(connections_);
    connections_.clear();
    lastRoute_ = {};
    routes_.clear();
    acceptQueue_.clear();
    acceptSignal_->Abandon();
    for (auto& [raw, connection] : connections) connection->Abandon();
}

asio::awaitable<void> Endpoint::ReceiveLoopAsync() {
    // Keeps the endpoint alive while the loop runs. Declared before the guard, it is destroyed
    // after it, so Owner is still valid in the guard's destructor.
    auto self = shared_from_this();
    // The loop runs while the socket is open, that is while connections are here. Its frame destroyed
    // while it waits means that the executor is being shut down: nothing will run on the strand again.
    struct AbandonOnShutdown {
        Endpoint* Owner;
        bool Ended = false;
        ~AbandonOnShutdown() {
            if (!Ended) Owner->Abandon();
        }
    } shutdownGuard{this};
    try {
        auto receiving = ReceiveAsync();
        co_await std::move(receiving);
    } catch (...) {
        // An exception is an ordinary end too. Ended stays false only when the suspended frame is
        // destroyed, the one case in which Abandon must run.
        shutdownGuard.Ended = true;
        throw;
    }
    shutdownGuard.Ended = true;
}

asio::awaitable<void> Endpoint::ReceiveAsync() {
    UdpIo::Receiver receiver;
    std::vector<UdpIo::Datagram> datagrams;
    // Holds shared references, so a connection removed while the batch is handled still exists
    // when it is flushed.
    std::vector<std::shared_ptr<Connection>> touched;
    while (!closed_) {
        // Waits by peeking with no room: asio tries the read at once and otherwise queues it on the
        // socket's standing registration. (A plain wait changes the registration, a system call, every
        // time.) An error the peek meets is an ICMP answer queued on the socket, and the peek took it.
        auto [ec, ignored] = co_await socket_.async_receive(asio::mutable_buffer(), asio::socket_base::message_peek,
                                                            asio::as_tuple(asio::use_awaitable));
        if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        if (ec && ec.category() == asio::error::get_system_category() && UdpIo::IsTransient(ec.value())) continue;
        if (ec) {
            Log::Warning("[Quic] Waiting for datagrams failed. Reason: \"{Reason}\"", ec.message());
            continue;
        }
        // If all turns are used up, datagrams may still be queued; the next peek then completes at
        // once and reading goes on after the flush.
        for (int turn = 0; turn < ReceiveTurns && !closed_; ++turn) {
            bool fatal = false;
            const std::size_t count = receiver.Receive(socket_.native_handle(), datagrams, fatal);
            if (fatal) {
                Log::Warning("[Quic] Receiving datagrams failed. Reason: \"{Reason}\"", std::strerror(errno));
                break;
            }
            for (const auto& datagram : datagrams) {
                SocketAddress from;
                std::memcpy(&from.Storage, &datagram.From, sizeof(from.Storage));
                from.Length = datagram.FromLength;
                // One receive may hold several packets of SegmentSize bytes, the last possibly
                // shorter. With Size 3000 and SegmentSize 1200 the offsets are 0, 1200 and 2400,
                // and the lengths 1200, 1200 and 600. SegmentSize must be above zero for the loop
                // to advance.
                for (std::size_t offset = 0; offset < datagram.Size; offset += datagram.SegmentSize)
                    HandleDatagram(datagram.Data + offset, std::min(datagram.SegmentSize, datagram.Size - offset), from, touched);
            }
            if (count == 0 || receiver.Drained()) break;
        }
        assert(strand_.running_in_this_thread());
        for (auto& connection : touched) {
            // Cleared so that the next round can list the connection again.
            connection->Touched = false;
            connection->Flush();
        }
        touched.clear();
    }
}

void Endpoint::HandleDatagram(const std::uint8_t* data, std::size_t size, const SocketAddress& from,
                              std::vector<std::shared_ptr<Connection>>& touched) {
    assert(strand_.running_in_this_thread());
    if (size == 0) return;
    ngtcp2_version_cid vc;
    // Short-header packets do not carry the length of their connection id, so it must be given
    // here, and ids issued on this side must have exactly this length. Any nonzero result drops
    // the packet without an answer.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, size, ConnectionIdLength) != 0) return;
    Connection* target = lastRoute_.Find(vc.dcid, vc.dcidlen);
    if (!target) {
        auto route = routes_.find(CidKey(vc.dcid, vc.dcidlen));
        if (route == routes_.end()) {
            if (listening_) AcceptNew(data, size, from, touched);
            return;
        }
        target = route->second;
        lastRoute_.Remember(vc.dcid, vc.dcidlen, target);
    }
    // Confirms that the target is still registered and yields the shared reference; the copy keeps
    // the connection alive even if handling the packet removes it.
    auto it = connections_.find(target);
    if (it == connections_.end()) return;
    auto connection = it->second;
    connection->OnPacket(from, data, size);
    // The flag keeps a connection from being listed twice, so ten packets in one round lead to one
    // flush.
    if (!connection->Touched) {
        connection->Touched = true;
        touched.push_back(std::move(connection));
    }
}

void Endpoint::AcceptNew(const std::uint8_t* data, std::size_t size, const SocketAddress& from,
                         std::vector<std::shared_ptr<Connection>>& touched) {
    ngtcp2_pkt_hd header;
    // Only a packet that can begin a connection passes; stray packets for unknown ids end here.
    if (ngtcp2_accept(&header, data, size) != 0) return;
    // Over a limit the packet is dropped silently. A client that gets no answer sends its first
    // packet again, so it may still get in later.
    if (connections_.size() >= MaxConnectionsPerEndpoint || acceptQueue_.size() >= MaxAcceptQueue) return;
    const IpEndpoint remote = FromSocketAddress(from.Get());
    QuicEndpointOptions options;
    // The callback is supplied from outside. An exception leaving this method would end the
    // receive loop for all connections, so it costs only this attempt.
    try {
        options = optionsCallback_(remote);
    } catch (const std::exception& e) {
        Log::Error("[Quic] Connection options for {Endpoint} failed. Reason: \"{Reason}\"", remote.ToString(), e.what());
        return;
    }
    auto connection = std::make_shared<Connection>(shared_from_this(), Connection::Role::Server, std::move(options), remote);
    // Registered before InitServer, so that Remove in the handler below undoes the entry together
    // with any routes made by then.
    Add(connection);
    try {
        connection->InitServer(header);
    } catch (const std::exception& e) {
        Log::Debug("[Quic] Could not accept {Endpoint}. Reason: \"{Reason}\"", remote.ToString(), e.what());
        Remove(connection.get());
        return;
    }
    // ngtcp2_accept only inspected the packet; the connection still has to process it as its
    // first.
    connection->OnPacket(from, data, size);
    connection->Touched = true;
    touched.push_back(std::move(connection));
}

// Clears closeWhenIdle_, because a listening endpoint must stay open with no connections. After
// the socket has closed, the call does nothing.
void Endpoint::StartListening(OptionsCallback callback) {
    if (closed_) return;
    optionsCallback_ = std::move(callback);
    listening_ = true;
    closeWhenIdle_ = false;
    StartReceiving();
}

void Endpoint::StopListening() {
    const bool wasListening = listening_;
    // Cleared before any Release below, so a handshake reported from now on is released instead of
    // queued.
    listening_ = false;
    optionsCallback_ = nullptr;
    // Taken out as a whole, so the loop does not walk a queue that a Release could change.
    auto queued = std::move(acceptQueue_);
    acceptQueue_.clear();
    for (auto& item : queued)
        if (auto* connection = std::get_if<std::shared_ptr<Connection>>(&item)) (*connection)->Release();
    // Waiting AcceptAsync calls wake, find the queue empty and throw OperationAborted.
    acceptSignal_->NotifyAll();
    (void)wasListening;
    // Connections already handed out go on; the socket closes when the last of them is removed.
    CloseWhenIdle();
}

void Endpoint::OnHandshakeCompleted(const std::shared_ptr<Connection>& connection) {
    // With nobody left to accept it, the connection would otherwise stay registered and hold the
    // socket open.
    if (!listening_) {
        connection->Release();
        return;
    }
    acceptQueue_.emplace_back(connection);
    acceptSignal_->NotifyAll();
}

void Endpoint::OnHandshakeFailed(const Failure& failure) {
    // Only what the listening side acts upon: a rejected peer, an abandoned race attempt.
    if (!listening_) return;
    if (failure.Kind != QuicErrc::AuthenticationFailed && failure.Kind != QuicErrc::HandshakeCancelled) return;
    // With the queue full, the report is dropped; the failure itself has already happened.
    if (acceptQueue_.size() >= MaxAcceptQueue) return;
    acceptQueue_.emplace_back(failure);
    acceptSignal_->NotifyAll();
}

// Hands out results in the order they arrived. NotifyAll wakes every waiter but one item serves
// only one of them, so each checks again and the others wait on.
asio::awaitable<std::shared_ptr<Connection>> Endpoint::AcceptAsync(CancellationToken token) {
    auto self = shared_from_this();
    for (;;) {
        if (!acceptQueue_.empty()) {
            auto item = std::move(acceptQueue_.front());
            // Removed before a failure is thrown, so one rejected peer ends one call and the next
            // call continues with the following item.
            acceptQueue_.pop_front();
            if (auto* failure = std::get_if<Failure>(&item)) failure->Throw();
            co_return std::get<std::shared_ptr<Connection>>(std::move(item));
        }
        if (!listening_) throw QuicException(QuicErrc::OperationAborted, "The listener is not listening.");
        if (!co_await WaitOrCancelAsync(*acceptSignal_, self, strand_, token)) throw OperationCanceledException();
    }
}

// The datagram is taken by value: the coroutine may suspend, and its frame must own the bytes
// until they are sent.
asio::awaitable<void> Endpoint::SendRawAsync(std::vector<std::uint8_t> datagram, IpEndpoint remote, CancellationToken token) {
    auto self = shared_from_this();
    const SocketAddress to = ToSocketAddress(remote);
    for (;;) {
        token.ThrowIfCancellationRequested();
        if (closed_) throw ObjectDisposedException("QuicListener");
        const ssize_t sent = ::sendto(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT, to.Get(), to.Length);
        if (sent >= 0) co_return;
        // Saved at once, because later calls, such as those building the message, may change
        // errno.
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            throw IoException("Sending a datagram to " + remote.ToString() + " failed: " + std::strerror(error),
                              std::error_code(error, std::system_category()));
        // The send buffer is full: wait for room, then start over, which checks the token and
        // closed_ again before the next attempt.
        auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) throw IoException("Sending a datagram failed: " + ec.message(), std::error_code(ec.value(), std::system_category()));
    }
}

} // namespace Merrowgate::Quic::Detail
