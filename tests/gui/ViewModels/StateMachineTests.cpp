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
    // The stored hash decides the start state at the moment the view model is created, so it has
    // to be set before Create: with h.eulaHash the view model starts in Lobby, for S::Eula it
    // starts in Eula. The settings object outlives one GoTo, hence it is set on each call.
    h.settings->stored.AcceptedEulaHash = state == S::Eula ? "" : h.eulaHash;
    auto& vm = h.Create();
    // Triggers that lead from the start state to each state; Eula and Lobby are start states and
    // need none. InRoom_Paused, for example, goes Lobby, EnterRoom to InRoom_Idle,
    // StartNegotiation to InRoom_Negotiating, AcceptOffer to InRoom_Transferring, Pause to
    // InRoom_Paused. A new AppState needs an entry here as well as rows in Table.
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
    // at() throws std::out_of_range for a state without a path, so a forgotten entry ends the test
    // instead of leaving it in the start state. The ASSERT macros return without a value, which is
    // why GoTo must stay void.
    for (T trigger : paths.at(state)) ASSERT_TRUE(vm.TryFire(trigger));
    // Work the path has posted to the UI thread runs here, before the caller starts counting log
    // lines, toasts or flashes of its own trigger.
    h.Drain();
    ASSERT_EQ(vm.State(), state);
}

// Goes means TryFire gives true and the state becomes To. Ignored also gives true but leaves the
// state alone and logs no transition. Refused gives false and leaves the state alone.
enum class Outcome { Goes, Ignored, Refused };
// One expected result for a pair of state and trigger. In an Ignored or Refused row To equals
// From, so the final state can be checked the same way for all three outcomes.
struct Row {
    S From;
    T Trigger;
    Outcome Result;
    S To;
};

// The table as the product defines it: every (state, trigger) pair not listed here is refused.
std::vector<Row> Table() {
    // Ignored and refused differ by state: Disconnect in Settings is listed as ignored, while
    // Cancel there is not listed and is therefore refused. CloseAbout leads to Settings even if
    // About was opened from Lobby. Each pair may appear once.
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

// Tries the full product of states and triggers, so a transition added to the view model without a
// row in Table fails here as an unexpected success, and a row without its transition fails as an
// unexpected refusal.
TEST(StateMachineTests, EveryStateAndTriggerFollowsTheTable) {
    std::map<std::pair<S, T>, Row> rows;
    // emplace keeps the first row of a pair and drops later ones without a word, so a changed rule
    // must replace its row, not be added below it.
    for (const auto& row : Table()) rows.emplace(std::pair{row.From, row.Trigger}, row);

    ViewModelHarness h;
    // The casts below rely on the enumerators of AppState and AppTrigger running from 0 without
    // gaps up to their counts.
    for (int s = 0; s < AppStateCount; ++s) {
        for (int t = 0; t < AppTriggerCount; ++t) {
            const auto state = static_cast<S>(s);
            const auto trigger = static_cast<T>(t);
            SCOPED_TRACE(std::string(ToString(state)) + " x " + std::string(ToString(trigger)));
            GoTo(h, state);
            auto& vm = h.Vm();
            // Capturing starts after GoTo, because the transitions on the way to the state log
            // "[UI State]" lines too and would spoil the count of exactly one.
            ScopedLogCapture log;
            const auto it = rows.find({state, trigger});
            // A pair that is not in the table gets a made-up Refused row that stays where it is:
            // Pause in Lobby becomes {Lobby, Pause, Refused, Lobby}. The checks below then need no
            // special case.
            const Row row = it != rows.end() ? it->second : Row{state, trigger, Outcome::Refused, state};

            const bool result = vm.TryFire(trigger);
            h.Drain();

            EXPECT_EQ(result, row.Result != Outcome::Refused);
            EXPECT_EQ(vm.State(), row.To);
            // Only a real transition logs; ignored and refused triggers log nothing.
            EXPECT_EQ(log->Count(Log::Level::Debug, "[UI State]"), row.Result == Outcome::Goes ? 1u : 0u);
            // Compares the lock with the view model's own flag after each pair; which states
            // should hold it is pinned down by the wake lock test further below.
            EXPECT_EQ(h.wakeLock->IsHeld(), vm.IsSleepPrevented());
        }
    }
}

// Here the capture starts before Create, so a transition logged during construction would be seen.
// Starting in Lobby must be a plain initial state, with no lock taken on the way.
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

namespace Merrowgate::Gui::Testing {
namespace {

// Flashes and state toasts of single transitions, one row each.
struct EffectRow {
    const char* Name;
    S From;
    bool Sending;  // IsSending before the trigger
    T Trigger;
    // True expects exactly one flash, false expects none.
    bool Flash;
    const char* Toast; // title of the toast, or nullptr
    // Compared only when Toast is set; rows without a toast leave it at {}.
    NotificationType Kind;
};

// The rows show that the trigger alone does not decide. StartNegotiation flashes for an incoming
// offer but not when IsSending is set, and Disconnect flashes when leaving InRoom_Idle but not
// when a host stops waiting.
TEST(StateMachineTests, FlashesAndStateToastsFollowTheirRules) {
    const std::vector<EffectRow> rows = {
        {"peer joined the host", S::WaitingForConnection, false, T::EnterRoom, true, "Session Joined", NotificationType::Success},
        {"joiner entered", S::Lobby, false, T::EnterRoom, true, "Session Joined", NotificationType::Success},
        {"incoming offer", S::InRoom_Idle, false, T::StartNegotiation, true, nullptr, {}},
        {"own offer", S::InRoom_Gathering, true, T::StartNegotiation, false, nullptr, {}},
        {"transfer accepted", S::InRoom_Negotiating, false, T::AcceptOffer, false, "Transfer Started", NotificationType::Information},
        {"transfer finished", S::InRoom_Transferring, false, T::FinishTransfer, true, nullptr, {}},
        {"transfer cancelled", S::InRoom_Transferring, false, T::Cancel, true, nullptr, {}},
        {"paused", S::InRoom_Transferring, false, T::Pause, false, "Transfer Paused", NotificationType::Warning},
        {"resumed", S::InRoom_Paused, false, T::Resume, false, "Transfer Resumed", NotificationType::Information},
        {"peer left the room", S::InRoom_Idle, false, T::Disconnect, true, nullptr, {}},
        {"host stops waiting", S::WaitingForConnection, false, T::Disconnect, false, nullptr, {}},
        {"gathering started", S::InRoom_Idle, false, T::StartGathering, false, nullptr, {}},
        {"settings opened", S::Lobby, false, T::OpenSettings, false, nullptr, {}},
        {"ignored disconnect in the lobby", S::Lobby, false, T::Disconnect, false, nullptr, {}},
    };
    ViewModelHarness h;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        GoTo(h, row.From);
        auto& vm = h.Vm();
        // Attached for each row, since GoTo has just created a new view model.
        h.AttachToastHost();
        if (row.Sending) vm.SetIsSending(true);
        // The path to the start state has effects of its own. Reaching InRoom_Transferring passes
        // EnterRoom and StartNegotiation, which flash once each by the rows above, so without this
        // reset the count would start at 2.
        h.toasts->toasts.clear();
        h.ui->flashes = 0;
        vm.TryFire(row.Trigger);
        h.Drain();
        EXPECT_EQ(h.ui->flashes, row.Flash ? 1 : 0);
        if (row.Toast) {
            ASSERT_EQ(h.toasts->toasts.size(), 1u);
            EXPECT_EQ(h.toasts->toasts[0].Title, row.Toast);
            EXPECT_EQ(h.toasts->toasts[0].Kind, row.Kind);
        } else {
            EXPECT_TRUE(h.toasts->toasts.empty());
        }
    }
}

TEST(StateMachineTests, TheWakeLockIsHeldExactlyInTheRoomAndWhileWaiting) {
    ViewModelHarness h;
    auto& vm = h.Create();
    EXPECT_FALSE(h.wakeLock->IsHeld());
    vm.TryFire(T::Wait);
    EXPECT_TRUE(h.wakeLock->IsHeld());
    vm.TryFire(T::EnterRoom);
    EXPECT_TRUE(h.wakeLock->IsHeld());
    vm.TryFire(T::StartNegotiation);
    vm.TryFire(T::AcceptOffer);
    vm.TryFire(T::Pause);
    EXPECT_TRUE(h.wakeLock->IsHeld());
    vm.TryFire(T::Disconnect);
    EXPECT_FALSE(h.wakeLock->IsHeld());
    vm.TryFire(T::OpenSettings);
    EXPECT_FALSE(h.wakeLock->IsHeld());
    // Ignored triggers touch nothing.
    const int locks = h.wakeLock->locks, releases = h.wakeLock->releases;
    vm.TryFire(T::Disconnect);
    // Counts are compared, not just IsHeld, so that a lock taken and released again within the
    // ignored trigger would also show. The state is Settings here, where Disconnect is ignored.
    EXPECT_EQ(h.wakeLock->locks, locks);
    EXPECT_EQ(h.wakeLock->releases, releases);
}

// The code is cleared by the transition into Lobby, not by the trigger as such: Disconnect in
// Lobby keeps it, and so does moving on to WaitingForConnection.
TEST(StateMachineTests, DisconnectToTheLobbyClearsTheRoomCodeButAnIgnoredOneKeepsIt) {
    ViewModelHarness h;
    auto& vm = h.Create();
    vm.SetRoomCode("ABC123");
    vm.TryFire(T::Disconnect); // ignored in the lobby
    EXPECT_EQ(vm.RoomCode(), "ABC123");
    vm.TryFire(T::Wait);
    vm.TryFire(T::Cancel); // ignored while waiting
    EXPECT_EQ(vm.State(), S::WaitingForConnection);
    EXPECT_EQ(vm.RoomCode(), "ABC123");
    vm.TryFire(T::Disconnect);
    EXPECT_EQ(vm.State(), S::Lobby);
    EXPECT_EQ(vm.RoomCode(), "");
}

TEST(StateMachineTests, EntryActionsSetTheTransferFlags) {
    ViewModelHarness h;
    auto& vm = h.Create();
    vm.TryFire(T::EnterRoom);
    vm.SetSuccessMessage("done");
    vm.SetReceivedOutputPath("/tmp/x");
    vm.TryFire(T::StartGathering);
    EXPECT_TRUE(vm.IsSending());
    EXPECT_TRUE(vm.IsTransferInitiated());
    // isNull is stricter than a comparison with an empty string: a QString that is empty but not
    // null would fail here.
    EXPECT_TRUE(vm.SuccessMessage().isNull());
    EXPECT_TRUE(vm.ReceivedOutputPath().isNull());
    vm.TryFire(T::StartNegotiation);
    EXPECT_TRUE(vm.CanCancelBatchOffer());
    vm.TryFire(T::AcceptOffer);
    EXPECT_TRUE(vm.IsProgressVisible());
    vm.SetProgressPercentage(40);
    vm.SetProgressText("40%");
    vm.SetStatusMessage("sending");
    // Set only now because StartGathering clears the message on entry; a value set earlier could
    // not show that FinishTransfer keeps it.
    vm.SetSuccessMessage("kept");
    vm.TryFire(T::FinishTransfer);
    EXPECT_FALSE(vm.IsProgressVisible());
    EXPECT_FALSE(vm.IsTransferInitiated());
    EXPECT_FALSE(vm.IsSending());
    EXPECT_EQ(vm.ProgressPercentage(), 0);
    EXPECT_EQ(vm.ProgressText(), "");
    EXPECT_EQ(vm.StatusMessage(), "");
    EXPECT_EQ(vm.SuccessMessage(), "kept"); // the last outcome stays visible in the idle room
}

TEST(StateMachineTests, AnIncomingOfferKeepsTheReceivedPathAnOwnOfferClearsIt) {
    ViewModelHarness h;
    auto& vm = h.Create();
    vm.TryFire(T::EnterRoom);
    vm.SetReceivedOutputPath("/tmp/received");
    vm.TryFire(T::StartNegotiation); // incoming
    EXPECT_EQ(vm.ReceivedOutputPath(), "/tmp/received");
    // Back to InRoom_Idle, so the second StartNegotiation starts from the same state as the first
    // and IsSending is what tells the two offers apart.
    vm.TryFire(T::Cancel);
    vm.SetIsSending(true);
    vm.TryFire(T::StartNegotiation); // own
    EXPECT_TRUE(vm.ReceivedOutputPath().isNull());
}

// A nested TryFire only queues, and the outer call works the queue off before it returns, so no
// Drain is needed. StartNegotiation is queued while the state is InRoom_Idle but runs after
// StartGathering, from InRoom_Gathering.
TEST(StateMachineTests, ATriggerFiredDuringATransitionRunsAfterItInOrder) {
    ViewModelHarness h;
    auto& vm = h.Create();
    std::vector<QString> seen;
    QObject::connect(&vm, &MainWindowViewModel::StateChanged, [&] {
        seen.push_back(QString::fromLatin1(ToString(vm.State()).data()));
        // The size check limits the nested triggers to the first notification, so entering the
        // idle room again would not queue them a second time.
        if (vm.State() == S::InRoom_Idle && seen.size() == 1) {
            // Queued: returns true at once and runs after this transition's entry action.
            EXPECT_TRUE(vm.TryFire(T::StartGathering));
            EXPECT_TRUE(vm.TryFire(T::StartNegotiation));
            EXPECT_EQ(vm.State(), S::InRoom_Idle);
        }
    });
    vm.TryFire(T::EnterRoom);
    EXPECT_EQ(seen, (std::vector<QString>{"InRoom_Idle", "InRoom_Gathering", "InRoom_Negotiating"}));
}

TEST(StateMachineTests, ATriggerFromAWorkerThreadIsPostedInOrderWithBanners) {
    ViewModelHarness h;
    auto& vm = h.Create();
    std::vector<std::string> order;
    // The vector has no lock: both signals are raised on the test's thread during Drain, after the
    // worker has been joined.
    QObject::connect(&vm, &MainWindowViewModel::StateChanged, [&] { order.push_back("state"); });
    QObject::connect(&vm, &MainWindowViewModel::IsGlobalAlertVisibleChanged, [&] { order.push_back("banner"); });
    std::thread worker([&] {
        vm.ShowBanner("First", "posted first", NotificationType::Information);
        // From another thread, true means the trigger was posted, not that a transition took
        // place; the state is still Lobby after the join.
        EXPECT_TRUE(vm.TryFire(T::EnterRoom)); // never blocks the worker
        vm.ShowToast("t", "m", NotificationType::Information);
    });
    worker.join();
    EXPECT_EQ(vm.State(), S::Lobby); // nothing ran on the worker
    h.Drain();
    EXPECT_EQ(vm.State(), S::InRoom_Idle);
    // The banner was posted before the trigger and so comes first; the toast raises neither of the
    // two signals and leaves no entry.
    EXPECT_EQ(order, (std::vector<std::string>{"banner", "state"}));
}

// The state is stored before StateChanged is raised, and an exception from a slot is caught inside
// TryFire. A caller can therefore get false although the state has changed, unlike a refused
// trigger, where false goes with an unchanged state.
TEST(StateMachineTests, AFailureInsideATransitionIsLoggedAndGivesFalse) {
    ViewModelHarness h;
    auto& vm = h.Create();
    QObject::connect(&vm, &MainWindowViewModel::StateChanged, [&] {
        if (vm.State() == S::Settings) throw std::runtime_error("boom");
    });
    ScopedLogCapture log;
    EXPECT_FALSE(vm.TryFire(T::OpenSettings));
    EXPECT_TRUE(log->Contains(Log::Level::Error, "[UI State] Failed to fire trigger OpenSettings from state"));
    EXPECT_EQ(vm.State(), S::Settings); // what the transition had stored stays stored
}

} // namespace
} // namespace Merrowgate::Gui::Testing
