// Moves 1 GiB over one QUIC stream in each direction and, in the same run, 1 GiB over plain TCP
// between the same two places; prints MB/s for each, the ratio of the slower QUIC direction to TCP and
// the median handshake time. Two paths: two network namespaces joined by a veth pair with a 1,500-byte
// MTU (the datagram sizes of Ethernet and Wi-Fi), made and removed by this program, and loopback.
// Each direction also prints each side's CPU seconds per GiB (user + system of the side's one thread).
// Ends with one line of key=value pairs per path.
#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <functional>
#include <future>
#include <string>

#include "Foundation/Log.h"
#include "Quic/QuicClient.h"
#include "Quic/QuicListener.h"
#include "VethPair.h"

using namespace Merrowgate;
using namespace Merrowgate::Quic;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t TotalBytes = 1ull << 30;
constexpr std::size_t ChunkBytes = 1 << 20; // the transfer engine's chunk size

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time (user + system) of one side's thread, to compare runs on a busy machine.
clockid_t ThreadClock(std::thread& thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return CLOCK_PROCESS_CPUTIME_ID;
    return clock;
}

constexpr double GiB = static_cast<double>(1ull << 30);

// One direction's figures: MB/s and each side's CPU seconds per GiB.
struct OneWayResult {
    double MBps = 0, SenderCpu = 0, ReceiverCpu = 0;
};

// Hands the chunks to the stream whole, as the transfer engine does (every chunk holds the same bytes, so
// one buffer serves them all).
asio::awaitable<void> SendAsync(std::shared_ptr<QuicStream> stream, std::uint64_t total) {
    auto buffer = std::make_shared_for_overwrite<std::byte[]>(ChunkBytes);
    std::fill_n(buffer.get(), ChunkBytes, std::byte{0x5a});
    const std::shared_ptr<const std::byte[]> chunk = std::move(buffer);
    for (std::uint64_t sent = 0; sent < total; sent += ChunkBytes) co_await stream->WriteOwnedAsync(chunk, ChunkBytes, {});
    co_await stream->FinishAsync({});
}

// Takes the received bytes a chunk at a time as the stream's own buffers, as the transfer engine does, and
// lets go of them at once.
asio::awaitable<std::uint64_t> ReceiveAsync(std::shared_ptr<QuicStream> stream) {
    std::uint64_t received = 0;
    for (;;) {
        const auto blocks = co_await stream->ReadBlocksAsync(ChunkBytes, {});
        if (blocks.empty()) co_return received;
        for (const auto& block : blocks) received += block.Size;
    }
}

asio::awaitable<std::shared_ptr<QuicStream>> OpenAsync(std::shared_ptr<QuicConnection> connection) {
    co_return co_await connection->OpenStreamAsync({});
}
asio::awaitable<std::shared_ptr<QuicStream>> AcceptAsync(std::shared_ptr<QuicConnection> connection) {
    co_return co_await connection->AcceptStreamAsync({});
}

// One direction: the sender opens a stream and writes on its own context, the receiver accepts it and
// reads to the end on the other context (two contexts stand for the two programs).
OneWayResult OneWay(asio::io_context& senderIo, clockid_t senderClock, std::shared_ptr<QuicConnection> sender,
                    asio::io_context& receiverIo, clockid_t receiverClock, std::shared_ptr<QuicConnection> receiver) {
    const auto start = Clock::now();
    const double senderStart = CpuSeconds(senderClock), receiverStart = CpuSeconds(receiverClock);
    auto stream = asio::co_spawn(senderIo, OpenAsync(sender), asio::use_future).get();
    auto sending = asio::co_spawn(senderIo, SendAsync(stream, TotalBytes), asio::use_future);
    auto incoming = asio::co_spawn(receiverIo, AcceptAsync(receiver), asio::use_future).get();
    const auto received = asio::co_spawn(receiverIo, ReceiveAsync(incoming), asio::use_future).get();
    const auto elapsed = Clock::now() - start;
    sending.get();
    const double receiverCpu = CpuSeconds(receiverClock) - receiverStart;
    const double senderCpu = CpuSeconds(senderClock) - senderStart;
    if (received != TotalBytes) throw std::runtime_error("short transfer");
    OneWayResult result;
    result.MBps = static_cast<double>(TotalBytes) / 1e6 / Seconds(elapsed);
    result.SenderCpu = senderCpu / (static_cast<double>(TotalBytes) / GiB);
    result.ReceiverCpu = receiverCpu / (static_cast<double>(TotalBytes) / GiB);
    std::printf("  (%.2f s wall; CPU s/GiB: sender %.2f, receiver %.2f)\n", Seconds(elapsed), result.SenderCpu,
                result.ReceiverCpu);
    return result;
}

// Runs f on the context's thread and returns its result.
template <class F>
auto On(asio::io_context& io, F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
}

// TCP between the two sides: both sockets are served by the receiving side's context, as before; the
// client's socket is made on the client's thread so that it lives in the client's namespace.
asio::awaitable<double> TcpAsync(asio::ip::tcp::endpoint listenAt, int clientFd) {
    namespace ip = asio::ip;
    auto executor = co_await asio::this_coro::executor;
    ip::tcp::acceptor acceptor(executor, listenAt);
    ip::tcp::socket client(executor);
    client.assign(listenAt.protocol(), clientFd);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto server = co_await acceptor.async_accept(asio::use_awaitable);
    const auto start = Clock::now();
    auto writer = asio::co_spawn(
        executor,
        [](ip::tcp::socket& socket) -> asio::awaitable<void> {
            std::vector<char> chunk(ChunkBytes, 0x5a);
            for (std::uint64_t sent = 0; sent < TotalBytes; sent += chunk.size())
                co_await asio::async_write(socket, asio::buffer(chunk), asio::use_awaitable);
            socket.shutdown(ip::tcp::socket::shutdown_send);
        }(client),
        asio::use_future);
    std::vector<char> buffer(ChunkBytes);
    std::uint64_t received = 0;
    for (;;) {
        auto [ec, n] = co_await server.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        received += n;
        if (ec) break;
    }
    const auto elapsed = Clock::now() - start;
    writer.get();
    if (received != TotalBytes) throw std::runtime_error("short TCP transfer");
    co_return static_cast<double>(TotalBytes) / 1e6 / Seconds(elapsed);
}

struct PathResult {
    double C2s = 0, S2c = 0, Tcp = 0, HandshakeMs = 0;
    // CPU seconds per GiB of each side, per direction.
    double C2sSenderCpu = 0, C2sReceiverCpu = 0, S2cSenderCpu = 0, S2cReceiverCpu = 0;
};

// One path: the listening side's thread runs in enterServer's namespace, the dialing side's in
// enterClient's; the client dials serverAddress.
PathResult Measure(const char* name, const IpAddress& serverAddress, const std::function<bool()>& enterServer,
                   const std::function<bool()>& enterClient) {
    std::printf("-- path %s\n", name);
    // One context per side, one thread each, as two programs would run.
    asio::io_context io(1), clientIo(1);
    auto work = asio::make_work_guard(io);
    auto clientWork = asio::make_work_guard(clientIo);
    std::thread serverThread([&] {
        if (!enterServer()) std::perror("setns");
        io.run();
    });
    std::thread clientThread([&] {
        if (!enterClient()) std::perror("setns");
        clientIo.run();
    });

    auto serverCertificate = SessionCertificate::CreateSelfSignedCertificate();
    auto clientCertificate = SessionCertificate::CreateSelfSignedCertificate();
    auto listener = On(io, [&] { return QuicListener::Bind(io.get_executor(), 0); });
    listener->Start(QuicEndpointOptions::Listening(serverCertificate, clientCertificate->Thumbprint()));
    const IpEndpoint remote{serverAddress, listener->LocalEndpoint().Port()};
    const auto clientOptions = QuicEndpointOptions::Dialing(clientCertificate, serverCertificate->Thumbprint());

    // Handshakes: the median of several, each to completion on both sides.
    std::vector<double> handshakes;
    std::shared_ptr<QuicConnection> client, server;
    for (int i = 0; i < 7; ++i) {
        auto accepted = asio::co_spawn(io, listener->AcceptAsync({}), asio::use_future);
        const auto start = Clock::now();
        client = asio::co_spawn(clientIo,
                                QuicClient::ConnectAsync(clientIo.get_executor(), IpEndpoint::AnyV4(0), remote, clientOptions, {}),
                                asio::use_future)
                     .get();
        handshakes.push_back(Seconds(Clock::now() - start) * 1000.0);
        server = accepted.get();
    }
    std::sort(handshakes.begin(), handshakes.end());
    PathResult result;
    result.HandshakeMs = handshakes[handshakes.size() / 2];

    const clockid_t serverClock = ThreadClock(serverThread), clientClock = ThreadClock(clientThread);
    const auto c2s = OneWay(clientIo, clientClock, client, io, serverClock, server);
    result.C2s = c2s.MBps;
    result.C2sSenderCpu = c2s.SenderCpu;
    result.C2sReceiverCpu = c2s.ReceiverCpu;
    std::printf("QUIC client->server: %.0f MB/s\n", result.C2s);
    const auto s2c = OneWay(io, serverClock, server, clientIo, clientClock, client);
    result.S2c = s2c.MBps;
    result.S2cSenderCpu = s2c.SenderCpu;
    result.S2cReceiverCpu = s2c.ReceiverCpu;
    std::printf("QUIC server->client: %.0f MB/s\n", result.S2c);
    client.reset();
    server.reset();
    listener.reset();

    const asio::ip::tcp::endpoint tcpAt(asio::ip::make_address(serverAddress.ToString()), 0);
    const int clientFd = On(clientIo, [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    result.Tcp = asio::co_spawn(io, TcpAsync(tcpAt, clientFd), asio::use_future).get();
    std::printf("TCP:                 %.0f MB/s\n", result.Tcp);
    std::printf("handshake (median of %zu): %.2f ms\n", handshakes.size(), result.HandshakeMs);
    std::fflush(stdout);

    work.reset();
    clientWork.reset();
    io.stop();
    clientIo.stop();
    serverThread.join();
    clientThread.join();
    return result;
}

void PrintLine(const char* path, const PathResult& r) {
    std::printf("quic_throughput path=%s c2s_MBps=%.0f s2c_MBps=%.0f tcp_MBps=%.0f ratio=%.2f handshake_ms=%.2f "
                "c2s_snd_cpu_s_per_GiB=%.2f c2s_rcv_cpu_s_per_GiB=%.2f s2c_snd_cpu_s_per_GiB=%.2f s2c_rcv_cpu_s_per_GiB=%.2f\n",
                path, r.C2s, r.S2c, r.Tcp, r.Tcp > 0 ? std::min(r.C2s, r.S2c) / r.Tcp : 0.0, r.HandshakeMs, r.C2sSenderCpu,
                r.C2sReceiverCpu, r.S2cSenderCpu, r.S2cReceiverCpu);
}

} // namespace

int main() {
    Log::SetMinimumLevel(Log::Level::Warning);
    // TALLOWICK_BENCH_PATHS (default "veth1500,loopback") chooses the paths.
    const char* pathsVariable = std::getenv("TALLOWICK_BENCH_PATHS");
    const std::string paths = pathsVariable && *pathsVariable ? pathsVariable : "veth1500,loopback";
    const bool wantVeth = paths.find("veth1500") != std::string::npos;
    const bool wantLoopback = paths.find("loopback") != std::string::npos;
    PathResult veth, loopback;
    bool vethMeasured = false;
    if (wantVeth) {
        Bench::VethPair pair;
        if (pair.Ready()) {
            std::printf("veth offloads: %s\n", pair.Offloads().c_str());
            veth = Measure("veth1500", IpAddress::Parse(Bench::VethPair::AddressA), [&] { return pair.EnterA(); },
                           [&] { return pair.EnterB(); });
            vethMeasured = true;
        } else {
            std::printf("-- path veth1500: %s; not measured\n", pair.Problem().c_str());
        }
    }
    const auto host = [] { return true; };
    if (wantLoopback) loopback = Measure("loopback", IpAddress::LoopbackV4(), host, host);

    if (vethMeasured) PrintLine("veth1500", veth);
    if (wantLoopback) PrintLine("loopback", loopback);
    std::fflush(stdout);
    return vethMeasured || !wantVeth ? 0 : 1;
}
