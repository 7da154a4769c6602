// Two main view models in one process, each with real peers, the real coordination client and offer/answer
// builder, meeting through the development server on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "Adapters/CoreConnectionAdapters.h"
#include "ViewModels/MainWindowViewModel.h"
#include "support/DevServerFixture.h"
#include "support/ViewModelHarness.h"

using namespace Merrowgate;
using namespace Merrowgate::Gui;
using namespace Merrowgate::Gui::Testing;
using namespace std::chrono_literals;

namespace {

Net::NetworkInterfaceProvider LoopbackOnly(const char* address) {
    return [address] {
        return std::vector<Net::NetworkInterfaceInfo>{{"test0", "test0", true, false, {IpAddress::Parse(address)}}};
    };
}

// One side: a harness (its own core threads and UI dispatcher) with the production connection ports.
struct Side {
    explicit Side(const char* address) {
        h.settings->stored.StunServer = std::string();
        h.timings = ViewModelTimings{}; // the program's own time-outs
        auto deps = h.Dependencies();
        const auto core = h.Core().get_executor();
        deps.Peers = std::make_shared<CorePeerFactory>(core);
        deps.Coordination = std::make_shared<CoreCoordinationClientFactory>(core);
        deps.OfferAnswer = std::make_shared<CoreOfferAnswerBuilderFactory>(core, LoopbackOnly(address));
        vm = std::make_unique<MainWindowViewModel>(deps);
        h.Drain();
    }
    ~Side() {
        PumpUntil([&] { return !vm->IsConnecting(); });
        vm->Dispose();
        h.Drain();
        vm.reset();
    }
    ViewModelHarness h;
    std::unique_ptr<MainWindowViewModel> vm;
};

class SessionEndToEndTests : public Merrowgate::Testing::DevServerFixture {
protected:
    void SetUp() override {
        setenv("TALLOWICK_SIGNALING_URL", Server().WebSocketBase().c_str(), 1);
        setenv("TALLOWICK_STUN_SERVER", "", 1);
    }
};

void Meet(Side& host, Side& joiner) {
    host.vm->CreateRoomCommand()->Execute();
    ASSERT_TRUE(PumpUntil([&] { return host.vm->State() == AppState::WaitingForConnection; }, 15s));
    const QString code = host.vm->RoomCode();
    ASSERT_FALSE(code.isEmpty());
    joiner.vm->SetRoomCode(code.toLower() + QStringLiteral("  "));
    joiner.vm->JoinRoomCommand()->Execute();
    ASSERT_TRUE(PumpUntil(
        [&] { return host.vm->State() == AppState::InRoom_Idle && joiner.vm->State() == AppState::InRoom_Idle; }, 30s))
        << "host " << ToString(host.vm->State()) << ", joiner " << ToString(joiner.vm->State()) << "; "
        << host.vm->GlobalAlertText().toStdString() << joiner.vm->GlobalAlertText().toStdString();
    EXPECT_EQ(joiner.vm->RoomCode(), code);
    EXPECT_EQ(host.vm->RoomCode(), code);
    EXPECT_FALSE(host.vm->IsRelayModeActive());
    EXPECT_FALSE(joiner.vm->IsRelayModeActive());
}

TEST_F(SessionEndToEndTests, HostJoinAndTheJoinerLeaves) {
    Side host("127.0.0.1");
    Side joiner("127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(Meet(host, joiner));
    // Both close their coordination link after a while; the session stays.
    ASSERT_TRUE(PumpUntil([&] { return !host.vm->IsConnecting() && !joiner.vm->IsConnecting(); }, 15s));
    EXPECT_EQ(host.vm->State(), AppState::InRoom_Idle);

    joiner.vm->BackToLobbyCommand()->Execute();
    ASSERT_TRUE(PumpUntil([&] { return host.vm->State() == AppState::Lobby && host.vm->IsGlobalAlertVisible(); }, 15s));
    EXPECT_EQ(host.vm->GlobalAlertTitle(), QStringLiteral("Disconnected"));
    EXPECT_EQ(host.vm->GlobalAlertText(), QStringLiteral("Connection Error: Your peer has left the session."));
    EXPECT_EQ(joiner.vm->State(), AppState::Lobby);
    EXPECT_FALSE(joiner.vm->IsGlobalAlertVisible());
}

TEST_F(SessionEndToEndTests, HostJoinAndTheHostLeaves) {
    Side host("127.0.0.1");
    Side joiner("127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(Meet(host, joiner));
    ASSERT_TRUE(PumpUntil([&] { return !host.vm->IsConnecting() && !joiner.vm->IsConnecting(); }, 15s));

    host.vm->BackToLobbyCommand()->Execute();
    ASSERT_TRUE(PumpUntil([&] { return joiner.vm->State() == AppState::Lobby && joiner.vm->IsGlobalAlertVisible(); }, 15s));
    EXPECT_EQ(joiner.vm->GlobalAlertText(), QStringLiteral("Connection Error: Your peer has left the session."));
    EXPECT_FALSE(host.vm->IsGlobalAlertVisible());
}

} // namespace
