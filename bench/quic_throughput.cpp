// Moves 1 GiB over one QUIC stream on loopback in each direction and, in the same run, 1 GiB over
// plain TCP loopback; prints MB/s for each, the ratio of the slower QUIC direction to TCP and the
// median handshake time. Ends with one line of key=value pairs.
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

#include "Foundation/Log.h"
#include "Quic/QuicClient.h"
#include "Quic/QuicListener.h"

using namespace Merrowgate;
using namespace Merrowgate::Quic;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t TotalBytes = 1ull << 30;
constexpr std::size_t ChunkBytes = 1 << 20; // the transfer engine's chunk size

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the whole process (both sides), to compare runs on a busy machine.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

asio::awaitable<void> SendAsync(std::shared_ptr<QuicStream> stream, std::uint64_t total) {
    std::vector<std::byte> chunk(ChunkBytes, std::byte{0x5a});
    for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) co_await stream->WriteAsync(chunk, {});
    co_await stream->FinishAsync({});
}

asio::awaitable<std::uint64_t> ReceiveAsync(std::shared_ptr<QuicStream> stream) {
    std::vector<std::byte> buffer(ChunkBytes);
    std::uint64_t received = 0;
    for (;;) {
        const auto n = co_await stream->ReadSomeAsync(buffer, {});
        if (n == 0) co_return received;
        received += n;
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
double OneWay(asio::io_context& senderIo, std::shared_ptr<QuicConnection> sender, asio::io_context& receiverIo,
              std::shared_ptr<QuicConnection> receiver) {
    const auto start = Clock::now();
    const double cpuStart = CpuSeconds();
    auto stream = asio::co_spawn(senderIo, OpenAsync(sender), asio::use_future).get();
    auto sending = asio::co_spawn(senderIo, SendAsync(stream, TotalBytes), asio::use_future);
    auto incoming = asio::co_spawn(receiverIo, AcceptAsync(receiver), asio::use_future).get();
    const auto received = asio::co_spawn(receiverIo, ReceiveAsync(incoming), asio::use_future).get();
    const auto elapsed = Clock::now() - start;
    sending.get();
    if (received != TotalBytes) throw std::runtime_error("short transfer");
    std::printf("  (%.2f s wall, %.2f s CPU for both sides)\n", Seconds(elapsed), CpuSeconds() - cpuStart);
    return static_cast<double>(TotalBytes) / 1e6 / Seconds(elapsed);
}

asio::awaitable<double> TcpAsync() {
    namespace ip = asio::ip;
    auto executor = co_await asio::this_coro::executor;
    ip::tcp::acceptor acceptor(executor, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    ip::tcp::socket client(executor);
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

} // namespace

int main() {
    Log::SetMinimumLevel(Log::Level::Warning);
    // One context per side, one thread each, as two programs would run.
    asio::io_context io(1), clientIo(1);
    auto work = asio::make_work_guard(io);
    auto clientWork = asio::make_work_guard(clientIo);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { io.run(); });
    threads.emplace_back([&] { clientIo.run(); });

    auto serverCertificate = SessionCertificate::CreateSelfSignedCertificate();
    auto clientCertificate = SessionCertificate::CreateSelfSignedCertificate();
    auto listener = QuicListener::Bind(io.get_executor(), 0);
    listener->Start(QuicEndpointOptions::Listening(serverCertificate, clientCertificate->Thumbprint()));
    const auto remote = IpEndpoint::LoopbackV4(listener->LocalEndpoint().Port());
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
    const double handshakeMs = handshakes[handshakes.size() / 2];

    const double c2s = OneWay(clientIo, client, io, server);
    std::printf("QUIC client->server: %.0f MB/s\n", c2s);
    const double s2c = OneWay(io, server, clientIo, client);
    std::printf("QUIC server->client: %.0f MB/s\n", s2c);
    const double tcp = asio::co_spawn(io, TcpAsync(), asio::use_future).get();
    std::printf("TCP loopback:        %.0f MB/s\n", tcp);
    const double ratio = std::min(c2s, s2c) / tcp;
    std::printf("handshake (median of %zu): %.2f ms\n", handshakes.size(), handshakeMs);
    std::printf("quic_throughput c2s_MBps=%.0f s2c_MBps=%.0f tcp_MBps=%.0f ratio=%.2f handshake_ms=%.2f\n", c2s, s2c, tcp, ratio,
                handshakeMs);
    std::fflush(stdout);

    client.reset();
    server.reset();
    listener.reset();
    work.reset();
    clientWork.reset();
    io.stop();
    clientIo.stop();
    for (auto& t : threads) t.join();
    return 0;
}
