/*
 * Exercises URL parsing and the life of a WebSocketClient, from connecting through sending and
 * receiving to the close. Client operations are handed to an IoThread: Run waits for the result
 * and passes exceptions on to the test, while Start returns a future so that several operations
 * can overlap. The first tests need no server; those on the fixture take their address from
 * Server(), and a "/faults/" path prefix asks it for special behaviour. Each test declares its
 * IoThread before its clients, so the clients are destroyed first.
 */
#include <gtest/gtest.h>

#include <set>

#include "Foundation/Errors.h"
#include "Net/WebSocketClient.h"
#include "support/DevServerFixture.h"
#include "support/IoThread.h"
#include "support/TestLogSink.h"

using namespace Merrowgate;
using namespace Merrowgate::Net;
using namespace Merrowgate::Testing;

// Rows for invalid URLs stop after Valid, because the remaining fields are read only for URLs that
// parse.
struct UrlCase {
    const char* Name;
    const char* Url;
    bool Valid;
    bool Secure = false;
    const char* Host = "";
    std::uint16_t Port = 0;
    const char* Target = "";
};

TEST(WebSocketUrlTests, ParsesOnlyAbsoluteWsAndWssUrls) {
    std::vector<UrlCase> cases{
        {"Plain", "ws://127.0.0.1:8787/ws/rooms?role=server", true, false, "127.0.0.1", 8787, "/ws/rooms?role=server"},
        {"SecureDefaultPort", "wss://rooms.example.test/ws/rooms", true, true, "rooms.example.test", 443, "/ws/rooms"},
        {"PlainDefaultPort", "ws://localhost", true, false, "localhost", 80, "/"},
        {"UpperCaseScheme", "WSS://h.test:9443/x", true, true, "h.test", 9443, "/x"},
        {"Ipv6", "ws://[::1]:81/a", true, false, "::1", 81, "/a"},
        {"QueryOnly", "ws://h.test?x=1", true, false, "h.test", 80, "/?x=1"},
        {"Http", "http://h.test/", false},
        {"NoScheme", "h.test/ws", false},
        {"Relative", "/ws/rooms", false},
        {"EmptyHost", "ws:///x", false},
        {"UserInfo", "ws://user@h.test/", false},
        {"BadPort", "ws://h.test:99999/", false},
        {"PortZero", "ws://h.test:0/", false},
        {"Fragment", "ws://h.test/a#b", false},
        {"Space", "ws://h.test/a b", false},
        {"HostWithSpace", "ws://h test/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Valid) {
            EXPECT_THROW(ParseWebSocketUrl(c.Url), FormatException);
            continue;
        }
        auto url = ParseWebSocketUrl(c.Url);
        EXPECT_EQ(url.Secure, c.Secure);
        EXPECT_EQ(url.Host, c.Host);
        EXPECT_EQ(url.Port, c.Port);
        EXPECT_EQ(url.Target, c.Target);
    }
}

TEST(WebSocketClientTests, RefusesPlainWsToAddressesOutsideLoopback) {
    IoThread io;
    WebSocketClient client(io.Executor());
    // Refused after name resolution and before any packet is sent.
    try {
        io.Run(client.ConnectAsync("ws://192.0.2.1:8787/ws/rooms", {}));
        FAIL() << "connected";
    } catch (const WebSocketException& e) {
        // The exact code matters: a timeout or an unreachable network would also throw, but would
        // not show that the address was refused by rule.
        EXPECT_EQ(e.Error(), WebSocketError::NotAllowed);
    }
    EXPECT_EQ(client.State(), WebSocketState::Closed);
}

TEST(WebSocketClientTests, ConnectsOnlyOnce) {
    IoThread io;
    WebSocketClient client(io.Executor());
    // Even a failed attempt uses the client up. The second call must report InvalidState instead
    // of trying the network again.
    EXPECT_THROW(io.Run(client.ConnectAsync("ws://127.0.0.1:1/ws/rooms", {})), WebSocketException);
    try {
        io.Run(client.ConnectAsync("ws://127.0.0.1:1/ws/rooms", {}));
        FAIL();
    } catch (const WebSocketException& e) {
        EXPECT_EQ(e.Error(), WebSocketError::InvalidState);
    }
}

class WebSocketClientServerTests : public DevServerFixture {};

TEST_F(WebSocketClientServerTests, DropsOnlyTheOversizeMessage) {
    // Capturing starts before the connection exists, so the warning cannot be logged unseen.
    ScopedLogCapture log;
    IoThread io;
    WebSocketClient client(io.Executor());
    io.Run(client.ConnectAsync(Server().WebSocketBase() + "/faults/huge/ws/rooms?role=server", {}));
    // The server sends 70,000 bytes first, then room_info.
    auto message = io.Run(client.ReceiveAsync({}));
    EXPECT_EQ(message.MessageType, WebSocketMessageType::Text);
    // The first message handed to the caller is already room_info: the oversize one is skipped
    // inside ReceiveAsync and neither surfaces nor ends the connection.
    EXPECT_NE(message.Data.find("room_info"), std::string::npos);
    EXPECT_TRUE(log->Contains(Log::Level::Warning, "[WebSocket] Dropped an incoming message of 70002 bytes"));
    io.Run(client.CloseAsync(1000, "", {}));
    EXPECT_EQ(client.State(), WebSocketState::Closed);
}

TEST_F(WebSocketClientServerTests, SendAfterCloseIsRefused) {
    IoThread io;
    WebSocketClient client(io.Executor());
    io.Run(client.ConnectAsync(Server().WebSocketBase() + "/ws/rooms?role=server", {}));
    io.Run(client.CloseAsync(1000, "", {}));
    try {
        // Sending on a closed client throws InvalidOperationException, not the WebSocketException
        // that a failed connect gives.
        io.Run(client.SendTextAsync("x", {}));
        FAIL();
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "WebSocket not connected");
    }
}

TEST_F(WebSocketClientServerTests, ConcurrentSendsAndACloseAreSerialised) {
    IoThread io(4);
    WebSocketClient host(io.Executor());
    io.Run(host.ConnectAsync(Server().WebSocketBase() + "/ws/rooms?role=server", {}));
    auto roomInfo = io.Run(host.ReceiveAsync({})).Data;
    auto idAt = roomInfo.find("id");
    // Must stop here when "id" is missing: searching from npos finds no digit, and substr would
    // then throw.
    ASSERT_NE(idAt, std::string::npos);
    // room_info's Data is escaped JSON; the code is the only run of six digits in it.
    auto digits = roomInfo.find_first_of("0123456789", idAt);
    auto code = roomInfo.substr(digits, 6);

    WebSocketClient joiner(io.Executor());
    io.Run(joiner.ConnectAsync(Server().WebSocketBase() + "/ws/rooms?role=client&room_id=" + code, {}));
    // Each message carries its index followed by 3,000 'x' characters, so the receiver can tell
    // the messages apart by the number alone.
    constexpr int Count = 40;
    std::vector<std::future<void>> sends;
    for (int i = 0; i < Count; ++i)
        sends.push_back(io.Start(joiner.SendTextAsync(R"({"Type":"offer","Data":")" + std::to_string(i) + std::string(3000, 'x') + "\"}", {})));
    for (auto& s : sends) {
        // Waiting with a limit turns a stuck send into a failure after ten seconds; a bare get()
        // would block forever.
        ASSERT_EQ(s.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        s.get();
    }
    std::set<std::string> received;
    for (int i = 0; i < Count; ++i) {
        auto message = io.Run(host.ReceiveAsync({}));
        ASSERT_EQ(message.MessageType, WebSocketMessageType::Text);
        // Skips the eight characters of "Data":" and reads up to the first 'x', so a payload of
        // "17xxx..." gives "17".
        auto start = message.Data.find("\"Data\":\"") + 8;
        received.insert(message.Data.substr(start, message.Data.find('x', start) - start));
    }
    // Arrival order is not checked. A repeated index would collapse in the set and leave fewer
    // than 40 entries.
    EXPECT_EQ(received.size(), static_cast<std::size_t>(Count));

    // A close racing with sends never overlaps a write: each send either goes out or is refused.
    std::vector<std::future<void>> late;
    // These futures are not awaited before CloseAsync starts, which is what creates the race.
    for (int i = 0; i < 5; ++i) late.push_back(io.Start(joiner.SendTextAsync(R"({"Type":"offer","Data":"late"})", {})));
    io.Run(joiner.CloseAsync(1000, "", {}));
    for (auto& s : late) {
        ASSERT_EQ(s.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Either outcome is accepted for each send, but a refusal must be this exception with this
        // text; any other type escapes and fails the test.
        try {
            s.get();
        } catch (const InvalidOperationException& e) {
            EXPECT_STREQ(e.what(), "WebSocket not connected");
        }
    }
    EXPECT_EQ(joiner.State(), WebSocketState::Closed);
    io.Run(host.CloseAsync(1000, "", {}));
}

TEST_F(WebSocketClientServerTests, KeepAlivePingsHoldAnIdleConnectionOpen) {
    IoThread io;
    WebSocketOptions options;
    // Five intervals of 400 ms fit into the two seconds before the room expires, so several pings
    // must be answered on the way.
    options.KeepAliveInterval = std::chrono::milliseconds(400);
    WebSocketClient client(io.Executor(), options);
    // The room expires after two seconds of silence; without answered pings the client would drop the connection
    // after 400 ms and never see the server's close.
    io.Run(client.ConnectAsync(Server().WebSocketBase() + "/faults/expiry=2/ws/rooms?role=server", {}));
    EXPECT_EQ(io.Run(client.ReceiveAsync({})).MessageType, WebSocketMessageType::Text);
    // Stays pending through the idle time. The server's close arrives as a message of type Close
    // with its status and description, not as an exception.
    auto close = io.Run(client.ReceiveAsync({}));
    EXPECT_EQ(close.MessageType, WebSocketMessageType::Close);
    EXPECT_EQ(close.CloseStatus, std::optional<std::uint16_t>(1000));
    EXPECT_EQ(close.CloseDescription, "room expired");
    EXPECT_EQ(CloseStatusText(*close.CloseStatus), "NormalClosure");
}
