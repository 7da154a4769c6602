/*
 * Runs WebSocketSignaling clients against a development server and checks how they treat room
 * codes, incoming messages and closed connections. The URL tests need no server: they cover how
 * the address is built and how a bad code or address is refused. The fixture tests connect a
 * client, read its Pending members with a time limit, and then compare captured log warnings or
 * recorded disconnects. Server faults are chosen by the URL path, so two clients in one test can
 * be treated differently. Where a test counts something, it first waits for a later message or
 * disposes the client, so that nothing countable is still on its way.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Connection/WebSocketSignaling.h"
#include "Foundation/Errors.h"
#include "Connection/CoordinationJsonContext.h"
#include "support/DevServerFixture.h"
#include "support/IoThread.h"
#include "support/TestLogSink.h"

using namespace Merrowgate;
using namespace Merrowgate::Connection;
using namespace Merrowgate::Testing;
using namespace std::chrono_literals;

namespace {

// Tests count the warnings with this text, so the wording here has to follow the one the client
// logs.
constexpr const char* ParseWarning = "[Signaling] Failed to parse signaling message payload.";

// Records OnDisconnected calls.
class DisconnectRecorder {
public:
    // The handler captures `this` and is not removed, so the recorder has to live until the client
    // stops raising the event. Tests create it before Connect, so that a very early close is
    // recorded too, and dispose the client before reading the final list.
    explicit DisconnectRecorder(WebSocketSignaling& signaling) {
        signaling.OnDisconnected.Add([this](const std::string& status, const std::string& reason) {
            // The event may come on another thread than the one blocked in WaitFor, so the list is
            // changed under the mutex.
            std::lock_guard lock(mutex_);
            calls_.emplace_back(status, reason);
            changed_.notify_all();
        });
    }
    // True as soon as at least `count` calls are there, false when the limit passes. It does not
    // notice extra calls; for "exactly once" the tests compare the whole of Calls() after
    // disposing.
    bool WaitFor(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
    }
    // Returns a copy made under the lock, so the caller can compare it while the handler is still
    // free to add entries.
    std::vector<std::pair<std::string, std::string>> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> calls_;
};

} // namespace

struct UrlBuildCase {
    const char* Name;
    Connection::Role SignalingRole;
    const char* Code;
    const char* Expected; // nullptr: refused
};

TEST(WebSocketSignalingUrlTests, BuildsTheRoomUrlAndRefusesUnsafeCodes) {
    const std::string base = "wss://rooms.example.test";
    // Pasted into the query as they are, the refused codes would change its meaning:
    // `1&role=server` would add a second role, `#` would start a fragment and `%41` would be read
    // as `A`. TooLong has 17 characters. The first host case shows that a code given with the
    // server role is left out, not rejected.
    std::vector<UrlBuildCase> cases{
        {"HostIgnoresCode", Role::Server, "123456", "wss://rooms.example.test/ws/rooms?role=server"},
        {"HostWithoutCode", Role::Server, "", "wss://rooms.example.test/ws/rooms?role=server"},
        {"Join", Role::Client, "123456", "wss://rooms.example.test/ws/rooms?role=client&room_id=123456"},
        {"JoinLetters", Role::Client, "AB12CD", "wss://rooms.example.test/ws/rooms?role=client&room_id=AB12CD"},
        {"Blank", Role::Client, "   ", nullptr},
        {"Ampersand", Role::Client, "1&role=server", nullptr},
        {"Hash", Role::Client, "12#34", nullptr},
        {"Space", Role::Client, "12 34", nullptr},
        {"Percent", Role::Client, "%41", nullptr},
        {"TooLong", Role::Client, "12345678901234567", nullptr},
        {"NonAscii", Role::Client, "12\xC3\x9C", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // BuildUrl reports a bad code by throwing, while ConnectAsync, tested below, returns the
        // refusal as a pair.
        if (c.Expected) EXPECT_EQ(WebSocketSignaling::BuildUrl(base, c.SignalingRole, c.Code), c.Expected);
        else EXPECT_THROW(WebSocketSignaling::BuildUrl(base, c.SignalingRole, c.Code), ArgumentException);
    }
}

TEST(WebSocketSignalingUrlTests, BlankOrUnsafeCodeFailsWithoutConnecting) {
    IoThread io;
    for (const char* code : {"", "  ", "1&role=server"}) {
        SCOPED_TRACE(code);
        // Nothing listens on port 1: a connection attempt would fail with another message.
        auto signaling = WebSocketSignaling::Create(io.Executor(), "ws://127.0.0.1:1");
        auto [ok, error] = io.Run(signaling->ConnectAsync(Role::Client, code));
        EXPECT_FALSE(ok);
        // Only the two blank codes have a fixed text to compare. The code with `&` must fail as
        // well, but its message is left open.
        if (std::string(code).find('&') == std::string::npos) {
            EXPECT_EQ(error, "You must provide a room code.");
        }
        // The state is still None, so the refusal came before the socket was used.
        EXPECT_EQ(signaling->Socket().State(), Net::WebSocketState::None);
    }
}

TEST(WebSocketSignalingUrlTests, InvalidServerUrlFailsTheCall) {
    IoThread io;
    auto signaling = WebSocketSignaling::Create(io.Executor(), "not a url");
    // Unlike a bad room code, a malformed server address leaves ConnectAsync as an exception, so
    // callers have to be ready for both a false result and a throw.
    EXPECT_THROW(io.Run(signaling->ConnectAsync(Role::Server, "")), FormatException);
}

TEST(WebSocketSignalingUrlTests, PlainWsOutsideLoopbackIsRefused) {
    IoThread io;
    // The address belongs to a block reserved for documentation. Looking for "loopback" in the
    // error below tells a refusal of the address from a connection that was tried and failed.
    auto signaling = WebSocketSignaling::Create(io.Executor(), "ws://192.0.2.1:8787");
    auto [ok, error] = io.Run(signaling->ConnectAsync(Role::Server, ""));
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("loopback"), std::string::npos);
}

class WebSocketSignalingTests : public DevServerFixture {
protected:
    // Only creates the client, for either role; Connect decides which one it plays. With
    // "duplicate" the base address gets "/faults/duplicate" appended, with an empty string it
    // stays as it is.
    std::shared_ptr<WebSocketSignaling> Host(const std::string& faults = "") {
        auto base = Server().WebSocketBase() + (faults.empty() ? "" : "/faults/" + faults);
        auto signaling = WebSocketSignaling::Create(io.Executor(), base);
        return signaling;
    }
    // Success means the connection was opened, not that the room exists: an unknown room is
    // reported later, as a close. A failed ASSERT leaves only this helper, so the calling test
    // goes on with the failure recorded.
    void Connect(WebSocketSignaling& signaling, Role role, const std::string& code = "") {
        auto [ok, error] = io.Run(signaling.ConnectAsync(role, code));
        ASSERT_TRUE(ok) << error;
    }
    IoThread io;
};

struct IncomingCase {
    const char* Name;
    const char* Faults;
    // The exact number expected, so a message that should be ignored silently fails the test if it
    // starts to warn.
    std::size_t ParseWarnings;
};

TEST_F(WebSocketSignalingTests, RoomInfoArrivesWholeWhateverTheServerSends) {
    std::vector<IncomingCase> cases{
        {"Plain", "", 0},
        {"Repeated", "duplicate", 1},          // a second room_info is an error; the first stays
        {"LowerCaseNames", "lowercase", 0},
        {"NullDocuments", "nulldata", 2},      // "null" and Data "null" ignored; Data null is a parse error (twice)
        {"UnknownTypeAndBlank", "unknown", 0},
        {"Malformed", "malformed", 2},
        {"BinaryFrame", "binary", 0},
        {"Over4096Bytes", "big", 0},
        {"Fragmented", "fragmented", 0},
        {"OversizeDropped", "huge", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new capture for each case keeps the warnings of earlier cases out of the count.
        ScopedLogCapture log;
        auto host = Host(c.Faults);
        Connect(*host, Role::Server);
        auto info = io.Run(host->PendingRoomInfo.WaitAsync(5s));
        ASSERT_TRUE(info.id.has_value());
        EXPECT_EQ(info.id->size(), 6u);
        EXPECT_EQ(info.ex, 300);
        // The relay answer comes after everything sent with room_info (a duplicate included) and is shaped by the
        // same faults: once it is here, every earlier message has been handled.
        io.Run(host->RequestRelayAsync());
        EXPECT_TRUE(io.Run(host->PendingRelayInfo.WaitAsync(5s)).relay_available.has_value());
        // With `duplicate`, the second room_info gives one warning and the repeated relay_info
        // gives none, so 1 is expected.
        EXPECT_EQ(log->Count(Log::Level::Warning, ParseWarning), c.ParseWarnings);
        io.Run(host->DisposeAsync());
    }
}

TEST_F(WebSocketSignalingTests, ForwardedMessagesCompleteOnceAndRepeatsFollowTheirRules) {
    ScopedLogCapture log;
    auto host = Host();
    Connect(*host, Role::Server);
    // The joiner needs this code, so the host has to be connected and have its room before the
    // joiner can start.
    auto code = *io.Run(host->PendingRoomInfo.WaitAsync(5s)).id;
    // Only the joiner asks for duplicates. The host receives each message once, so its one warning
    // can come only from the second offer sent on purpose.
    auto joiner = Host("duplicate");
    Connect(*joiner, Role::Client, code);

    io.Run(joiner->SendAsync("first-offer", "offer"));
    io.Run(joiner->SendAsync("second-offer", "offer"));
    // PendingOffer keeps the first value; the later offer is dropped with a warning instead of
    // replacing it.
    EXPECT_EQ(io.Run(host->PendingOffer.WaitAsync(5s)), "first-offer");

    // The joiner's connection duplicates everything it receives.
    io.Run(host->SendAsync("the-answer", "answer"));
    EXPECT_EQ(io.Run(joiner->PendingAnswer.WaitAsync(5s)), "the-answer");
    // With duplication the joiner gets swap-1 twice and swap-2 twice. The first completes
    // PendingSwapRoles and the other three must pass without a warning.
    io.Run(host->SendAsync("swap-1", "swap_roles"));
    io.Run(host->SendAsync("swap-2", "swap_roles"));
    EXPECT_EQ(io.Run(joiner->PendingSwapRoles.WaitAsync(5s)), "swap-1");

    // Only the joiner asks, yet the host's PendingRelayInfo has to complete too: one request
    // informs both sides.
    io.Run(joiner->RequestRelayAsync());
    auto hostRelay = io.Run(host->PendingRelayInfo.WaitAsync(5s));
    auto joinerRelay = io.Run(joiner->PendingRelayInfo.WaitAsync(5s));
    // Both sides hear about the same relay session (or both that there is none).
    ASSERT_TRUE(hostRelay.relay_available.has_value());
    EXPECT_EQ(hostRelay.relay_available, joinerRelay.relay_available);
    EXPECT_EQ(hostRelay.session_id, joinerRelay.session_id);

    // Both sides have their relay_info by now. It follows the second offer at the host and the
    // repeated answer at the joiner, so the messages that may warn were handled before the count.
    io.Run(joiner->DisposeAsync());
    io.Run(host->DisposeAsync());
    // Host: the second offer. Joiner: the duplicated answer. swap_roles and relay_info repeats are silent.
    EXPECT_EQ(log->Count(Log::Level::Warning, ParseWarning), 2u);
}

TEST_F(WebSocketSignalingTests, RelayTokenNeverReachesTheLog) {
    ScopedLogCapture log;
    auto host = Host("relaytoken");
    Connect(*host, Role::Server);
    io.Run(host->PendingRoomInfo.WaitAsync(5s));
    io.Run(host->RequestRelayAsync());
    auto relay = io.Run(host->PendingRelayInfo.WaitAsync(5s));
    // The caller has to get the real token. This also proves that the token arrived, without which
    // the search through the log would show nothing.
    EXPECT_EQ(relay.token, "ZGV2LXNlY3JldC10b2tlbg==");
    io.Run(host->DisposeAsync());
    bool sawMaskedLine = false;
    for (const auto& e : log->Events()) {
        // The search text leaves off the closing `==`, so a line holding the token without these
        // characters is found too. Events of all levels are searched.
        EXPECT_EQ(e.Message.find("ZGV2LXNlY3JldC10b2tlbg"), std::string::npos) << e.Message;
        // Guards against an empty success: the test must not pass merely because the incoming
        // relay_info was not logged at all.
        if (e.Message.starts_with("[Signaling] IN: ") && e.Message.find("relay_info") != std::string::npos) sawMaskedLine = true;
    }
    EXPECT_TRUE(sawMaskedLine);
}

struct CloseCase {
    const char* Name;
    std::string Status;
    std::string Reason;
};

TEST_F(WebSocketSignalingTests, ServerCloseIsReportedOnceWithStatusAndDescription) {
    // Unknown room.
    {
        SCOPED_TRACE("UnknownRoom");
        auto joiner = Host();
        DisconnectRecorder recorder(*joiner);
        Connect(*joiner, Role::Client, "ZZZZZZ"); // the server only hands out digits
        // Waiting before DisposeAsync makes sure that the recorded close is the server's and not
        // one started by this side.
        ASSERT_TRUE(recorder.WaitFor(1));
        io.Run(joiner->DisposeAsync());
        // Read after disposing and compared as a whole list, so a second report caused by
        // DisposeAsync would fail here.
        EXPECT_EQ(recorder.Calls(), (std::vector<std::pair<std::string, std::string>>{{"PolicyViolation", "this room does not exist"}}));
    }
    // Expired room.
    {
        SCOPED_TRACE("Expired");
        auto host = Host("expiry=1");
        DisconnectRecorder recorder(*host);
        Connect(*host, Role::Server);
        // The value 1 in place of the usual 300 shows that the fault setting reached the server.
        EXPECT_EQ(io.Run(host->PendingRoomInfo.WaitAsync(5s)).ex, 1);
        ASSERT_TRUE(recorder.WaitFor(1));
        io.Run(host->DisposeAsync());
        EXPECT_EQ(recorder.Calls(), (std::vector<std::pair<std::string, std::string>>{{"NormalClosure", "room expired"}}));
    }
    // The host leaves: the joiner's room closes.
    {
        SCOPED_TRACE("HostLeft");
        auto host = Host();
        Connect(*host, Role::Server);
        auto code = *io.Run(host->PendingRoomInfo.WaitAsync(5s)).id;
        auto joiner = Host();
        DisconnectRecorder recorder(*joiner);
        Connect(*joiner, Role::Client, code);
        // Disposing the host is the trigger here: the joiner does nothing itself and has to learn
        // of it through its own connection.
        io.Run(host->DisposeAsync());
        ASSERT_TRUE(recorder.WaitFor(1));
        io.Run(joiner->DisposeAsync());
        EXPECT_EQ(recorder.Calls(), (std::vector<std::pair<std::string, std::string>>{{"NormalClosure", "host left the room"}}));
    }
    // Closed before room_info.
    {
        SCOPED_TRACE("CloseBeforeRoomInfo");
        auto host = Host("closefirst");
        DisconnectRecorder recorder(*host);
        Connect(*host, Role::Server);
        ASSERT_TRUE(recorder.WaitFor(1));
        io.Run(host->DisposeAsync());
        EXPECT_EQ(recorder.Calls(), (std::vector<std::pair<std::string, std::string>>{{"InternalServerError", "server closed the room"}}));
        // A close does not complete PendingRoomInfo. Callers learn of it from OnDisconnected, or
        // their wait runs into its limit.
        EXPECT_FALSE(host->PendingRoomInfo.IsCompleted());
    }
}

TEST_F(WebSocketSignalingTests, LocalCloseDuringReceiveIsReportedOnceWithoutStatus) {
    auto host = Host();
    DisconnectRecorder recorder(*host);
    Connect(*host, Role::Server);
    // Once room_info is here the client is known to be receiving, so CloseAsync meets a running
    // receive.
    io.Run(host->PendingRoomInfo.WaitAsync(5s));
    io.Run(host->CloseAsync());
    ASSERT_TRUE(recorder.WaitFor(1));
    // Closing again and then disposing must both be harmless to the count: the list below still
    // has one entry.
    io.Run(host->CloseAsync());
    io.Run(host->DisposeAsync());
    EXPECT_EQ(recorder.Calls(), (std::vector<std::pair<std::string, std::string>>{{"", ""}}));

    try {
        // After a close, sending fails with the same exception and text as on a client that was
        // never connected.
        io.Run(host->SendAsync("x", "offer"));
        FAIL() << "sent after close";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "WebSocket not connected");
    }
    EXPECT_THROW(io.Run(host->RequestRelayAsync()), InvalidOperationException);
    // A client serves for one connection only. Even when closed it refuses to connect again, so
    // reconnecting takes a new one.
    auto [ok, error] = io.Run(host->ConnectAsync(Role::Server, ""));
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "WebSocket already connected");
}

TEST_F(WebSocketSignalingTests, SendBeforeConnectIsRefused) {
    // Host() does not connect, so the send below has no socket and must throw instead of quietly
    // dropping the message.
    auto host = Host();
    try {
        io.Run(host->SendAsync("x", "offer"));
        FAIL();
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "WebSocket not connected");
    }
}
