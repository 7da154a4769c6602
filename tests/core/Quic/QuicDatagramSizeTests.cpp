// Datagram sizes on the wire: the first flight fits every path and every QUIC stack, and nothing is
// ever larger than the peer's announced max_udp_payload_size. Plain UDP sockets stand in for a peer or
// sit between the two sides; a target that is not loopback lives in a network namespace of its own.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "QuicTestSupport.h"

namespace Merrowgate::Quic::Testing {
namespace {

// What every path carries and every QUIC stack reads: a client pads its Initial to at least 1,200
// bytes, and a 1,500-byte MTU leaves 1,452 for UDP payload over IPv6 (1,472 over IPv4).
constexpr std::size_t MinFirstFlight = 1200;
constexpr std::size_t MaxFirstFlight = 1452;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Get() const { return fd_; }

private:
    int fd_;
};

sockaddr_storage ToSockaddr(const IpEndpoint& endpoint, socklen_t& length) {
    sockaddr_storage storage{};
    if (endpoint.IsV6()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(endpoint.Port());
        std::memcpy(&in6->sin6_addr, endpoint.Address().Bytes().data(), 16);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(endpoint.Port());
        std::memcpy(&in4->sin_addr, endpoint.Address().Bytes().data(), 4);
        length = sizeof(sockaddr_in);
    }
    return storage;
}

// A UDP socket bound to the address (port 0). Throws std::system_error when the bind fails.
Fd BindUdp(const IpEndpoint& local, IpEndpoint& bound) {
    Fd fd(::socket(local.IsV6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) throw std::system_error(errno, std::system_category(), "socket");
    int size = 8 << 20;
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t length = 0;
    auto address = ToSockaddr(local, length);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        throw std::system_error(errno, std::system_category(), "bind " + local.ToString());
    length = sizeof address;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    bound = IpEndpoint{local.Address(), ntohs(local.IsV6() ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                           : reinterpret_cast<sockaddr_in*>(&address)->sin_port)};
    return fd;
}

// Stands in for a peer that never answers: reports the size of each datagram the client sends it.
class SilentPeer {
public:
    explicit SilentPeer(const IpAddress& address) : fd_(BindUdp(IpEndpoint{address, 0}, endpoint_)) {}
    const IpEndpoint& Endpoint() const { return endpoint_; }

    // The sizes of the next `count` datagrams (fewer if the deadline passes first).
    std::vector<std::size_t> Receive(std::size_t count, std::chrono::steady_clock::time_point deadline) {
        std::vector<std::size_t> sizes;
        std::vector<std::uint8_t> buffer(65536);
        while (sizes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::recv(fd_.Get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT); // MSG_TRUNC: the real size
            if (n >= 0) sizes.push_back(static_cast<std::size_t>(n));
        }
        return sizes;
    }

private:
    IpEndpoint endpoint_;
    Fd fd_;
};

// A thread in a network namespace of its own, running an io_context: every socket made on it lives in
// that namespace, where nothing but a loopback device exists, so no datagram can leave the machine.
// The device also carries 192.0.2.1 (a documentation address), which the program does not take for
// loopback.
class IsolatedNetwork {
public:
    static inline const IpAddress Address = IpAddress::Parse("192.0.2.1");

    IsolatedNetwork() : work_(asio::make_work_guard(io_)) {
        std::promise<std::string> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] {
            const std::string problem = Enter();
            ready.set_value(problem);
            if (problem.empty()) io_.run();
        });
        problem_ = started.get();
        if (!problem_.empty()) Stop();
    }
    ~IsolatedNetwork() { Stop(); }

    // Empty when the namespace is ready; otherwise why not (no privilege, for one).
    const std::string& Problem() const { return problem_; }
    asio::io_context& Io() { return io_; }

    // Runs f on the namespace's thread (sockets made there belong to the namespace).
    template <class F>
    auto Invoke(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

private:
    static std::string Enter() {
        if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        if (::ioctl(control.Get(), SIOCGIFFLAGS, &request) != 0) return std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
        request.ifr_flags |= IFF_UP;
        if (::ioctl(control.Get(), SIOCSIFFLAGS, &request) != 0) return std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
        ifreq alias{};
        std::strcpy(alias.ifr_name, "lo:1");
        auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
        address->sin_family = AF_INET;
        std::memcpy(&address->sin_addr, Address.Bytes().data(), 4);
        if (::ioctl(control.Get(), SIOCSIFADDR, &alias) != 0) return std::string("SIOCSIFADDR: ") + std::strerror(errno);
        return {};
    }
    void Stop() {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::string problem_;
};

// Relays datagrams between a client and a server and records what passes each way: the
// largest datagram and the datagrams that carry long-header (handshake) packets.
class Relay {
public:
    struct Direction {
        std::size_t Datagrams = 0;
        std::size_t Largest = 0;
        std::size_t LargestLongHeader = 0;
        std::size_t SmallestInitial = SIZE_MAX; // datagrams that begin with an Initial packet
    };

    // Listens on the server's address, another port.
    explicit Relay(const IpEndpoint& server)
        : server_(server), socket_(BindUdp(IpEndpoint{server.Address(), 0}, endpoint_)), stop_(::eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        const std::uint64_t one = 1;
        (void)!::write(stop_.Get(), &one, sizeof one);
        thread_.join();
    }
    const IpEndpoint& Endpoint() const { return endpoint_; }
    Direction ToServer() const {
        std::lock_guard lock(mutex_);
        return toServer_;
    }
    Direction ToClient() const {
        std::lock_guard lock(mutex_);
        return toClient_;
    }

private:
    void Run() {
        socklen_t serverLength = 0;
        const auto serverAddress = ToSockaddr(server_, serverLength);
        sockaddr_storage client{};
        socklen_t clientLength = 0;
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            pollfd p[2] = {{socket_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            for (;;) {
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(socket_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < 0) break;
                const auto size = static_cast<std::size_t>(n);
                const bool fromServer = fromLength == serverLength && std::memcmp(&from, &serverAddress, serverLength) == 0;
                {
                    std::lock_guard lock(mutex_);
                    auto& seen = fromServer ? toClient_ : toServer_;
                    ++seen.Datagrams;
                    seen.Largest = std::max(seen.Largest, size);
                    if (size > 0 && (buffer[0] & 0x80) != 0) {
                        seen.LargestLongHeader = std::max(seen.LargestLongHeader, size);
                        if ((buffer[0] & 0x30) == 0) seen.SmallestInitial = std::min(seen.SmallestInitial, size); // QUIC v1 Initial
                    }
                }
                if (fromServer) {
                    if (clientLength > 0) ::sendto(socket_.Get(), buffer.data(), size, 0, reinterpret_cast<sockaddr*>(&client), clientLength);
                } else {
                    client = from;
                    clientLength = fromLength;
                    ::sendto(socket_.Get(), buffer.data(), size, 0, reinterpret_cast<const sockaddr*>(&serverAddress), serverLength);
                }
            }
        }
    }

    IpEndpoint server_;
    IpEndpoint endpoint_;
    Fd socket_;
    Fd stop_;
    mutable std::mutex mutex_;
    Direction toServer_, toClient_;
    std::thread thread_;
};

// Dials the silent peer and returns the sizes of the first datagrams the client sends it (the Initial
// and its first retransmission), then abandons the attempt.
std::vector<std::size_t> FirstDatagrams(asio::io_context& io, SilentPeer& peer, QuicEndpointOptions options) {
    CancellationSource cancel;
    auto connecting = asio::co_spawn(
        io, Capture(QuicClient::ConnectAsync(io.get_executor(), IpEndpoint::AnyFor(peer.Endpoint(), 0), peer.Endpoint(),
                                             std::move(options), cancel.Token())),
        asio::use_future);
    auto sizes = peer.Receive(2, std::chrono::steady_clock::now() + 10s);
    cancel.Cancel();
    if (connecting.wait_for(10s) == std::future_status::ready) {
        try {
            (void)connecting.get();
        } catch (const OperationCanceledException&) {
        }
    } else {
        ADD_FAILURE() << "the abandoned attempt did not end";
    }
    return sizes;
}

struct FirstFlightCase {
    const char* Name;
    const char* Target; // an address, or nullptr for the isolated network's
    friend void PrintTo(const FirstFlightCase& c, std::ostream* out) { *out << c.Name; }
};

class QuicFirstFlightTests : public QuicFixture, public testing::WithParamInterface<FirstFlightCase> {};

TEST_P(QuicFirstFlightTests, ClientFirstDatagramsFitEveryPath) {
    const auto& c = GetParam();
    std::vector<std::size_t> sizes;
    if (c.Target) {
        SilentPeer peer(IpAddress::Parse(c.Target));
        sizes = FirstDatagrams(io_, peer, ClientOptions());
    } else {
        IsolatedNetwork network;
        if (!network.Problem().empty()) GTEST_SKIP() << "needs root (CAP_SYS_ADMIN) for a network namespace of its own: " << network.Problem();
        // Bound in the namespace, or the test stops here: nothing may go to this address outside it.
        auto peer = network.Invoke([] { return std::make_unique<SilentPeer>(IsolatedNetwork::Address); });
        ASSERT_FALSE(peer->Endpoint().IsLoopback());
        // The attempt runs on the namespace's thread, so the client's socket is made there too.
        sizes = FirstDatagrams(network.Io(), *peer, ClientOptions());
    }
    ASSERT_EQ(sizes.size(), 2u) << "the client sent fewer datagrams than expected";
    for (const auto size : sizes) {
        EXPECT_GE(size, MinFirstFlight);
        EXPECT_LE(size, MaxFirstFlight);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, QuicFirstFlightTests,
                         testing::Values(FirstFlightCase{"LoopbackV4", "127.0.0.1"}, FirstFlightCase{"LoopbackV6", "::1"},
                                         FirstFlightCase{"OtherAddressInOwnNamespace", nullptr}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- a peer that announces a smaller max_udp_payload_size -------------------------------------------

constexpr std::uint64_t SmallPayload = 1350;
constexpr std::size_t TransferBytes = 50u << 20;

asio::awaitable<void> SendAllAsync(std::shared_ptr<QuicConnection> connection, std::size_t total) {
    auto stream = co_await connection->OpenStreamAsync({});
    std::vector<std::byte> chunk(1 << 20, std::byte{0x5a});
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) co_await stream->WriteAsync(chunk, {});
    co_await stream->FinishAsync({});
    // Keep the stream until the receiver has everything (the caller waits for that).
    std::array<std::byte, 1> end{};
    (void)co_await stream->ReadSomeAsync(end, {});
}

asio::awaitable<std::size_t> ReceiveAllAsync(std::shared_ptr<QuicConnection> connection) {
    auto stream = co_await connection->AcceptStreamAsync({});
    std::vector<std::byte> buffer(1 << 20);
    std::size_t received = 0;
    for (;;) {
        const auto n = co_await stream->ReadSomeAsync(buffer, {});
        if (n == 0) break;
        received += n;
    }
    co_await stream->FinishAsync({});
    co_return received;
}

struct SmallPeerCase {
    const char* Name;
    bool ServerAnnounces; // the server announces the small size and receives; otherwise the client does
    bool Isolated;        // between 192.0.2.1 and itself in a network namespace of its own; otherwise loopback
    friend void PrintTo(const SmallPeerCase& c, std::ostream* out) { *out << c.Name; }
};

class QuicPeerPayloadLimitTests : public QuicFixture, public testing::WithParamInterface<SmallPeerCase> {
protected:
    template <class T>
    static T RunOn(asio::io_context& io, asio::awaitable<T> work, std::chrono::seconds timeout) {
        auto future = asio::co_spawn(io, std::move(work), asio::use_future);
        if (future.wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "operation did not complete in time";
            throw TimeoutException();
        }
        return future.get();
    }
};

TEST_P(QuicPeerPayloadLimitTests, PeerNeverReceivesLargerDatagramThanItAnnounced) {
    const auto& c = GetParam();
    auto serverOptions = ServerOptions();
    auto clientOptions = ClientOptions();
    (c.ServerAnnounces ? serverOptions : clientOptions).MaxUdpPayloadSize = SmallPayload;

    // Sockets are made on the thread that runs `io`: the fixture's on loopback, the namespace's otherwise.
    std::optional<IsolatedNetwork> network;
    if (c.Isolated) {
        network.emplace();
        if (!network->Problem().empty()) GTEST_SKIP() << "needs root (CAP_SYS_ADMIN) for a network namespace of its own: " << network->Problem();
    }
    asio::io_context& io = network ? network->Io() : io_;
    auto onIo = [&](auto f) { return network ? network->Invoke(std::move(f)) : f(); };
    const IpAddress address = network ? IsolatedNetwork::Address : IpAddress::LoopbackV4();

    auto listener = onIo([&] { return QuicListener::Bind(io.get_executor(), IpEndpoint{address, 0}); });
    listener->Start(serverOptions);
    auto relay = onIo([&] { return std::make_unique<Relay>(IpEndpoint{address, listener->LocalEndpoint().Port()}); });
    ASSERT_EQ(relay->Endpoint().IsLoopback(), !c.Isolated);
    auto accepted = asio::co_spawn(io, listener->AcceptAsync({}), asio::use_future);
    auto client = RunOn(io, QuicClient::ConnectAsync(io.get_executor(), IpEndpoint::AnyV4(0), relay->Endpoint(), clientOptions, {}), 15s);
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    auto server = accepted.get();

    auto sender = c.ServerAnnounces ? client : server;
    auto receiver = c.ServerAnnounces ? server : client;
    auto sending = asio::co_spawn(io, SendAllAsync(sender, TransferBytes), asio::use_future);
    EXPECT_EQ(RunOn(io, ReceiveAllAsync(receiver), 120s), TransferBytes);
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
    sending.get();
    client->Dispose();
    server->Dispose();

    const auto toSmallPeer = c.ServerAnnounces ? relay->ToServer() : relay->ToClient();
    EXPECT_LE(toSmallPeer.Largest, SmallPayload) << "over " << toSmallPeer.Datagrams << " datagrams";
    if (c.Isolated) {
        // Path MTU discovery probes its fixed sizes that fit under the limit (1,342 of them).
        EXPECT_GT(toSmallPeer.Largest, MinFirstFlight);
    } else {
        // On loopback the datagrams grow to the peer's limit once the handshake is confirmed.
        EXPECT_EQ(toSmallPeer.Largest, SmallPayload);
    }

    // Both first flights stay within what every path carries; the client pads its Initials.
    for (const auto& seen : {relay->ToServer(), relay->ToClient()}) {
        EXPECT_GT(seen.LargestLongHeader, 0u);
        EXPECT_LE(seen.LargestLongHeader, MaxFirstFlight);
    }
    EXPECT_GE(relay->ToServer().SmallestInitial, MinFirstFlight);
    EXPECT_LE(relay->ToServer().SmallestInitial, MaxFirstFlight);

    onIo([&] {
        listener.reset();
        return 0;
    });
}

INSTANTIATE_TEST_SUITE_P(Announcers, QuicPeerPayloadLimitTests,
                         testing::Values(SmallPeerCase{"ServerAnnounces1350", true, false},
                                         SmallPeerCase{"ClientAnnounces1350", false, false},
                                         SmallPeerCase{"ServerAnnounces1350OtherAddressInOwnNamespace", true, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
} // namespace Merrowgate::Quic::Testing
