// Start-up and shutdown: the EULA gate, accepting it, the update flag, the QUIC check, Dispose.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ViewModels/SessionFlow.h"
#include "support/TestLogSink.h"
#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {
namespace {

using Merrowgate::Testing::ScopedLogCapture;
// The blank line at the end is part of the value: EulaText is compared as a whole, with the
// agreement following the note directly.
const char* const UpdateNote =
    "NOTE: The End User License Agreement has been updated since you last accepted it. Please review the new terms below.\n\n";

// The gate is decided while the view model is constructed, so each row edits the stored record
// first and then calls Create on a harness of its own.
TEST(LifecycleTests, TheEulaGateComparesTheStoredHashOrdinally) {
    struct Row {
        const char* Name;
        std::function<void(ViewModelHarness&)> Store;
        AppState State;
        bool Update;
    };
    // An absent or empty hash means a first acceptance, which shows no note. A hash that is
    // present but differs counts as an update, even when only the case of its letters differs.
    // Only an exact match opens the lobby.
    const std::vector<Row> rows = {
        {"no settings file (defaults)", [](auto& h) { h.settings->stored = AppConfig(); }, AppState::Eula, false},
        {"empty hash", [](auto& h) { h.settings->stored.AcceptedEulaHash = ""; }, AppState::Eula, false},
        {"older hash", [](auto& h) { h.settings->stored.AcceptedEulaHash = std::string(64, 'a'); }, AppState::Eula, true},
        {"same hash in upper case", [](auto& h) {
             std::string upper = h.eulaHash;
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values, which a plain char may hold.
             for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             h.settings->stored.AcceptedEulaHash = upper;
         }, AppState::Eula, true},
        {"equal hash", [](auto& h) { h.settings->stored.AcceptedEulaHash = h.eulaHash; }, AppState::Lobby, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        ViewModelHarness h;
        row.Store(h);
        auto& vm = h.Create();
        EXPECT_EQ(vm.State(), row.State);
        EXPECT_EQ(vm.IsEulaUpdate(), row.Update);
        EXPECT_EQ(vm.EulaText(), QString::fromStdString((row.Update ? std::string(UpdateNote) : std::string()) + h.eulaText));
    }
}

TEST(LifecycleTests, AnUnreadableSettingsFileGivesTheDefaultsAndAWarning) {
    ViewModelHarness h;
    h.settings->loadError = std::make_exception_ptr(std::logic_error("bad record"));
    // The capture must be in place before Create, since the settings are read, and the warning
    // written, during construction.
    ScopedLogCapture log;
    auto& vm = h.Create();
    EXPECT_TRUE(log->Contains(Log::Level::Warning, "Could not read the settings"));
    EXPECT_EQ(vm.State(), AppState::Eula); // the defaults have no accepted hash: a first acceptance
    EXPECT_FALSE(vm.IsEulaUpdate());
    EXPECT_EQ(vm.FixedPortText(), "39805");
}

TEST(LifecycleTests, AcceptingStoresTheHashThenMovesToTheLobby) {
    ViewModelHarness h;
    h.settings->stored.AcceptedEulaHash = "";
    auto& vm = h.Create();
    // Execute reports whether the command ran. Until CanAcceptEula is set it refuses, and the save
    // counter shows that nothing reached the settings.
    EXPECT_FALSE(vm.AcceptEulaCommand()->Execute()); // not read to the end yet
    EXPECT_EQ(h.settings->saves, 0);
    vm.SetCanAcceptEula(true);
    EXPECT_TRUE(vm.AcceptEulaCommand()->Execute());
    EXPECT_EQ(h.settings->saves, 1);
    EXPECT_EQ(h.settings->stored.AcceptedEulaHash, h.eulaHash);
    EXPECT_EQ(vm.State(), AppState::Lobby);
    // A restart opens in the lobby.
    EXPECT_EQ(h.Create().State(), AppState::Lobby);
}

// The state may move to the lobby only after the hash has been stored. With a failing save the
// user stays at the gate, and the reason given by the exception appears in the toast.
TEST(LifecycleTests, AFailedSaveStaysOnTheEulaCardWithAnErrorToast) {
    ViewModelHarness h;
    h.settings->stored.AcceptedEulaHash = "";
    auto& vm = h.Create();
    h.AttachToastHost();
    h.settings->saveError = std::make_exception_ptr(std::runtime_error("disk full"));
    vm.SetCanAcceptEula(true);
    vm.AcceptEulaCommand()->Execute();
    // The toast goes through the event loop, so the queue has to run before the list is read.
    h.Drain();
    EXPECT_EQ(vm.State(), AppState::Eula);
    // ASSERT rather than EXPECT, because the next lines index the first element.
    ASSERT_EQ(h.toasts->toasts.size(), 1u);
    EXPECT_EQ(h.toasts->toasts[0].Kind, NotificationType::Error);
    EXPECT_NE(h.toasts->toasts[0].Message.find("disk full"), std::string::npos);
    // Accepting again once the disk has room works.
    h.settings->saveError = nullptr;
    // CanAcceptEula is not set again here: a failed save must leave the command enabled.
    vm.AcceptEulaCommand()->Execute();
    EXPECT_EQ(vm.State(), AppState::Lobby);
}

// A stored hash that is not empty and does not match puts the note in front of the text. Accepting
// changes the state but must not rewrite the text, so the note is still there in the lobby.
TEST(LifecycleTests, AnUpdatedEulaKeepsItsNoteAfterAcceptance) {
    ViewModelHarness h;
    h.settings->stored.AcceptedEulaHash = std::string(64, 'b');
    auto& vm = h.Create();
    vm.SetCanAcceptEula(true);
    vm.AcceptEulaCommand()->Execute();
    EXPECT_EQ(vm.State(), AppState::Lobby);
    EXPECT_TRUE(vm.EulaText().startsWith("NOTE: "));
}

TEST(LifecycleTests, AStagedUpdateShowsTheBannerFlagAndTheCommandApplies) {
    ViewModelHarness h;
    h.updater->staged = true;
    auto& vm = h.Create();
    // The update check finishes some time after construction, so the flag is awaited instead of
    // being read at once.
    ASSERT_TRUE(PumpUntil([&] { return vm.IsUpdateAvailable(); }));
    vm.ApplyUpdateCommand()->Execute();
    EXPECT_EQ(h.updater->applies, 1);

    ViewModelHarness none;
    auto& plain = none.Create();
    // A flag that stays false gives nothing to wait for. The test waits until the check has been
    // made and then drains what it queued; without this the flag would be false merely because the
    // check had not run yet.
    ASSERT_TRUE(PumpUntil([&] { return none.updater->checks == 1; }));
    none.Drain();
    EXPECT_FALSE(plain.IsUpdateAvailable());
}

TEST(LifecycleTests, TheAccountClientStartsAndTheRecordIsReloaded) {
    ViewModelHarness h;
    h.account->syncResult = true;
    h.accounts->stored.CachedEmail = "user@example.com";
    auto& vm = h.Create();
    // The sync counter rises before the reload that follows it, so the queue is drained before the
    // loads are counted.
    ASSERT_TRUE(PumpUntil([&] { return h.account->syncs == 1; }));
    h.Drain();
    EXPECT_EQ(h.account->initializations, 1);
    EXPECT_EQ(h.accounts->loads, 3); // constructor, after initialisation, after the refresh
    EXPECT_TRUE(vm.IsLoggedIn());
    EXPECT_EQ(vm.LoggedInEmail(), "user@example.com");
}

TEST(LifecycleTests, WithoutQuicTheBoxAppearsOnceAndTheWindowCloses) {
    ViewModelHarness h;
    h.quicSupported = false;
    auto& vm = h.Create();
    // The check is a task that needs the UI loop; RunOnUi drives it to its end, so the recorded
    // box and the close request can be read directly afterwards.
    RunOnUi(vm.Ui(), vm.CheckQuicSupportAsync());
    ASSERT_EQ(h.ui->messageBoxes.size(), 1u);
    EXPECT_EQ(h.ui->messageBoxes[0].Title, "Unsupported Feature");
    EXPECT_EQ(h.ui->messageBoxes[0].Text, "QUIC is not supported on this system.\nThe application will now close.");
    EXPECT_EQ(h.ui->messageBoxes[0].Icon, MessageBoxIcon::Error);
    EXPECT_EQ(h.ui->messageBoxes[0].Buttons, MessageBoxButtons::Ok);
    EXPECT_EQ(h.ui->closes, 1);

    // The harness reports QUIC as supported unless told otherwise, and then neither a box nor a
    // close may follow.
    ViewModelHarness ok;
    auto& fine = ok.Create();
    RunOnUi(fine.Ui(), fine.CheckQuicSupportAsync());
    EXPECT_TRUE(ok.ui->messageBoxes.empty());
    EXPECT_EQ(ok.ui->closes, 0);
}

TEST(LifecycleTests, DisposeIsOneIdempotentShutdown) {
    ViewModelHarness h;
    auto& vm = h.Create();
    h.AttachToastHost();
    vm.TryFire(AppTrigger::Wait);
    // Without this precondition the later check that the lock is released would also pass if the
    // lock had never been taken.
    ASSERT_TRUE(h.wakeLock->IsHeld());
    // Both calls only queue their work, and the queue is not run before Dispose. The checks after
    // Drain therefore show that a queued item looks at the disposal when its turn comes.
    vm.ShowBanner("Late", "queued before Dispose", NotificationType::Error);
    vm.ShowToast("Late", "queued before Dispose", NotificationType::Error);
    vm.Dispose();
    vm.Dispose();
    EXPECT_FALSE(h.wakeLock->IsHeld());
    // Work queued before Dispose and events after it are dropped.
    vm.ShowToast("After", "dispose", NotificationType::Error);
    vm.TryFire(AppTrigger::EnterRoom);
    h.Drain();
    EXPECT_FALSE(vm.IsGlobalAlertVisible());
    EXPECT_TRUE(h.toasts->toasts.empty());
}

} // namespace
} // namespace Merrowgate::Gui::Testing

namespace Merrowgate::Gui::Testing {
namespace {

// Reaches the attempt's members that the connection flows set.
class ViewModelProbe : public MainWindowViewModel {
public:
    using MainWindowViewModel::MainWindowViewModel;
    // Ownership of this pointer moves into the session. A test that wants to read the peer's
    // counters later has to keep a copy of its own.
    void SetPeer(std::shared_ptr<IPeerSession> peer) { session_->HoldPeer(std::move(peer)); }
};

// Dispose returns before the peer has left, so the test pumps the loop until the disposal has
// happened. The peer has to be told to leave first, as the call list shows, and only once, however
// often the view model is disposed.
TEST(LifecycleTests, DisposeLetsTheConnectedPeerLeaveThenDisposesIt) {
    ViewModelHarness h;
    auto peer = std::make_shared<FakePeerSession>(Connection::Role::Server);
    {
        // The block ends the view model's life before the final checks and before the harness that
        // supplies its dependencies. The peer is still readable then, because the test shares its
        // ownership.
        ViewModelProbe vm(h.Dependencies());
        vm.SetPeer(peer);
        vm.Dispose();
        ASSERT_TRUE(PumpUntil([&] { return peer->disposals >= 1; }));
        vm.Dispose(); // harmless
    }
    // At least one call must exist before front() is used, since front() on an empty list is
    // undefined.
    ASSERT_GE(peer->calls.size(), 1u);
    EXPECT_EQ(peer->calls.front(), "LeaveRoom");
    EXPECT_EQ(peer->leaves, 1);
}

} // namespace
} // namespace Merrowgate::Gui::Testing

namespace Merrowgate::Gui::Testing {
namespace {

// The password is not left readable in the view model once the account panel has closed.
TEST(LifecycleTests, ClosingTheAccountPanelForgetsThePassword) {
    ViewModelHarness h;
    auto& vm = h.Create();
    vm.OpenAccountCommand()->Execute();
    vm.SetLoginEmail("user@example.com");
    vm.SetLoginPassword("correct horse battery staple");
    // The two-factor prompt is set as well, to show that closing resets the whole login step. The
    // email is the one entry that is kept.
    vm.SetLoginRequires2fa(true);
    vm.CloseAccountCommand()->Execute();
    EXPECT_EQ(vm.State(), AppState::Lobby);
    EXPECT_EQ(vm.LoginPassword(), "");
    EXPECT_FALSE(vm.LoginRequires2fa());
    EXPECT_EQ(vm.LoginEmail(), "user@example.com");
}

} // namespace
} // namespace Merrowgate::Gui::Testing
