// The dialing side's race and the listening side's punching, stream sorting and promotion, on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Connection/Client.h"
#include "Connection/Server.h"
#include "Foundation/Errors.h"
#include "Quic/QuicClient.h"
#include "Quic/QuicConnection.h"
#include "Quic/QuicErrc.h"
#include "Quic/QuicStream.h"
#include "Quic/SessionCertificate.h"
#include "Transfer/PeerErrorCodes.h"
#include "support/IoThread.h"
#include "support/PeerPair.h"
#include "support/PeerShutdown.h"
#include "support/TempFolder.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Connection {
namespace {

using namespace std::chrono_literals;
using Testing::IoThread;
using Testing::PeerWatch;
using Testing::ScopedLogCapture;
namespace ip = boost::asio::ip;

// A UDP port held by a socket that never answers: handshakes towards it go nowhere.
class SilentPort {
public:
    // Port 0 lets the system choose a free port. The context is never run and nothing reads the
    // socket, so arriving datagrams just queue. The context is declared first because the socket
    // is constructed from it.
    SilentPort() : socket_(context_, {ip::udp::v4(), 0}) {}
    std::uint16_t Port() const { return socket_.local_endpoint().port(); }

private:
    boost::asio::io_context context_;
    ip::udp::socket socket_;
};

// The socket closes on return, so the number was free at that moment but is not reserved. Tests
// use it as a local port to dial from or as a closed port to punch at.
std::uint16_t FreeUdpPort() {
    boost::asio::io_context context;
    ip::udp::socket socket(context, {ip::udp::v6(), 0});
    return socket.local_endpoint().port();
}

// True when nothing holds the port any more (bound without address reuse, both families).
bool PortIsFreeNow(std::uint16_t port) {
    boost::asio::io_context context;
    ip::udp::socket socket(context);
    boost::system::error_code ec;
    socket.open(ip::udp::v6(), ec);
    // Without the v6-only restriction the single bind below claims the port for IPv4 as well, so a
    // holder of either family makes it fail.
    socket.set_option(ip::v6_only(false), ec);
    // This call overwrites ec, so its result decides. If the open above failed, the bind fails
    // too, and the port counts as not free.
    socket.bind({ip::address_v6::any(), port}, ec);
    return !ec;
}

// Closed QUIC connections keep their socket for their closing period; the port must come free after it.
bool PortIsFree(std::uint16_t port) {
    // The deadline is looked at only after a failed attempt, so a port that is already free
    // returns at once without a sleep.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!PortIsFreeNow(port)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

IpEndpoint Loopback(std::uint16_t port) { return IpEndpoint{IpAddress::Parse("127.0.0.1"), port}; }

// Shared base of the socket tests. It owns the I/O threads and remembers the peers made through
// its helpers, so that TearDown can stop them even when an assertion has ended the test early.
class ClientServerTests : public testing::Test {
public:
    // The certificates are static and made once for the whole suite; the null checks keep existing
    // ones if the set-up runs again. Peers recognise each other by thumbprint, so the stranger's
    // separate certificate is what makes it the wrong peer.
    static void SetUpTestSuite() {
        if (!serverCertificate_) serverCertificate_ = Quic::SessionCertificate::CreateSelfSignedCertificate();
        if (!clientCertificate_) clientCertificate_ = Quic::SessionCertificate::CreateSelfSignedCertificate();
        if (!strangerCertificate_) strangerCertificate_ = Quic::SessionCertificate::CreateSelfSignedCertificate();
    }

protected:
    // Limits that a passing test never waits out are generous, so that a loaded machine cannot trip them; only
    // the certificate grace is short by default, because some tests wait for it to pass.
    static ServerSettings FastServer(std::chrono::milliseconds invalidCertificateGrace = 600ms) {
        ServerSettings settings;
        settings.IdleTimeout = 10s;
        settings.HandshakeTimeout = 10s;
        settings.InvalidCertificateGrace = invalidCertificateGrace;
        settings.AttemptDrainTimeout = 10s;
        return settings;
    }
    // Each limit is 10 s, half of the 20 s that Connected waits by default, so a race that runs
    // out can report its own failure before the test gives up.
    static PeerConnectionSettings FastClient() {
        PeerConnectionSettings settings;
        settings.IdleTimeout = 10s;
        settings.HandshakeTimeout = 10s;
        settings.RaceTimeout = 10s;
        settings.AttemptDrainTimeout = 10s;
        return settings;
    }

    // Starts on port 0, so the system picks the port and tests must read it from ListeningPort().
    // The default thumbprint is evaluated at each call, which is why the suite's certificates have
    // to exist by then.
    std::shared_ptr<Server> StartServer(std::vector<IpAddress> ips = {}, std::vector<std::int32_t> ports = {},
                                        std::string expected = clientCertificate_->Thumbprint(),
                                        ServerSettings settings = FastServer()) {
        auto server = std::make_shared<Server>(io_.Executor(), serverCertificate_, Transfer::QuicPeerOptions{}, std::move(settings));
        // Remembered before the start, so that TearDown also cleans up a server whose start
        // throws.
        servers_.push_back(server);
        io_.Run(server->StartAsync(0, expected, std::move(ips), std::move(ports)));
        return server;
    }

    // Only builds and remembers the client. The test calls StartAsync itself, because candidates,
    // expected thumbprint and local ports are what the tests vary.
    std::shared_ptr<Client> MakeClient(std::shared_ptr<const Quic::SessionCertificate> certificate = clientCertificate_) {
        auto client = std::make_shared<Client>(io_.Executor(), std::move(certificate), Transfer::QuicPeerOptions{}, FastClient());
        clients_.push_back(client);
        return client;
    }

    bool Connected(Transfer::QuicPeer& peer, std::chrono::milliseconds limit = 20s) {
        return Testing::WaitConnected(io_, peer, limit);
    }

    // A dialing side played by hand: one connection, streams opened with the given type bytes (0: ends at once).
    asio::awaitable<std::shared_ptr<Quic::QuicConnection>> RawDialAsync(std::uint16_t serverPort, std::vector<int> types,
                                                                        std::vector<std::shared_ptr<Quic::QuicStream>>* keep) {
        // Presents the client certificate that StartServer expects by default and pins the
        // server's, so authentication succeeds and only the streams differ from a normal dial.
        auto options = Quic::QuicEndpointOptions::Dialing(clientCertificate_, serverCertificate_->Thumbprint());
        options.IdleTimeout = 10s;
        options.HandshakeTimeout = 10s;
        auto connection = co_await Quic::QuicClient::ConnectAsync(io_.Executor(), IpEndpoint::AnyV4(0),
                                                                   IpEndpoint::LoopbackV4(serverPort), options, {});
        // Each write is awaited before the next stream is opened, so the type bytes are sent in
        // the order of the list. In the cases below 1 is the control stream, 2 the file stream and
        // 3 the timeout stream.
        for (int type : types) {
            auto stream = co_await connection->OpenStreamAsync({});
            // Finishing without a write gives the listening side a stream that ends before its
            // type byte.
            if (type == 0) {
                co_await stream->FinishAsync({});
            } else {
                const std::array<std::byte, 1> header{static_cast<std::byte>(type)};
                co_await stream->WriteAsync(header, {});
            }
            // The caller's vector holds the streams after this coroutine has ended. It is a plain
            // pointer, so the vector must outlive the run.
            keep->push_back(stream);
        }
        co_return connection;
    }

    // Clients go before servers. Some tests have already stopped a peer by now, so stopping has to
    // work a second time.
    void TearDown() override {
        for (auto& client : clients_) Testing::StopAndDispose(io_, *client);
        for (auto& server : servers_) Testing::StopAndDispose(io_, *server);
    }

    static inline std::shared_ptr<const Quic::SessionCertificate> serverCertificate_;
    static inline std::shared_ptr<const Quic::SessionCertificate> clientCertificate_;
    static inline std::shared_ptr<const Quic::SessionCertificate> strangerCertificate_;
    // Declared before the peer lists, so it is destroyed after them: the peers were given its
    // executor and must be gone first.
    IoThread io_{4};
    std::vector<std::shared_ptr<Server>> servers_;
    std::vector<std::shared_ptr<Client>> clients_;
};

TEST_F(ClientServerTests, DirectConnectionOnLoopbackHandsOverAndCarriesABatch) {
    ScopedLogCapture log;
    // One punch goes to a closed port: the port-unreachable answer must not disturb the listener.
    auto server = StartServer({IpAddress::Parse("127.0.0.1")}, {FreeUdpPort()});
    auto client = MakeClient();
    PeerWatch serverWatch(server);
    PeerWatch clientWatch(client);
    // Passed as the only reserved port, so the test can look for this number in the log below and
    // prove that the dial left from it.
    auto localPort = FreeUdpPort();
    io_.Run(client->StartAsync({Loopback(server->ListeningPort())}, serverCertificate_->Thumbprint(), {localPort}));
    ASSERT_TRUE(Connected(*client));
    ASSERT_TRUE(Connected(*server));
    EXPECT_EQ(client->State(), Transfer::PeerState::Idle);
    EXPECT_EQ(server->State(), Transfer::PeerState::Idle);
    EXPECT_TRUE(serverWatch.WaitFor(
        [&] { return log->Contains(Log::Level::Information, "[Server] Connected: winner streams established, non-winners disposed."); }));
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Client] RACE WON! Connected to 127.0.0.1:" +
                                                           std::to_string(server->ListeningPort())));
    EXPECT_TRUE(log->Contains(Log::Level::Information, ":" + std::to_string(localPort)));

    // A batch from the dialing side to the listening side through the session that was handed over.
    Testing::TempFolder source;
    Testing::TempFolder target;
    {
        std::ofstream out(source.Path() / "hello.bin", std::ios::binary);
        // The pattern is reproducible and, because 31 is odd, runs through all 256 byte values
        // before it repeats. For i = 9 the product 279 is stored as the byte 23.
        for (int i = 0; i < 300'000; ++i) out.put(static_cast<char>(i * 31));
    }
    // The decision must be in place before the client sends, because nobody else in this test
    // answers the offer.
    serverWatch.AutoDecide(Transfer::OfferDecisionResult{target.Path().string(), 0, true});
    // StartSending takes no arguments: what to send is set on the client beforehand.
    client->SetSendPaths({(source.Path() / "hello.bin").string()});
    client->SetIsSending(true);
    io_.Run(client->StartSending());
    // The outcome object can still be null when the first check runs, so the condition tests the
    // pointer before it asks for completion.
    ASSERT_TRUE(clientWatch.WaitFor([&] {
        auto outcome = client->FileTransferCompleted();
        return outcome && outcome->IsCompleted();
    }));
    EXPECT_EQ(client->FileTransferCompleted()->TryGet(), Transfer::FileTransferStatus::Completed);
    // The sender's completion says nothing about when the receiving side has recorded its paths,
    // so this is a wait of its own. It is an ASSERT because the lines below read the received
    // file.
    ASSERT_TRUE(serverWatch.WaitFor([&] { return !serverWatch.ReceivedPaths().empty(); }));
    EXPECT_EQ(std::filesystem::file_size(target.Path() / "hello.bin"), 300'000u);
    // The size check above shows a short copy directly; the hash finds content that differs at
    // equal length.
    EXPECT_EQ(Testing::Sha256File((target.Path() / "hello.bin").string()), Testing::Sha256File((source.Path() / "hello.bin").string()));
}

// Candidates and local ports are paired by position. With four candidates and three ports, the
// first silent port gets ports[0], the server ports[1] and the second silent port ports[2]; the
// fourth candidate finds no port left and is skipped with a warning.
TEST_F(ClientServerTests, EachCandidateIsDialledFromItsOwnPortAndLosersReleaseTheirPorts) {
    ScopedLogCapture log;
    auto server = StartServer();
    SilentPort silentA;
    SilentPort silentB;
    auto client = MakeClient();
    std::vector<std::int32_t> ports{FreeUdpPort(), FreeUdpPort(), FreeUdpPort()};
    // The server stands in the middle, so a silent candidate before it must not hold up the race.
    // The last entry repeats silentB only to be one more than the ports.
    io_.Run(client->StartAsync({Loopback(silentA.Port()), Loopback(server->ListeningPort()), Loopback(silentB.Port()),
                                Loopback(silentB.Port())},
                               serverCertificate_->Thumbprint(), ports));
    ASSERT_TRUE(Connected(*client));
    // The dialing side is done once it has sent its streams; the listening side logs its accept on its own time.
    ASSERT_TRUE(Connected(*server));
    // Candidate 1 won from port 1; the others were dialled from their own ports.
    EXPECT_TRUE(log->Contains(Log::Level::Debug, "[Client] Racing candidate: 127.0.0.1:" + std::to_string(silentA.Port()) +
                                                     " from local port " + std::to_string(ports[0])));
    EXPECT_TRUE(log->Contains(Log::Level::Debug, "[Client] Racing candidate: 127.0.0.1:" + std::to_string(server->ListeningPort()) +
                                                     " from local port " + std::to_string(ports[1])));
    // The listening side logs the address it was reached from. One entry that ends in ports[1]
    // proves that the pairing also held on the wire.
    auto accepted = log->Find(Log::Level::Information, "[Server] Accepted candidate connection from ");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_TRUE(accepted[0].Message.ends_with(":" + std::to_string(ports[1]))) << accepted[0].Message;
    // Two candidates carry this address, but only the one beyond the last port may be skipped,
    // hence exactly one warning.
    EXPECT_EQ(log->Count(Log::Level::Warning, "[Client] Out of reserved ports, skipping remaining candidate: 127.0.0.1:" +
                                                  std::to_string(silentB.Port())),
              1u);
    // The winning connection uses ports[1] until the client stops, so the stop has to come before
    // the ports are checked.
    io_.Run(client->StopAsync());
    for (auto port : ports) EXPECT_TRUE(PortIsFree(static_cast<std::uint16_t>(port))) << port;
}

// An empty candidate list stands for a race that nobody answers: there is nothing to dial, so the
// failure comes without waiting for a handshake limit.
TEST_F(ClientServerTests, RaceWithoutAnyAnswerReportsTheFirewallText) {
    ScopedLogCapture log;
    auto client = MakeClient();
    PeerWatch watch(client);
    io_.Run(client->StartAsync({}, serverCertificate_->Thumbprint(), {}));
    EXPECT_FALSE(Connected(*client));
    // Comparing the whole list checks the text and also that it was reported exactly once.
    EXPECT_EQ(watch.Disconnects(), std::vector<std::string>{Client::FirewallText});
    // The test has not called StopAsync, so this one line comes from the client ending itself
    // after the lost race.
    EXPECT_EQ(log->Count(Log::Level::Information, "Client stopped."), 1u);
}

TEST_F(ClientServerTests, StopDuringTheRaceEndsItAndFreesEveryPort) {
    ScopedLogCapture log;
    SilentPort silent;
    auto client = MakeClient();
    PeerWatch watch(client);
    std::vector<std::int32_t> ports{FreeUdpPort(), FreeUdpPort()};
    // Started without waiting, because the stop must arrive while the race is running. The
    // thumbprint "00" plays no part: the silent port never answers, so there is no certificate to
    // compare.
    auto race = io_.Start(client->StartAsync({Loopback(silent.Port()), Loopback(silent.Port())}, "00", ports));
    // Stopping before both dials are logged could cancel the race early and leave one of the ports
    // untested.
    ASSERT_TRUE(watch.WaitFor([&] { return log->Count(Log::Level::Debug, "[Client] Racing candidate") == 2; }));
    io_.Run(client->StopAsync());
    // The bounded wait turns a race that hangs into a test failure. The get afterwards rethrows
    // whatever the race threw.
    ASSERT_EQ(race.wait_for(20s), std::future_status::ready);
    race.get();
    EXPECT_FALSE(Connected(*client));
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Client] Race cancelled."));
    // One explicit stop, yet two lines: as in the test above, a race that ends without a winner
    // logs one as well.
    EXPECT_EQ(log->Count(Log::Level::Information, "Client stopped."), 2u);
    for (auto port : ports) EXPECT_TRUE(PortIsFree(static_cast<std::uint16_t>(port))) << port;
}

// One row of the table below. Types is handed to RawDialAsync as it stands, and Level matters only
// when Expected is set.
struct StreamOrderCase {
    const char* Name;
    std::vector<int> Types;
    const char* Expected; // a log line that the order must produce, or nothing
    Log::Level Level;
};

// Whatever the order, and despite an extra stream, the candidate must be promoted once all three
// kinds have arrived. Three rows permute the kinds; the others add a second control stream, an
// unknown type 7 or a stream without a byte.
TEST_F(ClientServerTests, CandidateIsPromotedWhateverTheOrderOfItsStreams) {
    const StreamOrderCase cases[] = {
        {"ControlFileTimeout", {1, 2, 3}, nullptr, Log::Level::Information},
        {"FileTimeoutControl", {2, 3, 1}, nullptr, Log::Level::Information},
        {"TimeoutControlFile", {3, 1, 2}, nullptr, Log::Level::Information},
        {"DuplicateControl", {1, 1, 2, 3}, nullptr, Log::Level::Information},
        {"UnknownType", {7, 1, 2, 3}, "[Server] Unknown stream type: 7", Log::Level::Warning},
        {"EndsBeforeItsByte", {0, 1, 2, 3}, nullptr, Log::Level::Information},
    };
    // Each round has its own log capture and server, so the counts of 1 below hold per case. The
    // trace names the row in a failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ScopedLogCapture log;
        auto server = StartServer();
        PeerWatch watch(server);
        // Keeps the dialed streams alive until the server has been stopped at the end of the
        // round.
        std::vector<std::shared_ptr<Quic::QuicStream>> streams;
        auto connection = io_.Run(RawDialAsync(server->ListeningPort(), c.Types, &streams));
        ASSERT_TRUE(Connected(*server));
        EXPECT_EQ(server->State(), Transfer::PeerState::Idle);
        // The line follows the result and the start of the session loops.
        ASSERT_TRUE(watch.WaitFor(
            [&] { return log->Contains(Log::Level::Information, "[Server] Connected: winner streams established"); }));
        EXPECT_EQ(log->Count(Log::Level::Information, "[Server] Connected: winner streams established"), 1u);
        // For DuplicateControl, {1, 1, 2, 3}, this is the real check: the second control stream
        // must not be established next to the first.
        EXPECT_EQ(log->Count(Log::Level::Information, "control stream established."), 1u);
        if (c.Expected) {
            EXPECT_TRUE(log->Contains(c.Level, c.Expected));
        }
        io_.Run(server->StopAsync());
        // The raw connection is not in clients_, so TearDown does not know it and the round has to
        // dispose of it here.
        connection->Dispose();
    }
}

// Both connections first send only types 1 and 2, which leaves each one stream short of complete.
// The missing type 3 bytes are then sent at the same time, so that the listening side has to
// choose between two candidates.
TEST_F(ClientServerTests, TwoCompleteCandidatesGiveExactlyOneWinnerAndTheLoserIsClosed) {
    ScopedLogCapture log;
    auto server = StartServer();
    PeerWatch watch(server);
    std::vector<std::shared_ptr<Quic::QuicStream>> first;
    std::vector<std::shared_ptr<Quic::QuicStream>> second;
    // Both dials are started before either is waited for, so the two connections are set up side
    // by side.
    auto a = io_.Start(RawDialAsync(server->ListeningPort(), {1, 2}, &first));
    auto b = io_.Start(RawDialAsync(server->ListeningPort(), {1, 2}, &second));
    auto connectionA = a.get();
    auto connectionB = b.get();

    // Both timeout streams are opened before either carries its byte, so that both candidates complete at about
    // the same moment. Which one the listening side takes first is up to it; the other may be closed before its
    // byte has left, and then only its write fails.
    auto open = [](std::shared_ptr<Quic::QuicConnection> connection) -> asio::awaitable<std::shared_ptr<Quic::QuicStream>> {
        co_return co_await connection->OpenStreamAsync({});
    };
    auto timeoutA = io_.Run(open(connectionA));
    auto timeoutB = io_.Run(open(connectionB));
    // The stream is a by-value parameter, so the coroutine's frame keeps it alive during the
    // write; the header lives there too. Only a QUIC error becomes false. Any other exception
    // comes out of get() and fails the test.
    auto timeoutByte = [](std::shared_ptr<Quic::QuicStream> stream) -> asio::awaitable<bool> {
        const std::array<std::byte, 1> header{std::byte{3}};
        try {
            co_await stream->WriteAsync(header, {});
        } catch (const Quic::QuicException&) {
            co_return false;
        }
        co_return true;
    };
    auto sentA = io_.Start(timeoutByte(timeoutA));
    auto sentB = io_.Start(timeoutByte(timeoutB));
    ASSERT_TRUE(Connected(*server));
    ASSERT_TRUE(watch.WaitFor([&] {
        return log->Contains(Log::Level::Information, "[Server] Connected: winner streams established, non-winners disposed.");
    }));

    // The listening side closes the loser; the winner stays open.
    ASSERT_TRUE(watch.WaitFor([&] { return connectionA->PeerCloseCode() || connectionB->PeerCloseCode(); }));
    // The loser is recognised by the close code it received. If both had been closed, A would
    // count as the loser and the check that the winner has no close code would fail for B.
    const bool aLost = connectionA->PeerCloseCode().has_value();
    auto& loser = aLost ? connectionA : connectionB;
    auto& winner = aLost ? connectionB : connectionA;
    EXPECT_EQ(loser->PeerCloseCode(), Transfer::PeerErrorCodes::ConnectionReleased);
    EXPECT_TRUE(winner->IsConnected());
    EXPECT_FALSE(winner->PeerCloseCode());
    // The winner's write must have succeeded, since the server could not have completed that
    // candidate without its byte.
    const bool winnerSent = (aLost ? sentB : sentA).get();
    (aLost ? sentA : sentB).get(); // the loser's byte may or may not have left before the close
    EXPECT_TRUE(winnerSent);

    EXPECT_EQ(log->Count(Log::Level::Information, "[Server] Connected: winner streams established, non-winners disposed."), 1u);
    // The loser must also be gone from the server's own list, not merely closed.
    EXPECT_EQ(server->CandidateCount(), 1u);
    EXPECT_EQ(server->GotConnectedToPeer()->TryGet(), true);
    auto triggers = watch.Triggers();
    // Two candidates completing together must not drive the state machine through Connect twice.
    EXPECT_EQ(std::count(triggers.begin(), triggers.end(), Transfer::PeerTrigger::Connect), 1);
}

// Runs the wrong peer to its failure first and only then starts the right one, so the server is
// known to have rejected a certificate before the valid connection arrives.
TEST_F(ClientServerTests, StrayWrongCertificateDoesNotEndTheSetUpWhileTheRightPeerArrives) {
    ScopedLogCapture log;
    // A grace that the right peer's race cannot outlast even on a loaded machine: the stray handshake alone must
    // not end the set-up.
    auto server = StartServer({}, {}, clientCertificate_->Thumbprint(), FastServer(30s));
    PeerWatch watch(server);
    // This client pins the correct server certificate and differs only in the one it presents, so
    // the refusal can come only from the listening side.
    auto stranger = MakeClient(strangerCertificate_);
    io_.Run(stranger->StartAsync({Loopback(server->ListeningPort())}, serverCertificate_->Thumbprint(), {FreeUdpPort()}));
    EXPECT_FALSE(Connected(*stranger));
    ASSERT_TRUE(watch.WaitFor([&] { return log->Contains(Log::Level::Error, "[Server] Real Authentication failed"); }));
    EXPECT_TRUE(log->Contains(Log::Level::Warning, "[Peer] Certificate mismatch! Actual: " + strangerCertificate_->Thumbprint()));
    // The result must still be open, neither true nor false: once it was settled, the right peer
    // below could no longer set it.
    EXPECT_FALSE(server->GotConnectedToPeer()->IsCompleted());

    auto client = MakeClient();
    io_.Run(client->StartAsync({Loopback(server->ListeningPort())}, serverCertificate_->Thumbprint(), {FreeUdpPort()}));
    ASSERT_TRUE(Connected(*server));
    EXPECT_TRUE(watch.Disconnects().empty());
}

// Counterpart of the test above: here no right peer follows, so the default grace of 600 ms runs
// out and the failure is reported.
TEST_F(ClientServerTests, WrongCertificateAloneIsReportedAfterTheGrace) {
    ScopedLogCapture log;
    auto server = StartServer();
    PeerWatch watch(server);
    auto stranger = MakeClient(strangerCertificate_);
    io_.Run(stranger->StartAsync({Loopback(server->ListeningPort())}, serverCertificate_->Thumbprint(), {FreeUdpPort()}));
    // The connection result turns false before the disconnect is necessarily seen by the watch, so
    // the report and the log line are waited for separately.
    EXPECT_FALSE(Connected(*server));
    ASSERT_TRUE(watch.WaitFor([&] { return !watch.Disconnects().empty(); }));
    EXPECT_EQ(watch.Disconnects().front(), Server::InvalidCertificateText);
    ASSERT_TRUE(watch.WaitFor([&] { return log->Contains(Log::Level::Information, "Server stopped."); }));
}

TEST_F(ClientServerTests, AbandonedRaceHandshakesAreNeverTakenForAuthenticationFailures) {
    ScopedLogCapture log;
    auto server = StartServer();
    PeerWatch watch(server);
    auto client = MakeClient();
    // Four candidates reach the same listener; one wins, the others are abandoned or closed.
    std::vector<IpEndpoint> candidates(4, Loopback(server->ListeningPort()));
    // Each candidate has its own local port, so the server sees four separate handshakes and the
    // ones given up must not look like a wrong certificate.
    io_.Run(client->StartAsync(candidates, serverCertificate_->Thumbprint(),
                               {FreeUdpPort(), FreeUdpPort(), FreeUdpPort(), FreeUdpPort()}));
    ASSERT_TRUE(Connected(*client));
    ASSERT_TRUE(Connected(*server));
    EXPECT_FALSE(log->Contains(Log::Level::Error, "[Server] Real Authentication failed"));
    EXPECT_TRUE(watch.Disconnects().empty());
    EXPECT_EQ(server->State(), Transfer::PeerState::Idle);
}

TEST_F(ClientServerTests, ListeningPortHeldElsewhereFailsWithTheFixedPortMessage) {
    boost::asio::io_context context;
    // Stays open until the end of the test, so the port is certain to be taken when the server
    // tries it.
    ip::udp::socket holder(context, {ip::udp::v6(), 0});
    auto port = holder.local_endpoint().port();
    // Built by hand because StartServer always asks for port 0, while this test needs a given
    // port. It is still remembered below for TearDown.
    auto server = std::make_shared<Server>(io_.Executor(), serverCertificate_, Transfer::QuicPeerOptions{}, FastServer());
    servers_.push_back(server);
    try {
        io_.Run(server->StartAsync(port, clientCertificate_->Thumbprint(), {}, {}));
        // Reached only if no exception came. An exception of another type is not caught here and
        // fails the test as well.
        ADD_FAILURE() << "the listener started";
    } catch (const InvalidOperationException& e) {
        // The full text is compared, including the port number, so a change of wording in the
        // server needs the same change here.
        EXPECT_EQ(std::string(e.what()), "The fixed port " + std::to_string(port) +
                                             " is already in use by another application or forbidden by access permissions. "
                                             "Please change the port in Settings or disable the fixed port option.");
    }
}

TEST_F(ClientServerTests, AStoppedServerHasReleasedItsPortWhenTheStopReturns) {
    // The relay fallback listens on the same port as soon as the direct attempt's server has stopped.
    auto server = StartServer();
    auto client = MakeClient();
    io_.Run(client->StartAsync({Loopback(server->ListeningPort())}, serverCertificate_->Thumbprint(), {FreeUdpPort()}));
    ASSERT_TRUE(Connected(*server));
    // Read before the stop, while the server is still listening.
    const auto port = server->ListeningPort();
    io_.Run(server->StopAsync());
    boost::asio::io_context context;
    ip::udp::socket socket(context, ip::udp::v6());
    boost::system::error_code ec;
    // A single attempt, not the retry loop of PortIsFree: the port has to be free at the moment
    // the stop returns, and waiting for it would hide a late release.
    socket.bind({ip::address_v6::any(), static_cast<unsigned short>(port)}, ec);
    EXPECT_FALSE(ec) << "port " << port << ": " << ec.message();
}

// A server that was never started has nothing to close, but each stop must still return and log
// its line, so two calls give two.
TEST_F(ClientServerTests, StopBeforeStartAndTwiceOnlyLogs) {
    ScopedLogCapture log;
    auto server = std::make_shared<Server>(io_.Executor(), serverCertificate_, Transfer::QuicPeerOptions{}, FastServer());
    io_.Run(server->StopAsync());
    io_.Run(server->StopAsync());
    EXPECT_EQ(log->Count(Log::Level::Information, "Server stopped."), 2u);
    // This server is not in servers_, so the test disposes of it itself.
    server->Dispose();
}

TEST_F(ClientServerTests, PunchesEveryOfferedAddressAndPortThreeTimesFromTheListeningPort) {
    ScopedLogCapture log;
    // 25 receivers, each reached over IPv4 and IPv6 loopback: 50 targets, 150 datagrams.
    boost::asio::io_context context;
    std::vector<std::unique_ptr<ip::udp::socket>> receivers;
    std::vector<std::int32_t> ports;
    for (int i = 0; i < 25; ++i) {
        auto socket = std::make_unique<ip::udp::socket>(context);
        socket->open(ip::udp::v6());
        socket->set_option(ip::v6_only(false));
        socket->bind({ip::address_v6::any(), 0});
        ports.push_back(socket->local_endpoint().port());
        receivers.push_back(std::move(socket));
    }
    // The receivers are bound before the server starts, so the punches wait in their socket
    // buffers until they are read below.
    auto server = StartServer({IpAddress::Parse("127.0.0.1"), IpAddress::Parse("::1")}, ports);
    EXPECT_TRUE(log->Contains(Log::Level::Information, "(2 IPs x 25 ports = 50 targets)"));
    std::size_t datagrams = 0;
    for (auto& socket : receivers) {
        // Reading stops at the first empty socket instead of waiting, so the count depends on the
        // punches having been sent by the time StartServer returns.
        socket->non_blocking(true);
        // Larger than the expected single byte, so that a longer datagram shows in n and is not
        // cut down to a matching length.
        std::array<unsigned char, 16> buffer{};
        ip::udp::endpoint from;
        boost::system::error_code ec;
        for (;;) {
            auto n = socket->receive_from(boost::asio::buffer(buffer), from, 0, ec);
            if (ec) break;
            ++datagrams;
            EXPECT_EQ(n, 1u);
            EXPECT_EQ(buffer[0], 0xFF);
            // The sender's port must be the listening port, because a punch from any other port
            // would open the path for the wrong socket.
            EXPECT_EQ(from.port(), server->ListeningPort());
        }
    }
    // Each receiver gets three punches over each of two families, 6 in all, and 25 receivers make
    // 150.
    EXPECT_EQ(datagrams, 150u);
}

TEST(PunchTargetTests, OfferListsAreBoundedAndCleaned) {
    PeerConnectionSettings settings;
    std::vector<IpAddress> many;
    // Spreads i over the last two bytes, so all addresses differ: i = 999 gives 10.0.3.231. The
    // reduction checked below therefore comes from the limit and not from removed duplicates.
    for (int i = 0; i < 1000; ++i) many.push_back(IpAddress::FromV4({10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
    std::vector<std::int32_t> manyPorts;
    // Starts at 1, because port 0 would be dropped and blur what is being tested.
    for (int i = 1; i <= 1000; ++i) manyPorts.push_back(i);
    // Out of 1,000 x 1,000 possible pairs 2,048 remain. This pins the default limits, so changing
    // them in the settings means changing this number.
    EXPECT_EQ(Server::PunchTargets(many, manyPorts, settings).size(), 32u * 64u);

    std::vector<IpAddress> odd{IpAddress::Parse("0.0.0.0"), IpAddress::Parse("::"), IpAddress::Parse("255.255.255.255"),
                                    IpAddress::Parse("224.0.0.1"), IpAddress::Parse("ff02::1"), IpAddress::Parse("192.0.2.7"),
                                    IpAddress::Parse("192.0.2.7"), IpAddress::Parse("::ffff:0.0.0.0")};
    // Port 0 is dropped and the repeated 5000 merged, so one address and two ports leave two
    // targets.
    auto targets = Server::PunchTargets(odd, {0, 5000, 5000, 6000}, settings);
    ASSERT_EQ(targets.size(), 2u);
    // The order of the offered ports is kept: 5000 comes before 6000.
    EXPECT_EQ(targets[0].ToString(), "192.0.2.7:5000");
    EXPECT_EQ(targets[1].ToString(), "192.0.2.7:6000");

    // Ports alone give nothing to punch at; that is an empty list and not an error.
    EXPECT_TRUE(Server::PunchTargets({}, {5000}, settings).empty());
    // A port above 65535 is refused with an exception, unlike port 0, which is skipped silently.
    EXPECT_THROW(Server::PunchTargets({IpAddress::Parse("192.0.2.7")}, {70000}, settings), ArgumentException);
}

} // namespace
} // namespace Merrowgate::Connection
