// The relay latch against the development server's latch service and UDP forwarder.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"
#include "Transfer/QuicPeer.h"
#include "Transfer/RelayLatch.h"
#include "support/DevServerFixture.h"
#include "support/IoThread.h"
#include "support/RelaySession.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Transfer {
namespace {

using namespace std::chrono_literals;
using Testing::DevServerProcess;
using Testing::IoThread;
using Testing::RelaySessionPair;
using Testing::RelaySide;
using Testing::ScopedLogCapture;

// Drives the latch coordination of QuicPeer on its own, without a QUIC connection: an HTTP sync
// request that is held while UDP datagrams are punched to the relay, then a ready request once
// punching has ended. One development server serves the suite, and each test gets a fresh session
// from it. RunLatch supplies the session values, and a path prefix on the URL base makes the
// server hold or fail a request. Results are read from the thrown exception, the captured log and
// whether the local port is free again. The last test checks token decoding and role swapping
// without any server.
class RelayLatchTests : public testing::Test {
public:
    // The fault switches are needed for the /faults/ prefixes that some tests add to the URL base.
    // The 1500 ms latch wait bounds a sync that sees no punch.
    static void SetUpTestSuite() {
        server_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--relay-latch-wait-ms", "1500", "--enable-fault-switches"});
    }
    static void TearDownTestSuite() { server_.reset(); }

protected:
    RelaySessionPair NewSession() { return Testing::NewRelaySession(io_, *server_); }

    // An empty urlBase means the side's own base. Exceptions from the coordination come out of
    // io_.Run, which is what the failure tests catch.
    void RunLatch(const RelaySide& side, const std::string& role, const std::string& token, int localPort,
                  CancellationToken ct = {}, std::string urlBase = {}) {
        io_.Run(QuicPeer::RunRelayCoordinationAsync(urlBase.empty() ? side.UrlBase : urlBase, side.SessionId, role, side.Host,
                                                    side.Port, token, localPort, ct),
                15s);
    }

    // True when the port can be bound without address reuse: no socket holds it any more.
    static bool PortIsFree(int port) {
        boost::asio::io_context context;
        boost::asio::ip::udp::socket socket(context);
        boost::system::error_code ec;
        socket.open(boost::asio::ip::udp::v4(), ec);
        // Checking ec after bind is enough: when open failed, bind on the unopened socket fails
        // too and sets ec again.
        socket.bind({boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, ec);
        return !ec;
    }

    // Binding to port 0 lets the system pick an unused port. The socket closes on return, so the
    // latch can bind the number itself.
    static int FreePort() {
        boost::asio::io_context context;
        boost::asio::ip::udp::socket socket(context, {boost::asio::ip::udp::v4(), 0});
        return socket.local_endpoint().port();
    }

    static inline std::unique_ptr<DevServerProcess> server_;
    IoThread io_;
};

// Passing a known local port lets the test find it in the log and afterwards prove that the punch
// socket was closed.
TEST_F(RelayLatchTests, AcceptedSessionSyncsAndReadiesAndClosesThePunchSocket) {
    ScopedLogCapture log;
    auto session = NewSession();
    int port = FreePort();
    RunLatch(session.A, "a", session.A.Token, port);
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Relay] Starting HTTP latch coordination. UrlBase=" + session.A.UrlBase));
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Relay] Starting UDP punch loop to 127.0.0.1:" + std::to_string(session.A.Port) +
                                                           " from local port " + std::to_string(port)));
    EXPECT_EQ(log->Count(Log::Level::Information, "[Relay] Latch sync completed successfully."), 1u);
    EXPECT_EQ(log->Count(Log::Level::Information, "[Relay] Latch ready completed successfully."), 1u);
    EXPECT_TRUE(PortIsFree(port));
    EXPECT_FALSE(log->Contains(Log::Level::Warning, "Retrying"));
}

TEST_F(RelayLatchTests, TrailingSlashesOfTheBaseAreDropped) {
    ScopedLogCapture log;
    auto session = NewSession();
    RunLatch(session.B, "b", session.B.Token, 0, {}, session.B.UrlBase + "///");
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Relay] Latch ready completed successfully."));
}

// Each row describes one way the latch ends in a RelayLatchException, with the status and the
// exact message it must carry.
struct FailureCase {
    const char* Name;
    bool UnknownToken;   // a well-formed token the relay does not know
    const char* Faults;  // path prefix of the latch base
    int Status;
    const char* Message;
    // Expected number of punch loops, one for each pass through the latch. A 403 on sync brings a
    // second pass with the other role, so 2; a 500 on ready is not retried, so 1.
    std::size_t Attempts;
};

TEST_F(RelayLatchTests, RefusedRolesAndFailedReadyEndWithTheStatus) {
    const FailureCase cases[] = {
        {"ForbiddenForBothRoles", true, "", 403, "Relay latch sync failed with status 403", 2},
        {"ReadyAnswered500", false, "/faults/ready500", 500, "Relay latch ready failed with status 500", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ScopedLogCapture log;
        auto session = NewSession();
        std::string token = c.UnknownToken ? "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" : session.A.Token;
        try {
            RunLatch(session.A, "a", token, 0, {}, session.A.UrlBase + c.Faults);
            // Reached only when nothing was thrown; without it a latch that wrongly succeeds would
            // pass the status checks unseen.
            ADD_FAILURE() << "the latch completed";
        } catch (const RelayLatchException& e) {
            EXPECT_EQ(e.StatusCode(), c.Status);
            EXPECT_STREQ(e.what(), c.Message);
        }
        EXPECT_EQ(log->Count(Log::Level::Information, "[Relay] Starting UDP punch loop"), c.Attempts);
        if (c.Status == 500) {
            // The remote body reaches the log cut short and on one line.
            auto failures = log->Find(Log::Level::Error, "[Relay] Latch ready failed. Status=500");
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].Message.find('\n'), std::string::npos);
            // The limit covers the whole log message, its fixed text included, not just the remote
            // body.
            EXPECT_LT(failures[0].Message.size(), 600u);
        }
    }
}

TEST_F(RelayLatchTests, ForbiddenRoleIsRetriedOnceWithTheOtherRole) {
    ScopedLogCapture log;
    auto session = NewSession();
    // The token of side b presented as role a: 403, then the whole latch again as role b.
    RunLatch(session.A, "a", session.B.Token, 0);
    EXPECT_EQ(log->Count(Log::Level::Warning,
                         "[Relay] Latch auth failed with role=a (403). Retrying once with alternate role=b."),
              1u);
    EXPECT_EQ(log->Count(Log::Level::Information, "[Relay] Starting UDP punch loop"), 2u);
    // The logged path ends in the role, which shows that the refused request was the one made as
    // a.
    EXPECT_TRUE(log->Contains(Log::Level::Error, "/latch/sync/" + session.A.SessionId + "/a"));
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Relay] Latch ready completed successfully."));
}

TEST_F(RelayLatchTests, HeldSyncKeepsPunchingEveryFiftyMilliseconds) {
    ScopedLogCapture log;
    auto session = NewSession();
    int port = FreePort();
    auto started = std::chrono::steady_clock::now();
    // The server holds the sync answer for 2000 ms, and at one datagram every 50 ms that gives the
    // loop time for about 40.
    RunLatch(session.A, "a", session.A.Token, port, {}, session.A.UrlBase + "/faults/hold=2000");
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 2000ms);
    // About 40 datagrams while the sync was held (at least 20 even when a loaded machine wakes the loop late):
    // a Debug line after the 20th, none for the ones before it.
    EXPECT_EQ(log->Count(Log::Level::Debug, "[Relay] Punch loop packets sent: 20"), 1u);
    EXPECT_FALSE(log->Contains(Log::Level::Debug, "[Relay] Punch loop packets sent: 19"));
    // Punching ended before "ready" and its socket is closed. The loop sees the stop either in its wait (a Debug
    // line) or at its loop test (no line), whichever comes first on the machine.
    EXPECT_LE(log->Count(Log::Level::Debug, "[Relay] UDP punch loop cancelled."), 1u);
    bool ready = false;
    // Walks the events in logging order. Once the ready line has been seen, a later packet count
    // would mean that punching went on past it.
    for (const auto& event : log->Events()) {
        if (event.Message.find("[Relay] Latch ready completed successfully.") != std::string::npos) ready = true;
        if (ready) {
            EXPECT_EQ(event.Message.find("[Relay] Punch loop packets sent"), std::string::npos) << event.Message;
        }
    }
    // Without this check the loop above would prove nothing if the ready line were missing.
    EXPECT_TRUE(ready);
    EXPECT_TRUE(PortIsFree(port));
}

// The punch socket cannot bind because holder keeps the port for the whole test. Nothing is
// punched, so the relay answers the sync with 504, yet the caller gets the bind failure as an
// InvalidOperationException instead of a RelayLatchException with that status.
TEST_F(RelayLatchTests, RefusedBindEndsWithTheFixedPortMessageAfterSync) {
    ScopedLogCapture log;
    auto session = NewSession();
    boost::asio::io_context context;
    boost::asio::ip::udp::socket holder(context, {boost::asio::ip::udp::v4(), 0}); // no address reuse
    int port = holder.local_endpoint().port();
    try {
        RunLatch(session.A, "a", session.A.Token, port);
        ADD_FAILURE() << "the latch completed";
    } catch (const InvalidOperationException& e) {
        EXPECT_NE(std::string(e.what()).find("The fixed port " + std::to_string(port) + " is already in use"), std::string::npos);
    }
    EXPECT_TRUE(log->Contains(Log::Level::Error, "[Relay] UDP punch loop failed"));
    EXPECT_TRUE(log->Contains(Log::Level::Error, "[Relay] UDP punch loop failed while stopping"));
    // The sync request was answered (no punch arrived) before the loop's failure was reported.
    EXPECT_TRUE(log->Contains(Log::Level::Error, "[Relay] Latch sync failed. Status=504"));
}

// The cancel comes after 400 ms while the server holds the sync for 5000 ms, so it lands inside
// the pending request. The port check then shows that the punch loop has let go of its socket by
// the time the exception arrives.
TEST_F(RelayLatchTests, CancellationDuringSyncStopsPunchingAndClosesTheSocket) {
    ScopedLogCapture log;
    auto session = NewSession();
    int port = FreePort();
    CancellationSource cancel;
    cancel.CancelAfter(400ms);
    EXPECT_THROW(RunLatch(session.A, "a", session.A.Token, port, cancel.Token(), session.A.UrlBase + "/faults/hold=5000"),
                 OperationCanceledException);
    EXPECT_TRUE(PortIsFree(port));
    // This shorter text matches both the completed and the failed ready message, so it rules out
    // either outcome.
    EXPECT_FALSE(log->Contains(Log::Level::Information, "[Relay] Latch ready"));
}

// Each row starts from a valid session and spoils one value, so a refusal can be put down to that
// value.
struct RefusedInput {
    const char* Name;
    std::string UrlBase;
    std::string SessionId;
    std::string Role;
    std::string Host;
    std::string Token;
};

TEST_F(RelayLatchTests, OutsideValuesAreRefusedBeforeAnyRequest) {
    auto session = NewSession();
    const auto& a = session.A;
    const RefusedInput cases[] = {
        {"DotDotSession", a.UrlBase, "..", "a", a.Host, a.Token},
        {"SlashInSession", a.UrlBase, "x/../../admin", "a", a.Host, a.Token},
        {"QueryInSession", a.UrlBase, "x?y=1", "a", a.Host, a.Token},
        {"EncodedSession", a.UrlBase, "%2e%2e", "a", a.Host, a.Token},
        {"EmptySession", a.UrlBase, "", "a", a.Host, a.Token},
        {"OtherRole", a.UrlBase, a.SessionId, "c", a.Host, a.Token},
        {"UpperCaseRole", a.UrlBase, a.SessionId, "A", a.Host, a.Token},
        {"TokenNotBase64", a.UrlBase, a.SessionId, "a", a.Host, "abc!"},
        {"TokenWithHeaderBreak", a.UrlBase, a.SessionId, "a", a.Host, "QUFB\r\nX-Evil: 1"},
        {"TokenBadPadding", a.UrlBase, a.SessionId, "a", a.Host, "QQ=A"},
        {"EmptyToken", a.UrlBase, a.SessionId, "a", a.Host, "   "},
        {"PlainHttpToAnotherHost", "http://192.0.2.1:8080", a.SessionId, "a", a.Host, a.Token},
        {"OtherScheme", "ftp://127.0.0.1:21", a.SessionId, "a", a.Host, a.Token},
        {"HostName", a.UrlBase, a.SessionId, "a", "relay.invalid", a.Token},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ScopedLogCapture log;
        // Called directly because RunLatch takes session id and host from a RelaySide and would
        // replace an empty base.
        EXPECT_THROW(io_.Run(QuicPeer::RunRelayCoordinationAsync(c.UrlBase, c.SessionId, c.Role, c.Host, a.Port, c.Token, 0, {})),
                     ArgumentException);
        // Both the HTTP coordination and the punch loop log a line that begins this way, so its
        // absence covers the two of them.
        EXPECT_FALSE(log->Contains(Log::Level::Information, "[Relay] Starting"));
        EXPECT_TRUE(log->Contains(Log::Level::Error, "[Relay] Latch refused before any request."));
    }
}

TEST(RelayLatchValues, TokensDecodeOnlyInStrictBase64) {
    struct Case {
        const char* Text;
        bool Valid;
        std::size_t Bytes;
    };
    // Strict means that the unused low bits before the padding must be zero. Q is 16 (010000) and
    // R is 17 (010001): two characters carry 12 bits for one byte, so QQ== leaves 0000 and passes,
    // while QR== leaves 0001 and is refused. QUJ= fails the same way with 01 left over. The other
    // refused rows have wrong or misplaced padding, a space, no text at all, or characters of the
    // URL-safe alphabet.
    const Case cases[] = {{"QQ==", true, 1}, {"QUI=", true, 2}, {"QUJD", true, 3}, {"QR==", false, 0}, {"QUJ=", false, 0},
                          {"QQ=", false, 0},  {"Q===", false, 0}, {"QQ==QUJD", false, 0}, {"QU JD", false, 0}, {"", false, 0},
                          {"QUJD-_==", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        auto decoded = RelayLatch::TryDecodeToken(c.Text);
        EXPECT_EQ(decoded.has_value(), c.Valid);
        if (decoded) {
            // Checked only for accepted tokens, so the 0 in the refused rows is never compared.
            EXPECT_EQ(decoded->size(), c.Bytes);
        }
    }
    EXPECT_EQ(RelayLatch::GetAlternateRole("a"), "b");
    EXPECT_EQ(RelayLatch::GetAlternateRole("b"), "a");
    // Roles are case-sensitive, and an unknown one gives an empty result instead of an exception.
    EXPECT_FALSE(RelayLatch::GetAlternateRole("B"));
}

} // namespace
} // namespace Merrowgate::Transfer
