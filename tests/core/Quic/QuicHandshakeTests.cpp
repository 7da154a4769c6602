#include <algorithm>
#include <cctype>

#include "QuicTestSupport.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Quic::Testing {
namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// What one side sees: nullopt means connected.
using Expected = std::optional<QuicErrc>;

struct HandshakeCase {
    const char* Name;
    void (*Adjust)(QuicEndpointOptions& client, QuicEndpointOptions& server);
    Expected Client;
    Expected Server;
    // The side whose pin check rejected the other's certificate: its failure carries both thumbprints.
    enum class Pin { Matched, RejectedByClient, RejectedByServer } PinCheck;
};

class QuicHandshakeTests : public QuicFixture, public testing::WithParamInterface<HandshakeCase> {};

// A row prints as its name, so that test names stay short and the same from build to build.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.Name; }

TEST_P(QuicHandshakeTests, EachSideSeesTheOutcome) {
    const auto& c = GetParam();
    Merrowgate::Testing::ScopedLogCapture log;
    auto client = ClientOptions();
    auto server = ServerOptions();
    c.Adjust(client, server);
    Listen(server);
    auto accepted = Start(Capture(listener_->AcceptAsync({})));
    auto connectedOutcome = Run(Capture(ConnectAsync(client)));
    auto connected = connectedOutcome.Error;

    if (c.Client) {
        ASSERT_TRUE(connected.has_value()) << "the client connected";
        EXPECT_EQ(connected->Kind(), *c.Client) << connected->what();
    } else {
        EXPECT_FALSE(connected.has_value()) << connected->what();
    }
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    auto serverOutcome = accepted.get();
    auto serverSeen = serverOutcome.Error;
    if (c.Server) {
        ASSERT_TRUE(serverSeen.has_value()) << "the server accepted";
        EXPECT_EQ(serverSeen->Kind(), *c.Server) << serverSeen->what();
    } else {
        EXPECT_FALSE(serverSeen.has_value()) << serverSeen->what();
    }
    using Pin = HandshakeCase::Pin;
    const bool clientReports = connected && connected->PinMismatch();
    const bool serverReports = serverSeen && serverSeen->PinMismatch();
    EXPECT_EQ(clientReports, c.PinCheck == Pin::RejectedByClient);
    EXPECT_EQ(serverReports, c.PinCheck == Pin::RejectedByServer);
    // What a mismatch means for the user is the session layer's to say: the QUIC layer logs no warning about it.
    EXPECT_FALSE(log->Contains(Log::Level::Warning, "mismatch"));
}

const QuicErrc Auth = QuicErrc::AuthenticationFailed;

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicHandshakeTests,
    testing::Values(
        HandshakeCase{"MatchingPin", [](auto&, auto&) {}, std::nullopt, std::nullopt, HandshakeCase::Pin::Matched},
        HandshakeCase{"PinInLowerCase",
                      [](auto& client, auto& server) {
                          client.ExpectedPeerThumbprint = Lower(client.ExpectedPeerThumbprint);
                          server.ExpectedPeerThumbprint = Lower(server.ExpectedPeerThumbprint);
                      },
                      std::nullopt, std::nullopt, HandshakeCase::Pin::Matched},
        HandshakeCase{"WrongPinOnClientSide",
                      [](auto& client, auto&) { client.ExpectedPeerThumbprint = std::string(40, 'A'); }, Auth, Auth,
                      HandshakeCase::Pin::RejectedByClient},
        HandshakeCase{"WrongPinOnServerSide",
                      [](auto&, auto& server) { server.ExpectedPeerThumbprint = std::string(40, 'B'); }, Auth, Auth,
                      HandshakeCase::Pin::RejectedByServer},
        HandshakeCase{"NoClientCertificate", [](auto& client, auto&) { client.Certificate = nullptr; }, Auth, Auth,
                      HandshakeCase::Pin::Matched},
        HandshakeCase{"EmptyExpectedThumbprintOnServer", [](auto&, auto& server) { server.ExpectedPeerThumbprint.clear(); },
                      Auth, Auth, HandshakeCase::Pin::RejectedByServer},
        HandshakeCase{"EmptyExpectedThumbprintOnClient", [](auto& client, auto&) { client.ExpectedPeerThumbprint.clear(); },
                      Auth, Auth, HandshakeCase::Pin::RejectedByClient},
        HandshakeCase{"WrongAlpn", [](auto& client, auto&) { client.ApplicationProtocol = "otherProtocol"; }, Auth, Auth,
                      HandshakeCase::Pin::Matched}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(QuicHandshakeTests, PinMismatchCarriesBothThumbprints) {
    auto server = ServerOptions();
    server.ExpectedPeerThumbprint = std::string(40, 'D');
    Listen(server);
    auto accepted = Start(Capture(listener_->AcceptAsync({})));
    (void)Run(Capture(ConnectAsync(ClientOptions())));
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    const auto seen = accepted.get().Error;
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->Kind(), QuicErrc::AuthenticationFailed);
    ASSERT_TRUE(seen->PinMismatch().has_value());
    EXPECT_EQ(seen->PinMismatch()->Actual, clientCertificate_->Thumbprint());
    EXPECT_EQ(seen->PinMismatch()->Expected, std::string(40, 'D'));
}

TEST_F(QuicHandshakeTests, ConnectionReportsEndpoints) {
    auto [client, server] = ConnectPair();
    EXPECT_EQ(client->RemoteEndpoint(), ServerEndpoint());
    EXPECT_EQ(server->RemoteEndpoint().Unmapped().Port(), client->LocalEndpoint().Port());
    EXPECT_TRUE(server->RemoteEndpoint().IsV4Mapped()); // dual-stack listener
    EXPECT_TRUE(client->IsConnected());
    EXPECT_TRUE(server->IsConnected());
}

TEST_F(QuicHandshakeTests, ListenerPortInUseIsReported) {
    Listen(ServerOptions());
    try {
        auto second = QuicListener::Bind(io_.get_executor(), listener_->LocalEndpoint().Port());
        FAIL() << "the port was bound twice";
    } catch (const QuicException& e) {
        EXPECT_EQ(e.Kind(), QuicErrc::AddressInUse);
        EXPECT_EQ(e.Code(), make_error_code(QuicErrc::AddressInUse));
    }
}

TEST_F(QuicHandshakeTests, ListenerSendsRawDatagramsFromItsPort) {
    Listen(ServerOptions());
    asio::ip::udp::socket receiver(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = receiver.local_endpoint().port();
    const std::array<std::byte, 1> punch{std::byte{0xff}};
    Run(listener_->SendRawAsync(punch, IpEndpoint::LoopbackV4(port), {}));
    std::array<std::uint8_t, 16> buffer{};
    asio::ip::udp::endpoint from;
    const auto n = receiver.receive_from(asio::buffer(buffer), from);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buffer[0], 0xff);
    EXPECT_EQ(from.port(), listener_->LocalEndpoint().Port());
}

// The dialing side races candidates; the losers abandon their handshakes. The listener reports those
// as abandoned (HandshakeCancelled), never as authentication failures, and keeps accepting.
asio::awaitable<std::optional<QuicException>> ConnectExpectingCancel(asio::any_io_executor executor, IpEndpoint local,
                                                                     IpEndpoint remote, QuicEndpointOptions options,
                                                                     CancellationToken token) {
    try {
        auto connection = co_await QuicClient::ConnectAsync(executor, local, remote, std::move(options), token);
        co_return std::nullopt;
    } catch (const OperationCanceledException&) {
        co_return QuicException(QuicErrc::OperationAborted, "cancelled");
    } catch (const QuicException& e) {
        co_return e;
    }
}

TEST_F(QuicHandshakeTests, RacingClientsLosersAreReportedAsAbandoned) {
    constexpr int Clients = 10;
    // Reserve local ports so that the listener can tell the attempts apart.
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < Clients; ++i) {
        asio::ip::udp::socket probe(io_, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
        ports.push_back(probe.local_endpoint().port());
    }
    std::vector<std::unique_ptr<CancellationSource>> sources;
    for (int i = 0; i < Clients; ++i) sources.push_back(std::make_unique<CancellationSource>());
    std::atomic<int> seen{0};
    std::atomic<int> winnerPort{-1};

    listener_ = QuicListener::Bind(io_.get_executor(), 0);
    listener_->Start([&, options = ServerOptions()](const IpEndpoint& remote) {
        // The first attempt to arrive wins; every later one is abandoned by its dialer mid-handshake.
        const int port = remote.Unmapped().Port();
        if (seen++ == 0) {
            winnerPort = port;
        } else {
            for (int i = 0; i < Clients; ++i)
                if (ports[i] == port) sources[i]->Cancel();
        }
        return options;
    });

    std::vector<std::future<std::optional<QuicException>>> attempts;
    for (int i = 0; i < Clients; ++i)
        attempts.push_back(Start(ConnectExpectingCancel(io_.get_executor(), IpEndpoint::AnyV4(ports[i]), ServerEndpoint(),
                                                        ClientOptions(), sources[i]->Token())));

    // Generous waits: on a loaded machine each outcome may take long, but every one of them comes.
    int connected = 0;
    for (auto& attempt : attempts) {
        ASSERT_EQ(attempt.wait_for(60s), std::future_status::ready);
        auto result = attempt.get();
        if (!result) ++connected;
        else EXPECT_EQ(result->Kind(), QuicErrc::OperationAborted) << result->what();
    }
    EXPECT_EQ(connected, 1);

    // The listener reports one outcome per attempt: the winner's connection and every loser's abandoned handshake.
    int accepted = 0, abandoned = 0;
    for (int i = 0; i < Clients; ++i) {
        auto outcome = Start(CatchQuic(listener_->AcceptAsync({})));
        ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready)
            << "outcome " << i + 1 << " of " << Clients << " never came (" << accepted << " accepted, " << abandoned
            << " abandoned)";
        auto error = outcome.get();
        if (!error) {
            ++accepted;
            continue;
        }
        EXPECT_EQ(error->Kind(), QuicErrc::HandshakeCancelled) << error->what();
        if (error->Kind() == QuicErrc::HandshakeCancelled) ++abandoned;
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(abandoned, Clients - 1);
    listener_->Stop();
}

// Runs an awaitable whose I/O errors the caller may ignore; returns whether it failed.
asio::awaitable<bool> CatchIo(asio::awaitable<void> work) {
    try {
        co_await std::move(work);
    } catch (const IoException&) {
        co_return true;
    }
    co_return false;
}

// A UDP port on loopback that nobody listens on: datagrams sent there come back as ICMP port unreachable.
std::uint16_t ClosedUdpPort(asio::io_context& io, bool v6) {
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                                                : asio::ip::address(asio::ip::address_v4::loopback()), 0));
    return probe.local_endpoint().port();
}

// A free local port for a client, found by binding and releasing it.
std::uint16_t FreeUdpPort(asio::io_context& io) {
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    return probe.local_endpoint().port();
}

// Binds the port as the next attempt would; returns the error (none when the port was free).
boost::system::error_code TryBind(asio::io_context& io, std::uint16_t port) {
    asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
    return ec;
}

// Hole punching towards a peer that is not there yet: the ICMP errors that come back must not stop the
// listener from receiving.
struct PunchCase {
    const char* Name;
    bool V6;
    bool BeforeStart;
    bool V4Listener = false; // a listener bound to 0.0.0.0 instead of the dual-stack [::]
};

class ListenerPunchTests : public QuicFixture, public testing::WithParamInterface<PunchCase> {};

void PrintTo(const PunchCase& c, std::ostream* os) { *os << c.Name; }

TEST_P(ListenerPunchTests, ListenerStillAcceptsAfterPunchingAClosedPort) {
    const auto& c = GetParam();
    Merrowgate::Testing::ScopedLogCapture log;
    listener_ = c.V4Listener ? QuicListener::Bind(io_.get_executor(), IpEndpoint::AnyV4(0)) : QuicListener::Bind(io_.get_executor(), 0);
    if (!c.BeforeStart) listener_->Start(ServerOptions());
    const auto closed = ClosedUdpPort(io_, c.V6);
    const auto target = c.V6 ? IpEndpoint::LoopbackV6(closed) : IpEndpoint::LoopbackV4(closed);
    const std::array<std::byte, 1> punch{std::byte{0xff}};
    for (int i = 0; i < 3; ++i) (void)Run(CatchIo(listener_->SendRawAsync(punch, target, {}))); // errors may be reported
    if (c.BeforeStart) listener_->Start(ServerOptions());

    auto accepted = Start(Capture(listener_->AcceptAsync({})));
    auto connected = Run(Capture(ConnectAsync(ClientOptions())));
    EXPECT_FALSE(connected.Error) << connected.Error->what();
    ASSERT_EQ(accepted.wait_for(30s), std::future_status::ready) << "the listener never accepted the connection";
    auto outcome = accepted.get();
    EXPECT_FALSE(outcome.Error) << outcome.Error->what();
    EXPECT_TRUE(outcome.Value);
    // The ICMP answers are the punching's normal outcome, not a fault of the socket.
    EXPECT_FALSE(log->Contains(Log::Level::Warning, "[Quic]"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerPunchTests,
                         testing::Values(PunchCase{"V4BeforeStart", false, true}, PunchCase{"V6BeforeStart", true, true},
                                         PunchCase{"V4WhileListening", false, false},
                                         PunchCase{"V6WhileListening", true, false},
                                         PunchCase{"V4ListenerBeforeStart", false, true, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A client that never got connected owes its peer no closing period: its port is free again as soon
// as the attempt has ended, so the next attempt can bind it at once.
TEST_F(QuicHandshakeTests, AbandonedClientReleasesItsPortAtOnce) {
    Merrowgate::Testing::ScopedLogCapture log;
    const auto port = FreeUdpPort(io_);
    CancellationSource source;
    listener_ = QuicListener::Bind(io_.get_executor(), 0);
    listener_->Start([&, options = ServerOptions()](const IpEndpoint&) {
        source.Cancel(); // the client's first packet has arrived: abandon mid-handshake
        return options;
    });
    auto listenerSees = Start(CatchQuic(listener_->AcceptAsync({})));
    auto attempt = Run(ConnectExpectingCancel(io_.get_executor(), IpEndpoint::AnyV4(port), ServerEndpoint(), ClientOptions(),
                                              source.Token()));
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->Kind(), QuicErrc::OperationAborted) << attempt->what();
    EXPECT_FALSE(TryBind(io_, port)) << "the abandoned attempt still holds its port";
    // Its close still left before the socket did: the listener reports the abandoned handshake.
    ASSERT_EQ(listenerSees.wait_for(30s), std::future_status::ready);
    auto seen = listenerSees.get();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Kind(), QuicErrc::HandshakeCancelled) << seen->what();
}

TEST_F(QuicHandshakeTests, ClientCancelledBeforeAnyAnswerReleasesItsPortAtOnce) {
    // A silent peer: it receives the first packet and never answers.
    asio::ip::udp::socket silent(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = FreeUdpPort(io_);
    CancellationSource source;
    auto attempt = Start(ConnectExpectingCancel(io_.get_executor(), IpEndpoint::AnyV4(port),
                                                IpEndpoint::LoopbackV4(silent.local_endpoint().port()), ClientOptions(),
                                                source.Token()));
    std::array<std::uint8_t, 2048> buffer{};
    asio::ip::udp::endpoint from;
    (void)silent.receive_from(asio::buffer(buffer), from); // the first Initial
    source.Cancel();
    ASSERT_EQ(attempt.wait_for(30s), std::future_status::ready);
    auto result = attempt.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Kind(), QuicErrc::OperationAborted) << result->what();
    EXPECT_FALSE(TryBind(io_, port)) << "the abandoned attempt still holds its port";
}

TEST_F(QuicHandshakeTests, RejectedClientReleasesItsPortAtOnce) {
    Merrowgate::Testing::ScopedLogCapture log;
    Listen(ServerOptions());
    const auto port = FreeUdpPort(io_);
    auto options = ClientOptions();
    options.ExpectedPeerThumbprint = std::string(40, 'E');
    auto result = Run(ConnectExpectingCancel(io_.get_executor(), IpEndpoint::AnyV4(port), ServerEndpoint(), options, {}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Kind(), QuicErrc::AuthenticationFailed) << result->what();
    EXPECT_FALSE(TryBind(io_, port)) << "the rejected attempt still holds its port";
}

// An established connection closes in order (its close is repeated through the closing period) and
// frees its port when that period ends.
TEST_F(QuicHandshakeTests, ClosedClientReleasesItsPortWhenTheClosingPeriodEnds) {
    Listen(ServerOptions());
    const auto port = FreeUdpPort(io_);
    auto accepted = Start(listener_->AcceptAsync({}));
    auto client = Run(QuicClient::ConnectAsync(io_.get_executor(), IpEndpoint::AnyV4(port), ServerEndpoint(), ClientOptions(), {}));
    ASSERT_EQ(accepted.wait_for(30s), std::future_status::ready);
    auto server = accepted.get();
    Run(client->CloseAsync(4608, {}));
    // The closing period on loopback is a few PTOs; wait for the port with a generous deadline.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    boost::system::error_code ec = TryBind(io_, port);
    while (ec && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        ec = TryBind(io_, port);
    }
    EXPECT_FALSE(ec) << "the port was never released: " << ec.message();
}

} // namespace
} // namespace Merrowgate::Quic::Testing
