// The application state machine: the whole transition table, the order of one transition, flashes and state
// toasts, the wake lock and the entry actions.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "support/TestLogSink.h"
#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {
namespace {

using S = AppState;
using T = AppTrigger;
using Merrowgate::Testing::ScopedLogCapture;

// Drives a fresh view model into the state through its own triggers.
void GoTo(ViewModelHarness& h, S state) {
    h.settings->stored.AcceptedEulaHash = state == S::Eula ? "" : h.eulaHash;
    auto& vm = h.Create();
    const std::map<S, std::vector<T>> paths = {
        {S::Eula, {}},
        {S::Lobby, {}},
        {S::WaitingForConnection, {T::Wait}},
        {S::InRoom_Idle, {T::EnterRoom}},
        {S::InRoom_Gathering, {T::EnterRoom, T::StartGathering}},
        {S::InRoom_Negotiating, {T::EnterRoom, T::StartNegotiation}},
        {S::InRoom_Transferring, {T::EnterRoom, T::StartNegotiation, T::AcceptOffer}},
        {S::InRoom_Paused, {T::EnterRoom, T::StartNegotiation, T::AcceptOffer, T::Pause}},
        {S::Account, {T::OpenAccount}},
        {S::TwoFactorVerification, {T::OpenAccount, T::Open2fa}},
        {S::Settings, {T::OpenSettings}},
        {S::About, {T::OpenAbout}},
    };
    for (T trigger : paths.at(state)) ASSERT_TRUE(vm.TryFire(trigger));
    h.Drain();
    ASSERT_EQ(vm.State(), state);
}

enum class Outcome { Goes, Ignored, Refused };
struct Row {
    S From;
    T Trigger;
    Outcome Result;
    S To;
};

// The table as the product defines it: every (state, trigger) pair not listed here is refused.
std::vector<Row> Table() {
    return {
        {S::Eula, T::AcceptEula, Outcome::Goes, S::Lobby},
        {S::Eula, T::Disconnect, Outcome::Ignored, S::Eula},
        {S::Eula, T::Cancel, Outcome::Ignored, S::Eula},
        {S::Lobby, T::ShowEula, Outcome::Goes, S::Eula},
        {S::Lobby, T::Wait, Outcome::Goes, S::WaitingForConnection},
        {S::Lobby, T::EnterRoom, Outcome::Goes, S::InRoom_Idle},
        {S::Lobby, T::OpenSettings, Outcome::Goes, S::Settings},
        {S::Lobby, T::OpenAbout, Outcome::Goes, S::About},
        {S::Lobby, T::OpenAccount, Outcome::Goes, S::Account},
        {S::Lobby, T::Disconnect, Outcome::Ignored, S::Lobby},
        {S::Lobby, T::Cancel, Outcome::Ignored, S::Lobby},
        {S::WaitingForConnection, T::EnterRoom, Outcome::Goes, S::InRoom_Idle},
        {S::WaitingForConnection, T::Disconnect, Outcome::Goes, S::Lobby},
        {S::WaitingForConnection, T::Cancel, Outcome::Ignored, S::WaitingForConnection},
        {S::InRoom_Idle, T::StartGathering, Outcome::Goes, S::InRoom_Gathering},
        {S::InRoom_Idle, T::StartNegotiation, Outcome::Goes, S::InRoom_Negotiating},
        {S::InRoom_Idle, T::Disconnect, Outcome::Goes, S::Lobby},
        {S::InRoom_Gathering, T::StartNegotiation, Outcome::Goes, S::InRoom_Negotiating},
        {S::InRoom_Gathering, T::Cancel, Outcome::Goes, S::InRoom_Idle},
        {S::InRoom_Gathering, T::Disconnect, Outcome::Goes, S::Lobby},
        {S::InRoom_Negotiating, T::AcceptOffer, Outcome::Goes, S::InRoom_Transferring},
        {S::InRoom_Negotiating, T::Cancel, Outcome::Goes, S::InRoom_Idle},
        {S::InRoom_Negotiating, T::Disconnect, Outcome::Goes, S::Lobby},
        {S::InRoom_Transferring, T::FinishTransfer, Outcome::Goes, S::InRoom_Idle},
        {S::InRoom_Transferring, T::Cancel, Outcome::Goes, S::InRoom_Idle},
        {S::InRoom_Transferring, T::Pause, Outcome::Goes, S::InRoom_Paused},
        {S::InRoom_Transferring, T::Disconnect, Outcome::Goes, S::Lobby},
        {S::InRoom_Paused, T::Resume, Outcome::Goes, S::InRoom_Transferring},
        {S::InRoom_Paused, T::Cancel, Outcome::Goes, S::InRoom_Idle},
        {S::InRoom_Paused, T::Disconnect, Outcome::Goes, S::Lobby},
        {S::Settings, T::CloseSettings, Outcome::Goes, S::Lobby},
        {S::Settings, T::OpenAbout, Outcome::Goes, S::About},
        {S::Settings, T::Disconnect, Outcome::Ignored, S::Settings},
        {S::About, T::CloseAbout, Outcome::Goes, S::Settings},
        {S::About, T::Disconnect, Outcome::Ignored, S::About},
        {S::Account, T::CloseAccount, Outcome::Goes, S::Lobby},
        {S::Account, T::Open2fa, Outcome::Goes, S::TwoFactorVerification},
        {S::TwoFactorVerification, T::Close2fa, Outcome::Goes, S::Account},
    };
}

TEST(StateMachineTests, EveryStateAndTriggerFollowsTheTable) {
    std::map<std::pair<S, T>, Row> rows;
    for (const auto& row : Table()) rows.emplace(std::pair{row.From, row.Trigger}, row);

    ViewModelHarness h;
    for (int s = 0; s < AppStateCount; ++s) {
        for (int t = 0; t < AppTriggerCount; ++t) {
            const auto state = static_cast<S>(s);
            const auto trigger = static_cast<T>(t);
            SCOPED_TRACE(std::string(ToString(state)) + " x " + std::string(ToString(trigger)));
            GoTo(h, state);
            auto& vm = h.Vm();
            ScopedLogCapture log;
            const auto it = rows.find({state, trigger});
            const Row row = it != rows.end() ? it->second : Row{state, trigger, Outcome::Refused, state};

            const bool result = vm.TryFire(trigger);
            h.Drain();

            EXPECT_EQ(result, row.Result != Outcome::Refused);
            EXPECT_EQ(vm.State(), row.To);
            // Only a real transition logs; ignored and refused triggers log nothing.
            EXPECT_EQ(log->Count(Log::Level::Debug, "[UI State]"), row.Result == Outcome::Goes ? 1u : 0u);
            EXPECT_EQ(h.wakeLock->IsHeld(), vm.IsSleepPrevented());
        }
    }
}

TEST(StateMachineTests, AFreshViewModelWithTheAcceptedEulaIsInTheLobbyWithoutATransition) {
    ViewModelHarness h;
    ScopedLogCapture log;
    auto& vm = h.Create();
    EXPECT_EQ(vm.State(), S::Lobby);
    EXPECT_FALSE(log->Contains(Log::Level::Debug, "[UI State]"));
    EXPECT_EQ(h.wakeLock->locks, 0);
}

} // namespace
} // namespace Merrowgate::Gui::Testing
