// The development server under clients that misbehave: one that never reads what it is sent, one that sends
// a message or a request body over the limits, more connections than the server has descriptors. And what it
// says when it starts or cannot.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/DevServerFixture.h"
#include "support/IoThread.h"
#include "support/TempFolder.h"

namespace Merrowgate::Testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using boost::asio::use_awaitable;
using namespace std::chrono_literals;
constexpr auto Tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

using WebSocket = websocket::stream<beast::tcp_stream>;

// Resident memory of a process in bytes.
std::int64_t ResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// Processor time a process has used (user and system), in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

std::size_t CountOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Waits until the server's log holds the text.
bool WaitForLog(const DevServerProcess& server, const std::string& text, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (server.LogText().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

boost::asio::awaitable<std::shared_ptr<WebSocket>> ConnectAsync(std::uint16_t port, std::string target, int receiveBuffer = 0) {
    auto executor = co_await boost::asio::this_coro::executor;
    tcp::socket socket(executor);
    socket.open(tcp::v4());
    if (receiveBuffer > 0) socket.set_option(tcp::socket::receive_buffer_size(receiveBuffer));
    co_await socket.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    auto ws = std::make_shared<WebSocket>(beast::tcp_stream(std::move(socket)));
    co_await ws->async_handshake("127.0.0.1", target, use_awaitable);
    co_return ws;
}

boost::asio::awaitable<std::string> ReadTextAsync(WebSocket& ws) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
}

// Hosts a room and returns its code (the first message is the room's description).
boost::asio::awaitable<std::string> RoomCodeAsync(WebSocket& host) {
    const auto text = co_await ReadTextAsync(host);
    const auto envelope = boost::json::parse(text).as_object();
    const auto data = boost::json::parse(envelope.at("Data").as_string()).as_object();
    co_return std::string(data.at("id").as_string());
}

std::string Offer(std::size_t size) {
    return R"({"type":"offer","sdp":")" + std::string(size, 'o') + R"("})";
}

// Reads until the connection ends and returns the close code the server gave (0: none, the connection was cut).
boost::asio::awaitable<int> CloseCodeAsync(WebSocket& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, Tuple);
        buffer.consume(buffer.size());
        if (!ec) continue;
        co_return ec == websocket::error::closed ? static_cast<int>(ws.reason().code) : 0;
    }
}

// A joiner that never reads while its host sends large offers: the server holds a bounded amount for it,
// closes it, frees what it held, and goes on serving other rooms.
TEST(DevServerHardeningTests, ANeverReadingClientIsClosedAndMemoryStaysBounded) {
    DevServerProcess server;
    IoThread io;
    auto host = io.Run(ConnectAsync(server.Port(), "/ws/rooms?role=server"));
    const auto code = io.Run(RoomCodeAsync(*host));
    // A small receive buffer: the joiner's side of the connection fills at once.
    auto joiner = io.Run(ConnectAsync(server.Port(), "/ws/rooms?role=client&room_id=" + code, 4096));
    ASSERT_TRUE(WaitForLog(server, "joined room " + code));

    const std::int64_t start = ResidentBytes(server.Pid());
    ASSERT_GT(start, 0);
    std::int64_t peak = start;
    const std::string offer = Offer(60'000);
    for (int i = 0; i < 2000; ++i) { // 120 MB in all
        io.Run([&]() -> boost::asio::awaitable<void> { co_await host->async_write(boost::asio::buffer(offer), use_awaitable); }());
        if (i % 50 == 0) peak = std::max(peak, ResidentBytes(server.Pid()));
    }
    peak = std::max(peak, ResidentBytes(server.Pid()));
    RecordProperty("GrowthBytes", std::to_string(peak - start));
    EXPECT_LT(peak - start, 64 * 1024 * 1024) << "grew from " << start << " to " << peak;
    ASSERT_TRUE(WaitForLog(server, "falls behind"));

    // The joiner is closed: whatever was on its way to it, then the end of the connection.
    const int closeCode = io.Run(CloseCodeAsync(*joiner), 30s);
    EXPECT_TRUE(closeCode == 1008 || closeCode == 0) << closeCode;
    EXPECT_TRUE(WaitForLog(server, "Joiner left room " + code));

    // Another room works as before.
    auto otherHost = io.Run(ConnectAsync(server.Port(), "/ws/rooms?role=server"));
    const auto otherCode = io.Run(RoomCodeAsync(*otherHost));
    auto otherJoiner = io.Run(ConnectAsync(server.Port(), "/ws/rooms?role=client&room_id=" + otherCode));
    ASSERT_TRUE(WaitForLog(server, "joined room " + otherCode));
    const std::string small = Offer(100);
    io.Run([&]() -> boost::asio::awaitable<void> { co_await otherHost->async_write(boost::asio::buffer(small), use_awaitable); }());
    EXPECT_EQ(io.Run(ReadTextAsync(*otherJoiner)), small);
}

TEST(DevServerHardeningTests, AnOversizeMessageIsClosedWith1009) {
    DevServerProcess server;
    IoThread io;
    auto host = io.Run(ConnectAsync(server.Port(), "/ws/rooms?role=server"));
    io.Run(RoomCodeAsync(*host));
    const std::string big = Offer(200'000);
    io.Run([&]() -> boost::asio::awaitable<void> {
        // Whether all of it is taken before the close does not matter here.
        co_await host->async_write(boost::asio::buffer(big), Tuple);
    }());
    EXPECT_EQ(io.Run(CloseCodeAsync(*host)), 1009);
}

TEST(DevServerHardeningTests, AnOversizeRequestBodyIsAnsweredWith413) {
    DevServerProcess server;
    IoThread io;
    const unsigned status = io.Run([&]() -> boost::asio::awaitable<unsigned> {
        auto executor = co_await boost::asio::this_coro::executor;
        beast::tcp_stream stream(executor);
        co_await stream.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.Port()), use_awaitable);
        // Only the header: the answer comes before any of the 64 MiB would be read.
        const std::string head = "POST /api/app-login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 67108864\r\n\r\n";
        co_await boost::asio::async_write(stream, boost::asio::buffer(head), use_awaitable);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        co_await http::async_read(stream, buffer, response, use_awaitable);
        co_return response.result_int();
    }());
    EXPECT_EQ(status, 413u);
    // The server goes on answering.
    EXPECT_TRUE(WaitForLog(server, "-> 413"));
}

// With every descriptor taken the accept loop pauses instead of spinning, says so once, and serves again as
// soon as descriptors are free.
TEST(DevServerHardeningTests, RunningOutOfDescriptorsPausesTheAcceptLoop) {
    DevServerProcess server;
    const pid_t pid = server.Pid();
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++open;
    struct rlimit limit {};
    limit.rlim_cur = open + 4;
    limit.rlim_max = open + 4;
    struct rlimit old {};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    limit.rlim_max = old.rlim_max;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

    boost::asio::io_context context;
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; i < 20; ++i) {
        auto socket = std::make_unique<tcp::socket>(context);
        socket->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.Port()));
        held.push_back(std::move(socket));
    }
    ASSERT_TRUE(WaitForLog(server, "Cannot accept connections")) << server.LogText();
    // A second of processor time measured while the server is out of descriptors: a spinning loop uses all of it.
    const long before = CpuTicks(pid);
    std::this_thread::sleep_for(1s);
    const long used = CpuTicks(pid) - before;
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << used << " ticks";
    EXPECT_EQ(CountOf(server.LogText(), "Cannot accept connections"), 1u);

    // Free the descriptors: the server serves again.
    held.clear();
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
    IoThread io;
    const unsigned status = io.Run([&]() -> boost::asio::awaitable<unsigned> {
        auto executor = co_await boost::asio::this_coro::executor;
        beast::tcp_stream stream(executor);
        co_await stream.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.Port()), use_awaitable);
        http::request<http::string_body> request{http::verb::get, "/updates/dev/stats", 11};
        request.set(http::field::host, "127.0.0.1");
        co_await http::async_write(stream, request, use_awaitable);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        co_await http::async_read(stream, buffer, response, use_awaitable);
        co_return response.result_int();
    }());
    EXPECT_EQ(status, 200u);
}

boost::asio::awaitable<http::response<http::string_body>> RequestAsync(std::uint16_t port, http::verb verb, std::string target) {
    auto executor = co_await boost::asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    co_await stream.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.prepare_payload();
    co_await http::async_write(stream, request, use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, use_awaitable);
    co_return response;
}

// The fault switches (a room that ends at once, a latch that answers 500) are for tests: a server started
// without the option treats their addresses as unknown.
TEST(DevServerHardeningTests, FaultSwitchesAreServedOnlyWithTheTestOption) {
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "Enabled" : "NotEnabled");
        DevServerProcess server(enabled ? std::vector<std::string>{"--enable-fault-switches"} : std::vector<std::string>{});
        IoThread io;
        const bool upgraded = io.Run([&]() -> boost::asio::awaitable<bool> {
            try {
                co_await ConnectAsync(server.Port(), "/faults/expiry=-5/ws/rooms?role=server");
                co_return true;
            } catch (const boost::system::system_error&) {
                co_return false;
            }
        }());
        EXPECT_EQ(upgraded, enabled);

        const auto created = io.Run(RequestAsync(server.Port(), http::verb::post, "/latch/sessions"));
        ASSERT_EQ(created.result_int(), 200u);
        const std::string session(boost::json::parse(created.body()).as_object().at("session_id").as_string());
        // Without its token the request is refused once the switch is read; unknown without the option.
        const auto ready = io.Run(RequestAsync(server.Port(), http::verb::get, "/faults/ready500/latch/ready/" + session + "/a"));
        EXPECT_EQ(ready.result_int(), enabled ? 403u : 404u);
    }
}

// One line per service with its address, then the test accounts (each signs in as printed), the process's properties in every log line, and one readable line
// for a port that is taken.
TEST(DevServerHardeningTests, StartUpLinesNameEveryServiceAndATakenPortIsOneLine) {
    TempFolder folder;
    ChildProcess first(TALLOWICK_DEVSERVER_PATH, {"--host", "127.0.0.1", "--port", "0", "--stun-port", "0"}, folder / "first.log");
    std::vector<std::string> lines;
    while (lines.size() < 6)
        if (auto line = first.ReadLine(15s)) lines.push_back(*line);
        else break;
    ASSERT_EQ(lines.size(), 6u);
    const std::string listening = "listening 127.0.0.1:";
    ASSERT_EQ(lines[0].rfind(listening, 0), 0u) << lines[0];
    const std::string port = lines[0].substr(listening.size());
    const std::vector<std::string> prefixes = {"coordination: ws://127.0.0.1:" + port, "stun: 127.0.0.1:", "relay: udp 127.0.0.1:",
                                               "account service: http://127.0.0.1:" + port + "/api/",
                                               "update feed: http://127.0.0.1:" + port + "/updates/"};
    for (std::size_t i = 0; i < prefixes.size(); ++i) EXPECT_EQ(lines[i + 1].rfind(prefixes[i], 0), 0u) << lines[i + 1];

    // The test accounts follow, and each signs in as printed (with its code, when it has one).
    std::vector<std::string> signedIn;
    IoThread io;
    while (signedIn.size() < 8) {
        auto line = first.ReadLine(15s);
        if (!line || line->rfind("test account: ", 0) != 0) break;
        std::istringstream words(line->substr(14));
        std::string email, passwordWord, password, codeWord, code;
        words >> email >> passwordWord >> password >> codeWord;
        ASSERT_EQ(passwordWord, "password") << *line;
        std::string body = R"({"email":")" + email + R"(","password":")" + password + "\"";
        if (codeWord == "code") {
            words >> code;
            body += R"(,"otp_code":")" + code + "\"";
        }
        body += "}";
        const std::string reply = io.Run([&]() -> boost::asio::awaitable<std::string> {
            auto executor = co_await boost::asio::this_coro::executor;
            beast::tcp_stream stream(executor);
            co_await stream.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                        static_cast<unsigned short>(std::stoi(port))), use_awaitable);
            http::request<http::string_body> request{http::verb::post, "/api/app-login", 11};
            request.set(http::field::host, "127.0.0.1");
            request.set(http::field::content_type, "application/json");
            request.body() = body;
            request.prepare_payload();
            co_await http::async_write(stream, request, use_awaitable);
            beast::flat_buffer buffer;
            http::response<http::string_body> response;
            co_await http::async_read(stream, buffer, response, use_awaitable);
            co_return response.body();
        }());
        EXPECT_NE(reply.find(R"("api_key":"tk_)"), std::string::npos) << *line << " -> " << reply;
        signedIn.push_back(email);
    }
    for (const char* email : {"user@example.com", "twofactor@example.com"})
        EXPECT_NE(std::find(signedIn.begin(), signedIn.end(), email), signedIn.end()) << email << " is not printed";

    // A second server on the same port.
    ChildProcess second(TALLOWICK_DEVSERVER_PATH, {"--host", "127.0.0.1", "--port", port}, folder / "second.log");
    EXPECT_FALSE(second.ReadLine(15s).has_value());
    second.Stop();
    std::ifstream in(folder / "second.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "tallowick-devserver: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");

    // The first server's log lines carry its process id, an instance id and its version.
    first.Stop();
    std::ifstream log(folder / "first.log");
    std::string logText((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    const std::string properties = "[pid:" + std::to_string(first.Pid()) + " inst:";
    EXPECT_NE(logText.find(properties), std::string::npos) << logText;
    EXPECT_EQ(logText.find("inst: ver:]"), std::string::npos) << logText;
}

} // namespace
} // namespace Merrowgate::Testing
