/*
 * Drives two signaling clients through one room of a real development server: room code, offer,
 * answer, role swap, relay request and departure. One client sends and the test waits up to five
 * seconds on the other's pending result, so later steps rest on the earlier ones. Both servers are
 * shared by the suite, and the STUN result is checked only when that server's program is present.
 * Disconnect handlers and the test share the lists of reasons under one mutex.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Connection/SignalingUtils.h"
#include "Connection/WebSocketSignaling.h"
#include "Connection/CoordinationJsonContext.h"
#include "support/CoturnFixture.h"
#include "support/DevServerFixture.h"
#include "support/IoThread.h"

using namespace Merrowgate;
using namespace Merrowgate::Connection;
using namespace Merrowgate::Testing;
using namespace std::chrono_literals;

namespace {
// The returned function keeps only the pointer, so the address text must outlive it; the string
// literals passed below do.
Net::NetworkInterfaceProvider LoopbackOnly(const char* address) {
    // Offered addresses stay on loopback: 127.0.0.x on a made-up interface.
    return [address] {
        return std::vector<Net::NetworkInterfaceInfo>{{"test0", "test0", true, false, {IpAddress::Parse(address)}}};
    };
}
} // namespace

// The servers are static because the suite hooks run once, outside any test object. A null stun_
// means the STUN program is absent, and the test branches on that.
class SignalingEndToEndTests : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<DevServerProcess>();
        if (CoturnProcess::IsInstalled()) stun_ = std::make_unique<CoturnProcess>();
    }
    static void TearDownTestSuite() {
        stun_.reset();
        server_.reset();
    }
    static inline std::unique_ptr<DevServerProcess> server_;
    static inline std::unique_ptr<CoturnProcess> stun_;
};

TEST_F(SignalingEndToEndTests, TwoClientsMeetExchangeOfferAnswerSwapAndRelay) {
    // Declared first, so it is destroyed last, after the clients and utilities that use its
    // executor.
    IoThread io;
    const std::string stunServer = stun_ ? stun_->Address() : "";
    const std::string hostThumbprint = "FFEEDDCCBBAA99887766554433221100FFEEDDCC";
    const std::string joinerThumbprint = "00112233445566778899AABBCCDDEEFF00112233";

    // Host opens a room.
    auto host = WebSocketSignaling::Create(io.Executor(), server_->WebSocketBase());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> hostDisconnects, joinerDisconnects;
    host->OnDisconnected.Add([&](const std::string&, const std::string& reason) {
        std::lock_guard lock(mutex);
        hostDisconnects.push_back(reason);
        changed.notify_all();
    });
    // The handler is added before connecting, so that no disconnect can go unrecorded. The host
    // names no room; its code arrives through PendingRoomInfo.
    ASSERT_TRUE(io.Run(host->ConnectAsync(Role::Server, "")).first);
    auto room = io.Run(host->PendingRoomInfo.WaitAsync(5s));
    // Fatal on failure, because the joiner dereferences the id below.
    ASSERT_TRUE(room.id.has_value());

    // Joiner enters the code, builds the offer and sends it.
    auto joiner = WebSocketSignaling::Create(io.Executor(), server_->WebSocketBase());
    joiner->OnDisconnected.Add([&](const std::string&, const std::string& reason) {
        std::lock_guard lock(mutex);
        joinerDisconnects.push_back(reason);
        changed.notify_all();
    });
    ASSERT_TRUE(io.Run(joiner->ConnectAsync(Role::Client, *room.id)).first);
    SignalingUtils joinerUtils(io.Executor(), stunServer, 0, false, LoopbackOnly("127.0.0.2"));
    auto offer = io.Run(joinerUtils.ConstructOfferAsync(joinerThumbprint));
    io.Run(joiner->SendAsync(offer, "offer"));

    // Host answers.
    auto receivedOffer = io.Run(host->PendingOffer.WaitAsync(5s));
    EXPECT_EQ(receivedOffer, offer);
    SignalingUtils hostUtils(io.Executor(), stunServer, 0, false, LoopbackOnly("127.0.0.3"));
    auto answer = io.Run(hostUtils.ConstructAnswerAsync(receivedOffer, hostThumbprint));
    // Building the answer also reads the offer, so the joiner's thumbprint, address and ports must
    // now be known to the host.
    EXPECT_EQ(hostUtils.ClientThumbprint, joinerThumbprint);
    EXPECT_EQ(hostUtils.ClientIps.front(), IpAddress::Parse("127.0.0.2"));
    EXPECT_GE(hostUtils.ClientPorts.size(), 25u);
    // Done only once the answer is built. The expected candidates below still read LocalPort()
    // after the release.
    hostUtils.ReleaseHoldSockets();
    io.Run(host->SendAsync(answer, "answer"));

    // Joiner reads the answer.
    joinerUtils.ProcessAnswer(io.Run(joiner->PendingAnswer.WaitAsync(5s)));
    joinerUtils.ReleaseHoldSockets();
    EXPECT_EQ(joinerUtils.ServerThumbprint, hostThumbprint);
    // Fatal on failure, since front() on an empty vector is undefined.
    ASSERT_FALSE(joinerUtils.Candidates.empty());
    EXPECT_EQ(joinerUtils.Candidates.front(), (IpEndpoint{IpAddress::Parse("127.0.0.3"), static_cast<std::uint16_t>(hostUtils.LocalPort())}));
    if (stun_) {
        ASSERT_EQ(joinerUtils.Candidates.size(), 2u);
        EXPECT_EQ(joinerUtils.Candidates.back(), (IpEndpoint{IpAddress::Parse("127.0.0.1"), static_cast<std::uint16_t>(hostUtils.LocalPort())}));
    }

    // The joiner asks to swap roles; the host gets the request as text.
    auto swap = Connection::CoordinationJsonContext::Write(Connection::SwapRolesRequest::Create("joiner", "direct_connection_timeout"));
    io.Run(joiner->SendAsync(swap, "swap_roles"));
    EXPECT_EQ(io.Run(host->PendingSwapRoles.WaitAsync(5s)), swap);

    // A relay request reaches both sides' relay result.
    ASSERT_EQ(joiner->Socket().State(), Net::WebSocketState::Open);
    io.Run(joiner->RequestRelayAsync());
    auto joinerRelay = io.Run(joiner->PendingRelayInfo.WaitAsync(5s));
    auto hostRelay = io.Run(host->PendingRelayInfo.WaitAsync(5s));
    ASSERT_TRUE(joinerRelay.relay_available.has_value());
    // The test does not fix whether a relay is available, only that both sides hear the same
    // answer and session id.
    EXPECT_EQ(joinerRelay.relay_available, hostRelay.relay_available);
    EXPECT_EQ(joinerRelay.session_id, hostRelay.session_id);

    // The host leaves: the joiner is told the room is gone; the host's own close is reported without a reason.
    io.Run(host->DisposeAsync());
    {
        std::unique_lock lock(mutex);
        // The predicate waits for both sides, in whichever order they report, and also covers
        // reports that came before the wait began.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !joinerDisconnects.empty() && !hostDisconnects.empty(); }));
        // Comparing whole vectors also catches a disconnect that is reported twice.
        EXPECT_EQ(joinerDisconnects, std::vector<std::string>{"host left the room"});
        EXPECT_EQ(hostDisconnects, std::vector<std::string>{""});
    }
    io.Run(joiner->DisposeAsync());
}
