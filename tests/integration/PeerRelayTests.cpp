// Both sides through the development relay on loopback: the latch, the relayed QUIC connection, the pin, and
// the failure reasons that the main window logic reads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "Connection/Client.h"
#include "Connection/Server.h"
#include "Foundation/Errors.h"
#include "Quic/SessionCertificate.h"
#include "support/DevServerFixture.h"
#include "support/IoThread.h"
#include "support/PeerPair.h"
#include "support/PeerShutdown.h"
#include "support/RelaySession.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Connection {
namespace {

using namespace std::chrono_literals;
using Testing::IoThread;
using Testing::RelaySessionPair;
using Testing::ScopedLogCapture;

// Runs a Server and a Client in one process against a development relay and checks that they end
// either connected or with a readable failure reason. One relay process and two self-signed
// certificates serve the whole suite, while each test asks for its own relay session.
// StartBothSides launches both sides at once, Result waits for the connection, and the tests then
// read state, failure reason and captured log lines. TearDown stops the peers found in peers_, so
// a test that starts one has to register it there.
class PeerRelayTests : public testing::Test {
public:
    static void SetUpTestSuite() {
        server_ = std::make_unique<Testing::DevServerProcess>(std::vector<std::string>{"--relay-latch-wait-ms", "3000"});
        listening_ = Quic::SessionCertificate::CreateSelfSignedCertificate();
        dialing_ = Quic::SessionCertificate::CreateSelfSignedCertificate();
    }
    static void TearDownTestSuite() { server_.reset(); }

protected:
    RelaySessionPair NewSession() { return Testing::NewRelaySession(io_, *server_); }

    // Tests unpack this by position into server, client, listening and dialing, so the order of
    // the fields is part of its use.
    struct RelayAttempt {
        std::shared_ptr<Server> Listener;
        std::shared_ptr<Client> Dialer;
        std::future<void> Listening;
        std::future<void> Dialing;
    };
    // Both sides start through one new latch session; the listening side expects the dialing side's certificate
    // and the dialing side expects `dialerExpects`.
    RelayAttempt StartBothSides(const std::string& dialerExpects) {
        auto [a, b] = NewSession();
        RelayAttempt attempt;
        attempt.Listener = std::make_shared<Server>(io_.Executor(), listening_, Transfer::QuicPeerOptions{}, Settings());
        attempt.Dialer = std::make_shared<Client>(io_.Executor(), dialing_, Transfer::QuicPeerOptions{}, Settings());
        // Registered before anything starts, so TearDown stops both peers even when an ASSERT ends
        // the test early.
        peers_ = {attempt.Listener, attempt.Dialer};
        attempt.Listening =
            io_.Start(attempt.Listener->StartRelayAsync(b.Host, b.Port, b.UrlBase, b.SessionId, b.Token, 0, dialing_->Thumbprint()));
        // The client takes the expected thumbprint before the trailing 0, the server takes it
        // after. Side a dials and side b listens.
        attempt.Dialing = io_.Start(attempt.Dialer->StartRelayAsync(a.Host, a.Port, a.UrlBase, a.SessionId, a.Token, dialerExpects, 0));
        return attempt;
    }
    // The accept window and the connect limit are generous: tests that connect never wait them out, and a loaded
    // machine must not trip them. Only the test of the window itself passes a short one.
    static ServerSettings Settings(std::chrono::milliseconds window = 15s) {
        ServerSettings settings;
        settings.IdleTimeout = 10s;
        settings.RelayAcceptTimeout = window;
        settings.RelayConnectTimeout = window;
        return settings;
    }
    // The 30 s limit is twice the 15 s window from Settings, which leaves a peer time to run into
    // its own timeout before this wait gives up.
    bool Result(Transfer::QuicPeer& peer, std::chrono::milliseconds limit = 30s) {
        return Testing::WaitConnected(io_, peer, limit);
    }
    // Runs while io_ still exists. Since peers_ is declared after io_, the peers are also released
    // first.
    void TearDown() override {
        for (auto& peer : peers_) Testing::StopAndDispose(io_, *peer);
    }

    static inline std::unique_ptr<Testing::DevServerProcess> server_;
    static inline std::shared_ptr<const Quic::SessionCertificate> listening_;
    static inline std::shared_ptr<const Quic::SessionCertificate> dialing_;
    IoThread io_{4};
    std::vector<std::shared_ptr<Transfer::QuicPeer>> peers_;
};

TEST_F(PeerRelayTests, BothSidesConnectThroughTheRelay) {
    ScopedLogCapture log;
    auto [server, client, listening, dialing] = StartBothSides(listening_->Thumbprint());
    ASSERT_TRUE(Result(*client));
    ASSERT_TRUE(Result(*server));
    // get() rethrows what a start threw, so an exception behind a connected state still fails the
    // test.
    listening.get();
    dialing.get();
    EXPECT_EQ(client->State(), Transfer::PeerState::Idle);
    EXPECT_EQ(server->State(), Transfer::PeerState::Idle);
    EXPECT_FALSE(client->RelayFailureReason());
    EXPECT_FALSE(server->RelayFailureReason());
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Server] Relay connection fully established"));
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Client] Connected successfully via relay"));
}

TEST_F(PeerRelayTests, WrongThumbprintThroughTheRelayGivesNoConnectionAndAReason) {
    ScopedLogCapture log;
    // The dialing side expects another certificate than the one the listening side presents.
    auto [server, client, listening, dialing] = StartBothSides(dialing_->Thumbprint());
    EXPECT_FALSE(Result(*client));
    EXPECT_FALSE(Result(*server));
    // Neither start may throw here: a failed connection is reported through RelayFailureReason,
    // not through the future.
    dialing.get();
    listening.get();
    EXPECT_TRUE(log->Contains(Log::Level::Warning, "[Peer] Relay certificate mismatch! Actual: " + listening_->Thumbprint()));
    ASSERT_TRUE(client->RelayFailureReason());
    // rfind with position 0 is a prefix test, which leaves the text after the exception type open.
    EXPECT_EQ(client->RelayFailureReason()->rfind("exception: QuicException: ", 0), 0u) << *client->RelayFailureReason();
    ASSERT_TRUE(server->RelayFailureReason());
}

// Runs only the dialing side, with one wrong value per case: a token the relay refuses, or a host
// that is a name instead of an address. The start returns normally in both cases, and the reason
// carries the exception's type and message.
TEST_F(PeerRelayTests, RefusedLatchAndBadRelayValuesBecomeExceptionReasons) {
    struct Case {
        const char* Name;
        std::string Host;
        std::string Token;
        std::string Expected;
    };
    auto [a, b] = NewSession();
    const Case cases[] = {
        {"LatchForbiddenForBothRoles", a.Host, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
         "exception: RelayLatchException: Relay latch sync failed with status 403"},
        {"RelayHostIsAName", "relay.invalid", a.Token, "exception: ArgumentException: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto client = std::make_shared<Client>(io_.Executor(), dialing_, Transfer::QuicPeerOptions{}, Settings());
        peers_.push_back(client);
        io_.Run(client->StartRelayAsync(c.Host, a.Port, a.UrlBase, a.SessionId, c.Token, listening_->Thumbprint(), 0));
        EXPECT_FALSE(Result(*client));
        ASSERT_TRUE(client->RelayFailureReason());
        EXPECT_EQ(client->RelayFailureReason()->rfind(c.Expected, 0), 0u) << *client->RelayFailureReason();
    }
}

// With no client, the server's own accept window has to end the wait. Its 4 s exceed the 3000 ms
// latch wait given to the relay and stay well under the 30 s that Run allows.
TEST_F(PeerRelayTests, ListeningSideWithoutADialerTimesOut) {
    auto [a, b] = NewSession();
    auto server = std::make_shared<Server>(io_.Executor(), listening_, Transfer::QuicPeerOptions{}, Settings(4s));
    peers_ = {server};
    ScopedLogCapture log;
    io_.Run(server->StartRelayAsync(b.Host, b.Port, b.UrlBase, b.SessionId, b.Token, 0, dialing_->Thumbprint()), 30s);
    EXPECT_FALSE(Result(*server));
    EXPECT_EQ(server->RelayFailureReason(), "timeout");
    EXPECT_TRUE(log->Contains(Log::Level::Warning, "[Server] Relay connection timed out or was cancelled"));
    // Expected before TearDown runs, so the server has to stop itself after the timeout.
    EXPECT_TRUE(log->Contains(Log::Level::Information, "Server stopped."));
}

} // namespace
} // namespace Merrowgate::Connection
