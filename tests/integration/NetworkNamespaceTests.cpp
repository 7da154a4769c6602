// Two programs across a small network of their own: peer A (the room's host) and peer B (the joiner) in
// namespaces of their own, the development server (rooms, relay latch over https, relay forwarder) and coturn
// in a server namespace that also routes between them. The peers meet in a room, exchange offer and answer
// with STUN from coturn, and connect directly, or through the relay when their direct UDP path is dropped.
//
// The latch and the coordination connection go over TLS to the server namespace's address: the development
// server serves a certificate for that address from a throw-away test CA that only these tests trust.
//
// Needs root (network namespaces, nftables); skips with the reason otherwise. CI runs it as root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Connection/Client.h"
#include "Connection/Server.h"
#include "Connection/SignalingUtils.h"
#include "Connection/WebSocketSignaling.h"
#include "Quic/SessionCertificate.h"
#include "support/NetworkNamespaces.h"
#include "support/PeerPair.h"
#include "support/PeerShutdown.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Connection {
namespace {

using namespace std::chrono_literals;
using Testing::NamespaceIoThread;
using Testing::PeerNetwork;
using Testing::PeerWatch;
using Testing::ScopedLogCapture;

constexpr std::uint16_t StunPort = 3478;
// The lossy batch; TALLOWICK_NETNS_BATCH_MIB sets another size.
constexpr std::uint64_t LossyBatchMebibytes = 200;

// A file of pseudo-random bytes (incompressible, reproducible).
void WriteFile(const std::filesystem::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < bytes;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        auto n = std::min<std::uint64_t>(bytes - written, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

class NetworkNamespaceTests : public testing::Test {
public:
    static void SetUpTestSuite() {
        if (NetworkNamespaces::Unavailable() || !Testing::TestCertificates::IsAvailable()) return;
        authority_ = std::make_unique<Testing::TestCertificates>();
        serverTls_ = authority_->IssueServer("devserver", std::string("IP:") + PeerNetwork::ServerAddress);
        hostCertificate_ = Quic::SessionCertificate::CreateSelfSignedCertificate();
        joinerCertificate_ = Quic::SessionCertificate::CreateSelfSignedCertificate();
        strangerCertificate_ = Quic::SessionCertificate::CreateSelfSignedCertificate();
    }
    static void TearDownTestSuite() { authority_.reset(); }

protected:
    using NetworkNamespaces = Testing::NetworkNamespaces;

    void SetUp() override {
        if (auto reason = NetworkNamespaces::Unavailable()) GTEST_SKIP() << "Network namespace tests skipped: " << *reason;
        if (!Testing::TestCertificates::IsAvailable()) GTEST_SKIP() << "openssl is not installed (needed for the test CA)";
        if (!Testing::NamespacedCoturn::IsInstalled())
            GTEST_SKIP() << "turnserver (Debian package coturn) is not installed; scripts/install-deps.sh installs it";
        network_ = std::make_unique<PeerNetwork>();
    }

    // The servers in S and the peers' io threads in A and B.
    void StartSites(std::vector<std::string> devServerArguments = {}) {
        devServer_ = std::make_unique<Testing::NamespacedDevServer>(network_->Namespaces(), network_->S(), PeerNetwork::ServerAddress,
                                                                    serverTls_.first, serverTls_.second, std::move(devServerArguments));
        coturn_ = std::make_unique<Testing::NamespacedCoturn>(network_->Namespaces(), network_->S(), PeerNetwork::ServerAddress, StunPort);
        ioA_ = std::make_unique<NamespaceIoThread>(network_->A());
        ioB_ = std::make_unique<NamespaceIoThread>(network_->B());
    }

    static ServerSettings Settings() {
        ServerSettings settings;
        settings.IdleTimeout = 15s;
        settings.HandshakeTimeout = 5s;
        settings.RaceTimeout = 4s;
        settings.RelayConnectTimeout = 8s;
        settings.RelayAcceptTimeout = 8s;
        settings.InvalidCertificateGrace = 1s;
        settings.Latch.TestTrustedCaFile = authority_->CaFile().string();
        return settings;
    }
    static Net::WebSocketOptions SignalingOptions() {
        Net::WebSocketOptions options;
        options.TestTrustedCaFile = authority_->CaFile().string();
        return options;
    }

    // Host (A) opens a room, the joiner (B) enters its code.
    void MeetInRoom() {
        host_ = WebSocketSignaling::Create(ioA_->Executor(), devServer_->WebSocketBase(), SignalingOptions());
        auto hostConnected = ioA_->Run(host_->ConnectAsync(Role::Server, ""));
        ASSERT_TRUE(hostConnected.first) << hostConnected.second << "\n" << devServer_->LogText();
        auto room = ioA_->Run(host_->PendingRoomInfo.WaitAsync(5s));
        ASSERT_TRUE(room.id.has_value());
        joiner_ = WebSocketSignaling::Create(ioB_->Executor(), devServer_->WebSocketBase(), SignalingOptions());
        auto joinerConnected = ioB_->Run(joiner_->ConnectAsync(Role::Client, *room.id));
        ASSERT_TRUE(joinerConnected.first) << joinerConnected.second;
    }

    // Offer (B, with STUN from coturn), answer (A), the host listening and punching, the joiner racing. Ends once
    // the joiner's race is decided.
    void ConnectDirectly() {
        joinerUtils_ = std::make_unique<SignalingUtils>(ioB_->Executor(), coturn_->Address(), 0, false);
        auto offer = ioB_->Run(joinerUtils_->ConstructOfferAsync(joinerCertificate_->Thumbprint()));
        ioB_->Run(joiner_->SendAsync(offer, "offer"));

        auto received = ioA_->Run(host_->PendingOffer.WaitAsync(5s));
        hostUtils_ = std::make_unique<SignalingUtils>(ioA_->Executor(), coturn_->Address(), 0, false);
        auto answer = ioA_->Run(hostUtils_->ConstructAnswerAsync(received, hostCertificate_->Thumbprint()));
        ASSERT_FALSE(hostUtils_->ClientIps.empty());
        EXPECT_EQ(hostUtils_->ClientIps.front().ToString(), PeerNetwork::AddressB);
        hostUtils_->ReleaseHoldSockets();
        directServer_ = std::make_shared<Server>(ioA_->Executor(), hostCertificate_, Transfer::QuicPeerOptions{}, Settings());
        Track(directServer_, *ioA_);
        ioA_->Run(directServer_->StartAsync(hostUtils_->LocalPort(), hostUtils_->ClientThumbprint, hostUtils_->ClientIps,
                                            hostUtils_->ClientPorts));
        ioA_->Run(host_->SendAsync(answer, "answer"));

        joinerUtils_->ProcessAnswer(ioB_->Run(joiner_->PendingAnswer.WaitAsync(5s)));
        joinerUtils_->ReleaseHoldSockets();
        ASSERT_FALSE(joinerUtils_->Candidates.empty());
        EXPECT_EQ(joinerUtils_->Candidates.front().Address().ToString(), PeerNetwork::AddressA);
        directClient_ = std::make_shared<Client>(ioB_->Executor(), joinerCertificate_, Transfer::QuicPeerOptions{}, Settings());
        Track(directClient_, *ioB_);
        clientWatch_ = std::make_unique<PeerWatch>(directClient_);
        ioB_->Run(directClient_->StartAsync(joinerUtils_->Candidates, joinerUtils_->ServerThumbprint, joinerUtils_->ReservedPorts), 30s);
    }

    // Both sides learn the room's relay session; the host dials the relay (role "a") expecting dialerExpects,
    // the joiner listens (role "b"). Ends once both attempts have ended.
    void ConnectThroughRelay(const std::string& dialerExpects) {
        ioB_->Run(joiner_->RequestRelayAsync());
        auto joinerInfo = ioB_->Run(joiner_->PendingRelayInfo.WaitAsync(5s));
        auto hostInfo = ioA_->Run(host_->PendingRelayInfo.WaitAsync(5s));
        ASSERT_EQ(hostInfo.relay_available, true);
        ASSERT_EQ(joinerInfo.session_id, hostInfo.session_id);
        ASSERT_TRUE(hostInfo.relay_host && hostInfo.port && hostInfo.relay_url_base && hostInfo.session_id && hostInfo.token);
        ASSERT_TRUE(joinerInfo.relay_host && joinerInfo.port && joinerInfo.relay_url_base && joinerInfo.token);
        EXPECT_EQ(*hostInfo.relay_url_base, "https://" + std::string(PeerNetwork::ServerAddress) + ":" + std::to_string(devServer_->Port()));

        relayServer_ = std::make_shared<Server>(ioB_->Executor(), joinerCertificate_, Transfer::QuicPeerOptions{}, Settings());
        relayClient_ = std::make_shared<Client>(ioA_->Executor(), hostCertificate_, Transfer::QuicPeerOptions{}, Settings());
        Track(relayServer_, *ioB_);
        Track(relayClient_, *ioA_);
        auto listening = ioB_->Start(relayServer_->StartRelayAsync(*joinerInfo.relay_host, *joinerInfo.port, *joinerInfo.relay_url_base,
                                                                  *joinerInfo.session_id, *joinerInfo.token, 0,
                                                                  hostCertificate_->Thumbprint()));
        auto dialing = ioA_->Start(relayClient_->StartRelayAsync(*hostInfo.relay_host, *hostInfo.port, *hostInfo.relay_url_base,
                                                                *hostInfo.session_id, *hostInfo.token, dialerExpects, 0));
        ASSERT_EQ(dialing.wait_for(40s), std::future_status::ready);
        ASSERT_EQ(listening.wait_for(40s), std::future_status::ready);
        dialing.get();
        listening.get();
    }

    static bool Connected(NamespaceIoThread& io, Transfer::QuicPeer& peer) {
        return io.Run(peer.GotConnectedToPeer()->WaitAsync(20s), 25s);
    }

    struct TransferResult {
        bool Completed = false;
        double Seconds = 0;
    };
    // Sends one file from sender to receiver and waits until the receiver has finalised it; the copy must be
    // byte-identical (SHA-256).
    TransferResult SendFile(const std::shared_ptr<Transfer::QuicPeer>& sender, NamespaceIoThread& senderIo,
                            const std::shared_ptr<Transfer::QuicPeer>& receiver, std::uint64_t bytes, std::chrono::seconds limit) {
        Testing::TempFolder source;
        Testing::TempFolder target;
        WriteFile(source / "payload.bin", bytes);
        PeerWatch senderWatch(sender);
        PeerWatch receiverWatch(receiver);
        receiverWatch.AutoDecide(Transfer::OfferDecisionResult{target.Path().string(), 0, true});
        sender->SetSendPaths({(source / "payload.bin").string()});
        sender->SetIsSending(true);
        const auto started = std::chrono::steady_clock::now();
        senderIo.Run(sender->StartSending());
        TransferResult result;
        bool received = receiverWatch.WaitFor([&] { return !receiverWatch.ReceivedPaths().empty(); }, limit);
        result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_TRUE(received) << "the batch did not arrive within " << limit.count() << " s";
        EXPECT_TRUE(senderWatch.WaitFor([&] {
            auto outcome = sender->FileTransferCompleted();
            return outcome && outcome->IsCompleted();
        }, 20s));
        EXPECT_EQ(sender->FileTransferCompleted()->TryGet(), Transfer::FileTransferStatus::Completed);
        if (!received) return result;
        const auto copy = target / "payload.bin";
        EXPECT_EQ(std::filesystem::file_size(copy), bytes);
        const bool identical = Testing::Sha256File(copy.string()) == Testing::Sha256File((source / "payload.bin").string());
        EXPECT_TRUE(identical) << "the received copy differs from the file sent";
        result.Completed = identical && sender->FileTransferCompleted()->TryGet() == Transfer::FileTransferStatus::Completed;
        return result;
    }

    // The relay path with 2 % incoming UDP loss at both peers and 25 ms added by the relay each way; one batch of
    // the given size from A to B, byte-identical; prints the figure.
    void SendOverLossyDelayedRelay(std::uint64_t mebibytes, std::chrono::seconds limit) {
        StartSites({"--relay-delay-ms", "25"});
        network_->AddIncomingUdpLoss(2);
        MeetInRoom();
        ASSERT_FALSE(HasFatalFailure());
        ConnectThroughRelay(joinerCertificate_->Thumbprint());
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(Connected(*ioA_, *relayClient_)) << relayClient_->RelayFailureReason().value_or("");
        ASSERT_TRUE(Connected(*ioB_, *relayServer_)) << relayServer_->RelayFailureReason().value_or("");

        auto result = SendFile(relayClient_, *ioA_, relayServer_, mebibytes << 20, limit);
        ASSERT_TRUE(result.Completed);
        auto [seenA, droppedA] = network_->LossCounters(network_->A());
        auto [seenB, droppedB] = network_->LossCounters(network_->B());
        std::printf("[ figure ] %llu MiB over the relay with 2 %% loss and +50 ms round trip: %.1f s, %.2f MiB/s "
                    "(datagrams dropped: A %llu of %llu, B %llu of %llu)\n",
                    static_cast<unsigned long long>(mebibytes), result.Seconds, static_cast<double>(mebibytes) / result.Seconds,
                    static_cast<unsigned long long>(droppedA), static_cast<unsigned long long>(seenA),
                    static_cast<unsigned long long>(droppedB), static_cast<unsigned long long>(seenB));
        // The loss really happened, at about the share asked for (the receiving side sees most datagrams).
        ASSERT_GT(seenB, 2000u);
        const double share = static_cast<double>(droppedB) / static_cast<double>(seenB);
        EXPECT_GT(share, 0.01);
        EXPECT_LT(share, 0.03);
    }

    void Track(std::shared_ptr<Transfer::QuicPeer> peer, NamespaceIoThread& io) { peers_.emplace_back(std::move(peer), &io); }

    void TearDown() override {
        for (auto& [peer, io] : peers_) Testing::StopAndDispose(*io, *peer);
        peers_.clear();
        clientWatch_.reset();
        directServer_.reset();
        directClient_.reset();
        relayServer_.reset();
        relayClient_.reset();
        try {
            if (host_) ioA_->Run(host_->DisposeAsync());
            if (joiner_) ioB_->Run(joiner_->DisposeAsync());
        } catch (...) {
        }
        host_.reset();
        joiner_.reset();
        hostUtils_.reset();
        joinerUtils_.reset();
        ioA_.reset();
        ioB_.reset();
        coturn_.reset();
        devServer_.reset();
        network_.reset(); // stops the servers, then deletes the namespaces
    }

    static inline std::unique_ptr<Testing::TestCertificates> authority_;
    static inline std::pair<std::filesystem::path, std::filesystem::path> serverTls_;
    static inline std::shared_ptr<const Quic::SessionCertificate> hostCertificate_;
    static inline std::shared_ptr<const Quic::SessionCertificate> joinerCertificate_;
    static inline std::shared_ptr<const Quic::SessionCertificate> strangerCertificate_;

    std::unique_ptr<PeerNetwork> network_;
    std::unique_ptr<Testing::NamespacedDevServer> devServer_;
    std::unique_ptr<Testing::NamespacedCoturn> coturn_;
    std::unique_ptr<NamespaceIoThread> ioA_;
    std::unique_ptr<NamespaceIoThread> ioB_;
    std::shared_ptr<WebSocketSignaling> host_;
    std::shared_ptr<WebSocketSignaling> joiner_;
    std::unique_ptr<SignalingUtils> hostUtils_;
    std::unique_ptr<SignalingUtils> joinerUtils_;
    std::shared_ptr<Server> directServer_;
    std::shared_ptr<Client> directClient_;
    std::unique_ptr<PeerWatch> clientWatch_;
    std::shared_ptr<Server> relayServer_;
    std::shared_ptr<Client> relayClient_;
    std::vector<std::pair<std::shared_ptr<Transfer::QuicPeer>, NamespaceIoThread*>> peers_;
};

TEST_F(NetworkNamespaceTests, PeersInTheirOwnNetworksConnectDirectlyAndCarryABatch) {
    ScopedLogCapture log;
    StartSites();
    MeetInRoom();
    ASSERT_FALSE(HasFatalFailure());
    ConnectDirectly();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Connected(*ioB_, *directClient_));
    ASSERT_TRUE(Connected(*ioA_, *directServer_));
    // The winning path is the direct one: the joiner dialled A's own address, the host saw B's.
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Client] RACE WON! Connected to " + std::string(PeerNetwork::AddressA) + ":" +
                                                           std::to_string(hostUtils_->LocalPort())));
    auto accepted = log->Find(Log::Level::Information, "[Server] Accepted candidate connection from ");
    ASSERT_FALSE(accepted.empty());
    EXPECT_NE(accepted.front().Message.find(std::string(PeerNetwork::AddressB) + "]:"), std::string::npos) << accepted.front().Message;
    EXPECT_EQ(directClient_->State(), Transfer::PeerState::Idle);
    EXPECT_EQ(directServer_->State(), Transfer::PeerState::Idle);
    // coturn in S answered both sides across the network; there is no address translation, so it saw their own.
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[ICE] Server STUN Public Endpoint: " + std::string(PeerNetwork::AddressA) + ":" +
                                                           std::to_string(hostUtils_->LocalPort())));
    auto stun = log->Find(Log::Level::Information, "[Client-Offer] STUN summary: ");
    ASSERT_EQ(stun.size(), 1u);
    EXPECT_EQ(stun.front().Message.find("STUN summary: 0/"), std::string::npos) << stun.front().Message;

    auto result = SendFile(directServer_, *ioA_, directClient_, 4u << 20, 60s);
    EXPECT_TRUE(result.Completed);
}

TEST_F(NetworkNamespaceTests, DroppedDirectPathFallsBackToTheRelayAndCarriesABatch) {
    ScopedLogCapture log;
    StartSites();
    network_->BlockDirectUdp();
    MeetInRoom();
    ASSERT_FALSE(HasFatalFailure());
    ConnectDirectly();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(Connected(*ioB_, *directClient_));
    EXPECT_EQ(clientWatch_->Disconnects(), std::vector<std::string>{Client::FirewallText});
    EXPECT_FALSE(directServer_->HasWinner());
    // The direct attempts were made and the rules dropped them: the host's punches and the joiner's handshakes.
    EXPECT_GT(network_->DirectDrops(network_->A()), 0u);
    EXPECT_GT(network_->DirectDrops(network_->B()), 0u);
    ioA_->Run(directServer_->StopAsync());

    ConnectThroughRelay(joinerCertificate_->Thumbprint());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Connected(*ioA_, *relayClient_)) << relayClient_->RelayFailureReason().value_or("") << "\n" << devServer_->LogText();
    ASSERT_TRUE(Connected(*ioB_, *relayServer_)) << relayServer_->RelayFailureReason().value_or("");
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Client] Relay connection established to " + std::string(PeerNetwork::ServerAddress) + ":"));
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Server] Relay connection fully established"));
    EXPECT_FALSE(relayClient_->RelayFailureReason());
    EXPECT_FALSE(relayServer_->RelayFailureReason());

    auto result = SendFile(relayClient_, *ioA_, relayServer_, 4u << 20, 60s);
    EXPECT_TRUE(result.Completed);
}

TEST_F(NetworkNamespaceTests, WrongThumbprintOnTheRelayPathGivesNoConnectionAndTheReason) {
    ScopedLogCapture log;
    StartSites();
    network_->BlockDirectUdp();
    MeetInRoom();
    ASSERT_FALSE(HasFatalFailure());
    // The host expects a certificate that the joiner does not present.
    ConnectThroughRelay(strangerCertificate_->Thumbprint());
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(Connected(*ioA_, *relayClient_));
    EXPECT_FALSE(Connected(*ioB_, *relayServer_));
    EXPECT_TRUE(log->Contains(Log::Level::Warning, "[Peer] Relay certificate mismatch! Actual: " + joinerCertificate_->Thumbprint()));
    ASSERT_TRUE(relayClient_->RelayFailureReason());
    EXPECT_EQ(relayClient_->RelayFailureReason()->rfind("exception: QuicException: ", 0), 0u) << *relayClient_->RelayFailureReason();
    ASSERT_TRUE(relayServer_->RelayFailureReason());
    EXPECT_NE(relayClient_->State(), Transfer::PeerState::Idle);
    EXPECT_NE(relayServer_->State(), Transfer::PeerState::Idle);
}

// 2 % of the UDP datagrams reaching either peer are dropped, and the relay holds every datagram 25 ms (50 ms
// more round trip). The batch must arrive byte-identical; its time and throughput are printed.
TEST_F(NetworkNamespaceTests, LossyDelayedRelayPathCarriesALargeBatchByteIdentical) {
    std::uint64_t mebibytes = LossyBatchMebibytes;
    if (const char* size = std::getenv("TALLOWICK_NETNS_BATCH_MIB")) mebibytes = std::stoull(size);
    SendOverLossyDelayedRelay(mebibytes, std::chrono::seconds(60 + mebibytes / 2));
}

// The fixture leaves nothing behind: its namespaces (and with them their links) and the processes it started
// in them are gone once it ends.
TEST(NetworkNamespaceFixtureTests, RemovesItsNamespacesAndProcesses) {
    if (auto reason = Testing::NetworkNamespaces::Unavailable()) GTEST_SKIP() << "Network namespace tests skipped: " << *reason;
    std::vector<std::string> names;
    pid_t pid = -1;
    {
        PeerNetwork network;
        names = {network.A(), network.B(), network.S()};
        auto& process = network.Namespaces().Start(network.S(), "/bin/sleep", {"60"}, "sleep.log");
        pid = process.Pid();
        auto listed = Testing::RunCommand({"ip", "netns", "list"}).Output;
        for (const auto& name : names) EXPECT_NE(listed.find(name), std::string::npos) << name;
        // A and B reach each other only through S.
        EXPECT_EQ(Testing::RunCommand({"ip", "-n", network.A(), "route", "get", PeerNetwork::AddressB}).ExitCode, 0);
        EXPECT_NE(Testing::RunCommand({"ip", "-n", network.A(), "route", "get", "192.0.2.1"}).ExitCode, 0);
    }
    auto listed = Testing::RunCommand({"ip", "netns", "list"}).Output;
    for (const auto& name : names) EXPECT_EQ(listed.find(name), std::string::npos) << name;
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

} // namespace
} // namespace Merrowgate::Connection
