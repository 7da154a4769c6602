// Two main view models in one process, each with real peers, the real coordination client and offer/answer
// builder, meeting through the development server on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

#include "Adapters/CoreConnectionAdapters.h"
#include "Connection/Server.h"
#include "support/NetworkNamespaces.h"
#include "support/TestCertificates.h"
#include "ViewModels/MainWindowViewModel.h"
#include "support/DevServerFixture.h"
#include "support/ViewModelHarness.h"

using namespace Merrowgate;
using namespace Merrowgate::Gui;
using namespace Merrowgate::Gui::Testing;
using namespace std::chrono_literals;

namespace {

// The lambda keeps the pointer and not a copy of the text, so the address must outlive the
// provider; the callers pass string literals. Each call reports a single interface carrying that
// one address.
Net::NetworkInterfaceProvider LoopbackOnly(const char* address) {
    return [address] {
        return std::vector<Net::NetworkInterfaceInfo>{{"test0", "test0", true, false, {IpAddress::Parse(address)}}};
    };
}

// The core's threads of one side, inside a network namespace (its sockets belong there).
struct NamespacedCore {
    // On Linux a network namespace belongs to the thread, so each thread enters it before run()
    // and the sockets opened by its handlers land there. The name is captured by copy because the
    // thread may still be starting when the constructor's argument is gone.
    explicit NamespacedCore(const std::string& name) {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this, name] {
                Merrowgate::Testing::EnterNetworkNamespace(name);
                context.run();
            });
    }
    // stop() ends run() even with handlers still queued. The joins must come before the members go
    // away, since the threads use the context through this, and destroying an unjoined std::thread
    // terminates the process.
    ~NamespacedCore() {
        guard.reset();
        context.stop();
        for (auto& t : threads) t.join();
    }
    asio::io_context context;
    // Keeps run() from returning at once when a thread reaches it before work has been posted.
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::vector<std::thread> threads;
};

// Filled by position in this document, so the order of the fields is part of its use.
struct SideOptions {
    Net::NetworkInterfaceProvider Interfaces; // none: the namespace's own addresses
    std::string StunServer;
    std::string NetworkNamespace;             // none: the core's threads of the harness
    std::string TrustedCaFile;                // the development server's test CA (wss:// and the relay latch)
};

// One side: a harness (its own core threads and UI dispatcher) with the production connection ports.
struct Side {
    // A side with no namespace and no CA file runs on the harness's context and leaves the TLS
    // settings at their defaults.
    explicit Side(const char* address) : Side(SideOptions{LoopbackOnly(address), "", "", ""}) {}
    explicit Side(SideOptions options) {
        // The core has to exist before the dependencies are gathered, because its context replaces
        // the harness's one below.
        if (!options.NetworkNamespace.empty()) core = std::make_unique<NamespacedCore>(options.NetworkNamespace);
        h.settings->stored.StunServer = options.StunServer;
        h.timings = ViewModelTimings{}; // the program's own time-outs
        auto deps = h.Dependencies();
        if (core) deps.CoreContext = &core->context;
        // Taken after the possible replacement, so the three factories run on the same context
        // that the view model receives.
        const auto executor = deps.CoreContext->get_executor();
        auto settings = std::make_shared<Connection::ServerSettings>();
        Net::WebSocketOptions webSocket;
        // The one CA file goes to two users: the peers through the shared settings, the
        // coordination client through its WebSocket options. Setting just one would leave the
        // other without trust in the test CA.
        if (!options.TrustedCaFile.empty()) {
            settings->Latch.TestTrustedCaFile = options.TrustedCaFile;
            webSocket.TestTrustedCaFile = options.TrustedCaFile;
        }
        deps.Peers = std::make_shared<CorePeerFactory>(executor, settings);
        deps.Coordination = std::make_shared<CoreCoordinationClientFactory>(executor, webSocket);
        deps.OfferAnswer = std::make_shared<CoreOfferAnswerBuilderFactory>(executor, options.Interfaces);
        vm = std::make_unique<MainWindowViewModel>(deps);
        h.Drain();
    }
    // Waits for the running commands first, as their objects belong to the view model. The result
    // of the wait is ignored, so after a time-out the disposal still goes ahead. The drain comes
    // before reset() so that callbacks queued by Dispose() run while the view model exists.
    ~Side() {
        PumpUntil([&] {
            return !vm->IsConnecting() && !vm->CreateRoomCommand()->IsRunning() && !vm->JoinRoomCommand()->IsRunning() &&
                   !vm->BackToLobbyCommand()->IsRunning();
        });
        vm->Dispose();
        h.Drain();
        vm.reset();
    }
    // Declared first and so destroyed last: the harness is gone before the threads are joined and
    // the context ends.
    std::unique_ptr<NamespacedCore> core;
    ViewModelHarness h;
    std::unique_ptr<MainWindowViewModel> vm;
};

// Passes the server's address through the environment, which is set in SetUp and so before a test
// body builds its sides.
class SessionEndToEndTests : public Merrowgate::Testing::DevServerFixture {
protected:
    void SetUp() override {
        // The last argument, 1, replaces a value inherited from the shell that runs the tests.
        setenv("TALLOWICK_SIGNALING_URL", Server().WebSocketBase().c_str(), 1);
        setenv("TALLOWICK_STUN_SERVER", "", 1);
    }
};

// Brings both sides into one room and checks that they agree on the code and on the relay flag. A
// failing ASSERT returns from this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop as well.
void Meet(Side& host, Side& joiner, bool relay = false) {
    host.vm->CreateRoomCommand()->Execute();
    ASSERT_TRUE(PumpUntil([&] { return host.vm->State() == AppState::WaitingForConnection; }, 15s));
    const QString code = host.vm->RoomCode();
    ASSERT_FALSE(code.isEmpty());
    // Lower case and trailing blanks stand for careless typing; the joiner must still end up
    // showing the host's exact code.
    joiner.vm->SetRoomCode(code.toLower() + QStringLiteral("  "));
    joiner.vm->JoinRoomCommand()->Execute();
    // Both states are tested in one condition because the sides enter the room at different
    // moments. The limit of 60 s leaves time for a direct attempt and a role swap to run out
    // before the relay is used.
    ASSERT_TRUE(PumpUntil(
        [&] { return host.vm->State() == AppState::InRoom_Idle && joiner.vm->State() == AppState::InRoom_Idle; }, 60s))
        << "host " << ToString(host.vm->State()) << ", joiner " << ToString(joiner.vm->State()) << "; "
        << host.vm->GlobalAlertText().toStdString() << joiner.vm->GlobalAlertText().toStdString();
    EXPECT_EQ(joiner.vm->RoomCode(), code);
    EXPECT_EQ(host.vm->RoomCode(), code);
    EXPECT_EQ(host.vm->IsRelayModeActive(), relay);
    EXPECT_EQ(joiner.vm->IsRelayModeActive(), relay);
}

TEST_F(SessionEndToEndTests, HostJoinAndTheJoinerLeaves) {
    Side host("127.0.0.1");
    Side joiner("127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(Meet(host, joiner));
    // Both close their coordination link after a while; the session stays.
    ASSERT_TRUE(PumpUntil([&] { return !host.vm->IsConnecting() && !joiner.vm->IsConnecting(); }, 15s));
    // Checked again after both links have closed: losing coordination must not end the session.
    EXPECT_EQ(host.vm->State(), AppState::InRoom_Idle);

    joiner.vm->BackToLobbyCommand()->Execute();
    // State and alert are awaited together, as the checks below read both and they need not change
    // in the same step.
    ASSERT_TRUE(PumpUntil([&] { return host.vm->State() == AppState::Lobby && host.vm->IsGlobalAlertVisible(); }, 15s));
    // The host can see the leave while the joiner's own command is still finishing, so that end is
    // awaited separately.
    ASSERT_TRUE(PumpUntil([&] { return !joiner.vm->BackToLobbyCommand()->IsRunning(); }, 15s));
    EXPECT_EQ(host.vm->GlobalAlertTitle(), QStringLiteral("Disconnected"));
    EXPECT_EQ(host.vm->GlobalAlertText(), QStringLiteral("Connection Error: Your peer has left the session."));
    EXPECT_EQ(joiner.vm->State(), AppState::Lobby);
    // The side that leaves by its own command gets no alert.
    EXPECT_FALSE(joiner.vm->IsGlobalAlertVisible());
}

// The mirror case: the room's creator leaves, and the joiner must get the same text as a host
// would.
TEST_F(SessionEndToEndTests, HostJoinAndTheHostLeaves) {
    Side host("127.0.0.1");
    Side joiner("127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(Meet(host, joiner));
    ASSERT_TRUE(PumpUntil([&] { return !host.vm->IsConnecting() && !joiner.vm->IsConnecting(); }, 15s));

    host.vm->BackToLobbyCommand()->Execute();
    ASSERT_TRUE(PumpUntil([&] { return joiner.vm->State() == AppState::Lobby && joiner.vm->IsGlobalAlertVisible(); }, 40s))
        << ToString(joiner.vm->State()) << " " << joiner.vm->GlobalAlertText().toStdString();
    EXPECT_EQ(joiner.vm->GlobalAlertText(), QStringLiteral("Connection Error: Your peer has left the session."));
    EXPECT_FALSE(host.vm->IsGlobalAlertVisible());
}

// The same across a small network of namespaces: the development server (TLS) and coturn in a server site, each
// side in a site of its own. With the direct UDP path dropped, the role swap fails too and the relay carries
// the session.
class SessionNamespaceTests : public testing::Test {
public:
    // The CA and the server certificate are made once and shared by the suite's tests. On a
    // machine without the tools authority_ stays null; SetUp tests for namespaces first, so a null
    // there means that openssl is what is lacking.
    static void SetUpTestSuite() {
        if (Merrowgate::Testing::NetworkNamespaces::Unavailable() || !Merrowgate::Testing::TestCertificates::IsAvailable())
            return;
        authority_ = std::make_unique<Merrowgate::Testing::TestCertificates>();
        // The clients connect by address and not by host name, so the certificate is issued for
        // that IP. The pair is handed on in the same order to the development server.
        tls_ = authority_->IssueServer("devserver", std::string("IP:") + Merrowgate::Testing::PeerNetwork::ServerAddress);
    }
    static void TearDownTestSuite() { authority_.reset(); }

protected:
    using PeerNetwork = Merrowgate::Testing::PeerNetwork;

    // GTEST_SKIP returns from SetUp and the test body is then not run, but TearDown still is.
    void SetUp() override {
        if (auto reason = Merrowgate::Testing::NetworkNamespaces::Unavailable())
            GTEST_SKIP() << "Network namespace tests skipped: " << *reason;
        if (!authority_) GTEST_SKIP() << "openssl is not installed (needed for the test CA)";
        if (!Merrowgate::Testing::NamespacedCoturn::IsInstalled()) GTEST_SKIP() << "turnserver (coturn) is not installed";
        // The network comes first because both servers are started inside its namespaces.
        network_ = std::make_unique<PeerNetwork>();
        devServer_ = std::make_unique<Merrowgate::Testing::NamespacedDevServer>(
            network_->Namespaces(), network_->S(), PeerNetwork::ServerAddress, tls_.first, tls_.second);
        coturn_ = std::make_unique<Merrowgate::Testing::NamespacedCoturn>(network_->Namespaces(), network_->S(),
                                                                          PeerNetwork::ServerAddress, 3478);
        setenv("TALLOWICK_SIGNALING_URL", devServer_->WebSocketBase().c_str(), 1);
    }
    // Reverse order of SetUp: the servers end before the namespaces they run in. After a skip the
    // pointers are null and each reset() does nothing.
    void TearDown() override {
        coturn_.reset();
        devServer_.reset();
        network_.reset();
    }
    // Needs a completed SetUp, since it reads coturn_ and authority_. Both sides get the same STUN
    // server and CA and differ in the namespace alone.
    SideOptions Options(const std::string& name) {
        return SideOptions{{}, coturn_->Address(), name, authority_->CaFile().string()};
    }

    static inline std::unique_ptr<Merrowgate::Testing::TestCertificates> authority_;
    static inline std::pair<std::filesystem::path, std::filesystem::path> tls_;
    std::unique_ptr<PeerNetwork> network_;
    std::unique_ptr<Merrowgate::Testing::NamespacedDevServer> devServer_;
    std::unique_ptr<Merrowgate::Testing::NamespacedCoturn> coturn_;
};

TEST_F(SessionNamespaceTests, DirectPathBetweenSites) {
    // The sides are locals of the body, so they are gone before TearDown takes the network apart.
    Side host(Options(network_->A()));
    Side joiner(Options(network_->B()));
    ASSERT_NO_FATAL_FAILURE(Meet(host, joiner, false)) << devServer_->LogText();
    joiner.vm->BackToLobbyCommand()->Execute();
    ASSERT_TRUE(PumpUntil([&] { return host.vm->State() == AppState::Lobby && host.vm->IsGlobalAlertVisible(); }, 15s));
    EXPECT_EQ(host.vm->GlobalAlertText(), QStringLiteral("Connection Error: Your peer has left the session."));
}

TEST_F(SessionNamespaceTests, BlockedDirectPathSwapsRolesThenUsesTheRelay) {
    // Blocked before either side starts, so no early packet can open a direct path.
    network_->BlockDirectUdp();
    Side host(Options(network_->A()));
    Side joiner(Options(network_->B()));
    ASSERT_NO_FATAL_FAILURE(Meet(host, joiner, true)) << devServer_->LogText();
    // Shows that direct packets were sent and dropped. Without this check a session that went
    // straight to the relay would pass too. The counts are added because either site may be the
    // one that sent them.
    EXPECT_GT(network_->DirectDrops(network_->A()) + network_->DirectDrops(network_->B()), 0u);
    host.vm->BackToLobbyCommand()->Execute();
    ASSERT_TRUE(PumpUntil([&] { return joiner.vm->State() == AppState::Lobby && joiner.vm->IsGlobalAlertVisible(); }, 40s))
        << ToString(joiner.vm->State()) << " " << joiner.vm->GlobalAlertText().toStdString();
    EXPECT_EQ(joiner.vm->GlobalAlertText(), QStringLiteral("Connection Error: Your peer has left the session."));
}

} // namespace
