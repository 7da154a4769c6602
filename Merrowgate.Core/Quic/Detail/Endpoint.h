#pragma once
// One UDP socket on its own strand and the QUIC connections that use it, found by connection ID.
// A client endpoint carries one connection; a listening endpoint accepts many. Only for Quic/*.cpp.
#include <boost/asio/ip/udp.hpp>

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Foundation/OneShot.h"
#include "Quic/Detail/Common.h"
#include "Quic/Detail/UdpIo.h"
#include "Foundation/IpEndpoint.h"
#include "Quic/QuicEndpointOptions.h"

namespace Merrowgate::Quic::Detail {

class Connection;

struct SocketAddress {
    sockaddr_storage Storage{};
    socklen_t Length = 0;
    sockaddr* Get() { return reinterpret_cast<sockaddr*>(&Storage); }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&Storage); }
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    using OptionsCallback = std::function<QuicEndpointOptions(const IpEndpoint& remote)>;

    // Binds the socket; an IPv6 address is dual stack. Throws QuicException AddressInUse/AccessDenied.
    static std::shared_ptr<Endpoint> Bind(asio::any_io_executor executor, const IpEndpoint& local);
    Endpoint(asio::any_io_executor executor, const IpEndpoint& local);
    ~Endpoint();

    const Strand& GetStrand() const noexcept { return strand_; }
    const IpEndpoint& Local() const noexcept { return local_; }
    const SocketAddress& LocalAddress() const noexcept { return localAddress_; }
    SocketAddress ToSocketAddress(const IpEndpoint& remote) const;
    static IpEndpoint FromSocketAddress(const sockaddr* address);

    // ---- strand only ----
    void StartReceiving();
    void Add(const std::shared_ptr<Connection>& connection);
    void Associate(const ngtcp2_cid& cid, Connection* connection);
    void Dissociate(const ngtcp2_cid& cid);
    void Remove(Connection* connection);
    // Sends a GSO batch; see UdpIo::SendBatch.
    UdpIo::SendOutcome Send(const SocketAddress& to, const std::uint8_t* data, std::size_t size, std::size_t segmentSize);
    // Calls connection->OnWritable() on the strand once the socket can take more.
    void WaitWritable(std::weak_ptr<Connection> connection);
    // The endpoint closes its socket once it has no connection left (client endpoints, stopped listeners).
    void CloseWhenIdle();
    // Completed once the socket is closed and its port free again (any thread may wait).
    OneShot<void>& SocketClosed() noexcept { return socketClosed_; }

    // Listening (strand only).
    void StartListening(OptionsCallback callback);
    void StopListening();
    void OnHandshakeCompleted(const std::shared_ptr<Connection>& connection);
    void OnHandshakeFailed(const Failure& failure);
    asio::awaitable<std::shared_ptr<Connection>> AcceptAsync(CancellationToken token);
    asio::awaitable<void> SendRawAsync(std::vector<std::uint8_t> datagram, IpEndpoint remote, CancellationToken token);

private:
    asio::awaitable<void> ReceiveLoopAsync();
    asio::awaitable<void> ReceiveAsync();
    void HandleDatagram(const std::uint8_t* data, std::size_t size, const SocketAddress& from,
                        std::vector<std::shared_ptr<Connection>>& touched);
    void AcceptNew(const std::uint8_t* data, std::size_t size, const SocketAddress& from,
                   std::vector<std::shared_ptr<Connection>>& touched);
    void CloseSocket();
    // The executor is going away with connections still here (closing periods that will not run out,
    // operations parked on them): lets go of them, so that they and their parked coroutines are freed
    // rather than keep each other alive.
    void Abandon() noexcept;

    Strand strand_;
    asio::ip::udp::socket socket_;
    IpEndpoint local_;
    SocketAddress localAddress_;
    bool v6Socket_ = false;
    bool gsoEnabled_ = true;
    bool receiving_ = false;
    bool closeWhenIdle_ = false;
    bool closed_ = false;
    OneShot<void> socketClosed_;

    std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
    std::unordered_map<std::string, Connection*> routes_;
    // The route the last packet took: a bulk transfer's packets all carry the same connection ID, and the
    // map's key is built on the heap. Forgotten whenever a route changes.
    struct LastRoute {
        std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> Cid{};
        std::size_t Length = 0;
        Connection* Target = nullptr;
        Connection* Find(const std::uint8_t* cid, std::size_t length) const noexcept {
            return Target && length == Length && std::memcmp(cid, Cid.data(), length) == 0 ? Target : nullptr;
        }
        void Remember(const std::uint8_t* cid, std::size_t length, Connection* target) noexcept {
            if (length > Cid.size()) return;
            std::memcpy(Cid.data(), cid, length);
            Length = length;
            Target = target;
        }
    } lastRoute_;
    std::size_t handshaking_ = 0;

    bool listening_ = false;
    OptionsCallback optionsCallback_;
    std::deque<std::variant<std::shared_ptr<Connection>, Failure>> acceptQueue_;
    std::unique_ptr<Signal> acceptSignal_;
};

} // namespace Merrowgate::Quic::Detail
