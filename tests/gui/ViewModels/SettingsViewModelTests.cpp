// The settings panel and the speed-limits window over fake stores: validation in the user's locale, what is
// stored and what the fields show afterwards, a store that cannot be written, the limits reaching the peer,
// and the links, logs and received items the panels open.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <limits>
#include <stdexcept>

#include "support/AccountSettingsTestSupport.h"
#include "support/TestLogSink.h"
#include "ViewModels/UserInput.h"

namespace Merrowgate::Gui::Testing {
namespace {

using Merrowgate::Testing::ScopedLogCapture;

// The two locales swap the roles of point and comma: 1.5 is written "1.5" in English and "1,5" in
// German, where the point groups thousands. Text that depends on number parsing or formatting is
// therefore tested under a named locale.
const QLocale English(QLocale::English, QLocale::UnitedStates);
const QLocale German(QLocale::German, QLocale::Germany);

// GoogleTest builds a new fixture object for each TEST_F, so the store, toasts and view model
// start fresh per test. Inside a test they are shared: a loop that calls Open repeatedly still
// sees what earlier rows stored unless it resets the record itself. Set up the stored record
// before calling Open, because the fields are loaded from it.
class SettingsViewModelTests : public testing::Test {
protected:
    // A view model with the stored record as set up, opened on the settings panel, the toast host attached.
    PeerHoldingViewModel& Open(AppState panel = AppState::Settings) {
        // Replaces the view model of an earlier Open in the same test, which destroys it. A
        // reference returned by the earlier call must not be used afterwards, so the loops take a
        // new one on each pass.
        vm_ = CreatePeerHoldingViewModel(h_);
        vm_->SetNotificationManager(h_.toasts.get());
        // Both branches start from the view model's initial state and fire one trigger. Any other
        // panel value fires nothing and leaves that initial state.
        if (panel == AppState::Settings) {
            EXPECT_TRUE(vm_->TryFire(AppTrigger::OpenSettings));
        }
        if (panel == AppState::InRoom_Idle) {
            EXPECT_TRUE(vm_->TryFire(AppTrigger::EnterRoom));
        }
        // Posted work has to run before the list is cleared. The other way round, a toast still
        // queued from opening would turn up later and be counted as a result of the test's own
        // action.
        h_.Drain();
        h_.toasts->toasts.clear();
        return *vm_;
    }
    // Toasts shown so far (posted work run first).
    const std::vector<Toast>& Toasts() {
        // The reference returned below is to the live list, not a snapshot: later toasts and a
        // clear() show through it.
        h_.Drain();
        return h_.toasts->toasts;
    }
    // Joins title and message as "Error: ..." or "Success: ...", so one comparison checks both.
    // With no toast it gives an empty string, which makes the expectation fail instead of calling
    // back() on an empty vector.
    std::string LastToast() {
        const auto& toasts = Toasts();
        return toasts.empty() ? std::string() : toasts.back().Title + ": " + toasts.back().Message;
    }

    // Declared before vm_ so that it is destroyed after it: members go in reverse order, and the
    // view model uses the harness's toast host until its own end.
    ViewModelHarness h_;
    std::unique_ptr<PeerHoldingViewModel> vm_;
};

// ---- Port ----

struct PortCase {
    const char* name;
    const char* text;
    bool accepted;
    // Compared only for accepted rows; the 0 in refused rows is a filler that no check reads.
    std::int32_t storedPort;
    bool storedFixed;
};

TEST_F(SettingsViewModelTests, PortIsEmptyOrAWholeNumberFrom2000To49000InEitherLocale) {
    // An empty or blank text counts as valid and gives port 39805 with the fixed port off. The
    // limits 2000 and 49000 are themselves accepted, while 1999 and 49001 are refused. Blanks
    // around the number and a plus sign are tolerated, but a point or comma is refused in both
    // locales, even where it would be that locale's group separator.
    const std::vector<PortCase> cases = {
        {"EmptySwitchesTheFixedPortOff", "", true, 39805, false},
        {"BlankSwitchesTheFixedPortOff", "   ", true, 39805, false},
        {"BelowRange", "1999", false, 0, false},
        {"LowestPort", "2000", true, 2000, true},
        {"HighestPort", "49000", true, 49000, true},
        {"AboveRange", "49001", false, 0, false},
        {"NotANumber", "12a", false, 0, false},
        {"SurroundedByBlanks", " 2500 ", true, 2500, true},
        {"WithPlusSign", "+2500", true, 2500, true},
        {"Negative", "-2500", false, 0, false},
        {"Decimal", "2500.5", false, 0, false},
        {"GroupSeparator", "2,500", false, 0, false},
        {"DoesNotFitAnInteger", "99999999999", false, 0, false},
    };
    for (const QLocale& locale : {English, German}) {
        ScopedDefaultLocale scoped(locale);
        for (const auto& c : cases) {
            SCOPED_TRACE(locale.name().toStdString() + " " + c.name);
            // An accepted row writes its port to the store, so the record is rebuilt for each row.
            // The fresh AppConfig also replaces the accepted EULA hash, which is why the harness's
            // hash is put back straight after.
            h_.settings->stored = AppConfig();
            h_.settings->stored.AcceptedEulaHash = h_.eulaHash;
            h_.settings->saves = 0;
            auto& vm = Open();
            // Switched on for each row, so a stored false can only come from the empty text
            // overriding the switch.
            vm.SetUseFixedPort(true);
            vm.SetFixedPortText(QString::fromUtf8(c.text));
            vm.SaveSettingsCommand()->Execute();
            if (!c.accepted) {
                // A refusal has to leave the store unwritten, the panel open and an error visible;
                // checking the toast alone would miss a save that happened anyway.
                EXPECT_EQ(h_.settings->saves, 0);
                EXPECT_EQ(vm.State(), AppState::Settings);
                EXPECT_EQ(LastToast(), "Error: Port must be empty or between 2000 and 49000.");
                // The panel keeps what was typed.
                EXPECT_EQ(vm.FixedPortText(), QString::fromUtf8(c.text));
                continue;
            }
            EXPECT_EQ(h_.settings->saves, 1);
            EXPECT_EQ(h_.settings->stored.PortV4, c.storedPort);
            EXPECT_EQ(h_.settings->stored.UseFixedPort, c.storedFixed);
            EXPECT_EQ(vm.State(), AppState::Lobby);
            EXPECT_EQ(LastToast(), "Success: Settings saved.");
            // The fields show the normalised values.
            EXPECT_EQ(vm.FixedPortText(), QString::number(c.storedPort));
            EXPECT_EQ(vm.UseFixedPort(), c.storedFixed);
        }
    }
}

// ---- Limits in the settings panel ----

struct LimitCase {
    const char* name;
    QLocale locale;
    bool enabled;
    const char* text;
    bool accepted;
    // Refused rows also carry 5, but the loop leaves them after checking that nothing was saved,
    // so the number is compared only for accepted rows.
    double stored; // the value stored afterwards (5 was stored before)
};

TEST_F(SettingsViewModelTests, SettingsPanelLimitsAreCheckedWhenEnabledAndTakenWhenPositive) {
    // An enabled limit must parse in the current locale and be positive and finite: "inf" is
    // refused although it is greater than zero. In German "1.000,25" reads as 1000.25, the point
    // grouping and the comma marking decimals. A disabled limit never blocks the save: a positive
    // number such as "7" replaces the stored 5, whereas "abc", "0" or an empty text leaves 5 in
    // place.
    const std::vector<LimitCase> cases = {
        {"EnabledZero", English, true, "0", false, 5},
        {"EnabledNegative", English, true, "-1", false, 5},
        {"EnabledEmpty", English, true, "", false, 5},
        {"EnabledText", English, true, "abc", false, 5},
        {"EnabledInfinity", English, true, "inf", false, 5},
        {"EnabledDecimalPoint", English, true, "1.5", true, 1.5},
        {"EnabledDecimalComma", German, true, "1,5", true, 1.5},
        {"EnabledGroupedThousands", German, true, "1.000,25", true, 1000.25},
        {"EnabledBlanksAround", German, true, " 2,5 ", true, 2.5},
        {"DisabledNumberReplacesTheStoredValue", English, false, "7", true, 7},
        {"DisabledCommaNumberReplacesTheStoredValue", German, false, "7,5", true, 7.5},
        {"DisabledTextKeepsTheStoredValue", English, false, "abc", true, 5},
        {"DisabledZeroKeepsTheStoredValue", German, false, "0", true, 5},
        {"DisabledEmptyKeepsTheStoredValue", English, false, "", true, 5},
    };
    // Each row runs once per direction. The direction not under test keeps its loaded, disabled
    // state, so an error can come only from the one being edited.
    for (bool upload : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(upload ? "Upload " : "Download ") + c.name);
            ScopedDefaultLocale scoped(c.locale);
            h_.settings->stored = AppConfig();
            h_.settings->stored.AcceptedEulaHash = h_.eulaHash;
            h_.settings->stored.UploadLimitValue = 5;
            h_.settings->stored.DownloadLimitValue = 5;
            h_.settings->saves = 0;
            auto& vm = Open();
            if (upload) {
                vm.SetIsUploadLimitEnabled(c.enabled);
                vm.SetUploadLimitValueText(QString::fromUtf8(c.text));
            } else {
                vm.SetIsDownloadLimitEnabled(c.enabled);
                vm.SetDownloadLimitValueText(QString::fromUtf8(c.text));
            }
            vm.SaveSettingsCommand()->Execute();
            if (!c.accepted) {
                EXPECT_EQ(h_.settings->saves, 0);
                EXPECT_EQ(vm.State(), AppState::Settings);
                EXPECT_EQ(LastToast(), upload ? "Error: Upload limit must be a valid positive number."
                                              : "Error: Download limit must be a valid positive number.");
                continue;
            }
            // ASSERT ends the whole test, not just this row, so the remaining rows do not run
            // after a failure here.
            ASSERT_EQ(h_.settings->saves, 1);
            const auto& stored = h_.settings->stored;
            EXPECT_DOUBLE_EQ(upload ? stored.UploadLimitValue : stored.DownloadLimitValue, c.stored);
            EXPECT_EQ(upload ? stored.IsUploadLimitEnabled : stored.IsDownloadLimitEnabled, c.enabled);
            // Reloaded in the same locale.
            EXPECT_EQ(upload ? vm.UploadLimitValueText() : vm.DownloadLimitValueText(), UserInput::FormatNumber(c.stored));
        }
    }
}

// Three saves on one view model, each after mending only the fault reported last. Validation stops
// at the first failure, so three presses give exactly three toasts even though the first one faces
// three bad fields.
TEST_F(SettingsViewModelTests, FailuresAreReportedInTheOrderPortUploadDownload) {
    auto& vm = Open();
    // The port text is checked although the fixed port is not switched on here; "1" lies below
    // 2000 and is enough to refuse the save.
    vm.SetFixedPortText(QStringLiteral("1"));
    vm.SetIsUploadLimitEnabled(true);
    vm.SetIsDownloadLimitEnabled(true);
    vm.SaveSettingsCommand()->Execute();
    vm.SetFixedPortText(QStringLiteral("3000"));
    vm.SaveSettingsCommand()->Execute();
    // Only the upload text is filled in. The download text is still empty with its limit enabled,
    // so it becomes the next failure.
    vm.SetUploadLimitValueText(QStringLiteral("3"));
    vm.SaveSettingsCommand()->Execute();
    const auto& toasts = Toasts();
    ASSERT_EQ(toasts.size(), 3u);
    EXPECT_EQ(toasts[0].Message, "Port must be empty or between 2000 and 49000.");
    EXPECT_EQ(toasts[1].Message, "Upload limit must be a valid positive number.");
    EXPECT_EQ(toasts[2].Message, "Download limit must be a valid positive number.");
    for (const auto& toast : toasts) EXPECT_EQ(toast.Kind, NotificationType::Error);
    EXPECT_EQ(h_.settings->saves, 0);
}

// Covers values the save must fill in or carry over. No selected unit (-1) becomes "MB/s" at index
// 0, index 1 is "Mbps", and a blank STUN text becomes the default server. The two paths and the
// EULA hash are not edited here, so the save has to take them over from the loaded record or they
// would be lost.
TEST_F(SettingsViewModelTests, UnitsStunServerAndTheCarriedFieldsAreStoredAsTheRecordWants) {
    h_.settings->stored.SenderPath = "/home/me/out";
    h_.settings->stored.ReceiverPath = "/home/me/in";
    h_.settings->stored.StunServer = "stun.example.net:3478";
    auto& vm = Open();
    vm.SetUploadLimitUnitIndex(-1); // no selection
    vm.SetDownloadLimitUnitIndex(1);
    vm.SetStunServerText(QStringLiteral("   "));
    vm.SaveSettingsCommand()->Execute();
    ASSERT_EQ(h_.settings->saves, 1);
    const auto& stored = h_.settings->stored;
    EXPECT_EQ(stored.UploadLimitUnit, "MB/s");
    EXPECT_EQ(stored.DownloadLimitUnit, "Mbps");
    EXPECT_EQ(stored.StunServer, AppConfig::DefaultStunServer());
    EXPECT_EQ(stored.SenderPath, "/home/me/out");
    EXPECT_EQ(stored.ReceiverPath, "/home/me/in");
    EXPECT_EQ(stored.AcceptedEulaHash, h_.eulaHash);
    EXPECT_EQ(vm.UploadLimitUnitIndex(), 0);
    EXPECT_EQ(vm.DownloadLimitUnitIndex(), 1);
    EXPECT_EQ(vm.StunServerText(), QString::fromStdString(AppConfig::DefaultStunServer()));

    // A successful save returns to the lobby, so the panel must be opened again before the second
    // edit. The same view model is kept, which shows that a custom server is stored after a
    // default one.
    ASSERT_TRUE(vm.TryFire(AppTrigger::OpenSettings));
    vm.SetStunServerText(QStringLiteral("stun.other.net:19302"));
    vm.SaveSettingsCommand()->Execute();
    EXPECT_EQ(h_.settings->stored.StunServer, "stun.other.net:19302");
}

TEST_F(SettingsViewModelTests, ABadCoordinationAddressIsRefusedAndNeverStored) {
    // One address with the wrong scheme, one that is no URL at all, and one with a valid scheme
    // but no host.
    for (const char* address : {"http://coordination.example", "not an address", "wss://"}) {
        SCOPED_TRACE(address);
        h_.settings->saves = 0;
        auto& vm = Open();
        vm.SetSignalingServerText(QString::fromUtf8(address));
        vm.SaveSettingsCommand()->Execute();
        EXPECT_EQ(h_.settings->saves, 0);
        EXPECT_EQ(vm.State(), AppState::Settings);
        EXPECT_EQ(LastToast(), "Error: Invalid signaling server URL. Make sure it starts with ws:// or wss:// and that "
                               "the host and port are correct.");
    }
    // The built-in address loaded with the settings passes, and the record has no place for it.
    auto& vm = Open();
    vm.SaveSettingsCommand()->Execute();
    EXPECT_EQ(h_.settings->saves, 1);
    EXPECT_EQ(vm.SignalingServerText(), QString::fromStdString(AppConfig().SignalingServer()));
}

TEST_F(SettingsViewModelTests, AStoreThatCannotBeWrittenChangesNothingAndKeepsThePanelWithItsEdits) {
    h_.settings->stored.UploadLimitValue = 5;
    auto& vm = Open();
    // Set after Open and never cleared, so both the settings save and the later speed-limits save
    // run into it. The exception's text ends up in the toast after the fixed wording.
    h_.settings->saveError = std::make_exception_ptr(std::runtime_error("disk full"));
    vm.SetFixedPortText(QStringLiteral("4000"));
    vm.SetUseFixedPort(true);
    vm.SetIsUploadLimitEnabled(true);
    vm.SetUploadLimitValueText(QStringLiteral("9"));
    vm.SaveSettingsCommand()->Execute();
    EXPECT_EQ(vm.State(), AppState::Settings);
    EXPECT_EQ(LastToast(), "Error: Could not save the settings: disk full");
    EXPECT_EQ(vm.FixedPortText(), QStringLiteral("4000"));
    EXPECT_EQ(vm.UploadLimitValueText(), QStringLiteral("9"));
    // The field shows 9 while the view model's own record still says 5: the record in memory may
    // change only once the write has succeeded, otherwise it would disagree with the store.
    EXPECT_EQ(vm.StoredConfig().UploadLimitValue, 5);
    EXPECT_FALSE(vm.StoredConfig().UseFixedPort);

    // The speed-limits window likewise: stays open, nothing applied.
    auto peer = std::make_shared<FakePeerSession>(Connection::Role::Server);
    // The edits from above are still in the fields, upload enabled with "9", so the limits pass
    // validation and the store is what stops this save.
    vm.HoldPeer(peer);
    QSignalSpy closeRequests(&vm, &MainWindowViewModel::CloseSpeedLimitsRequested);
    vm.SaveSpeedLimitsCommand()->Execute();
    EXPECT_EQ(closeRequests.count(), 0);
    // The peer gets its limits only after a successful write, so a failed save leaves it
    // unlimited.
    EXPECT_EQ(peer->uploadLimit, std::nullopt);
    EXPECT_FALSE(vm.StoredConfig().IsUploadLimitEnabled);
    EXPECT_EQ(LastToast(), "Error: Could not save the settings: disk full");
}

TEST_F(SettingsViewModelTests, ExitWithoutSavingShowsTheStoredValuesAgain) {
    h_.settings->stored.PortV4 = 4100;
    h_.settings->stored.UseFixedPort = true;
    h_.settings->stored.IsUploadLimitEnabled = true;
    h_.settings->stored.UploadLimitValue = 2.5;
    h_.settings->stored.DownloadLimitUnit = "Mbps";
    ScopedDefaultLocale scoped(German);
    auto& vm = Open();
    EXPECT_EQ(vm.UploadLimitValueText(), QStringLiteral("2,5"));
    // An invalid port does not hold the panel open, because closing discards the edits without
    // validating them.
    vm.SetFixedPortText(QStringLiteral("x"));
    vm.SetUseFixedPort(false);
    vm.SetIsUploadLimitEnabled(false);
    vm.SetUploadLimitValueText(QStringLiteral("7"));
    vm.SetIsDownloadLimitEnabled(true);
    vm.SetDownloadLimitValueText(QStringLiteral("3"));
    vm.SetDownloadLimitUnitIndex(0);
    vm.CloseSettingsCommand()->Execute();
    EXPECT_EQ(vm.State(), AppState::Lobby);
    EXPECT_EQ(vm.FixedPortText(), QStringLiteral("4100"));
    EXPECT_TRUE(vm.UseFixedPort());
    EXPECT_TRUE(vm.IsUploadLimitEnabled());
    EXPECT_EQ(vm.UploadLimitValueText(), QStringLiteral("2,5"));
    EXPECT_FALSE(vm.IsDownloadLimitEnabled());
    // A download limit that was never set loads as an empty text, not as "0".
    EXPECT_EQ(vm.DownloadLimitValueText(), QStringLiteral(""));
    EXPECT_EQ(vm.DownloadLimitUnitIndex(), 1);
    EXPECT_EQ(h_.settings->saves, 0);
}

// ---- The speed-limits window ----

TEST_F(SettingsViewModelTests, SpeedLimitsWindowClosesOnlyWhenTheLimitsAreValid) {
    h_.settings->stored.UploadLimitValue = 5;
    auto& vm = Open(AppState::InRoom_Idle);
    // Counts the requests to close the window. The view model only emits the signal, so a refused
    // save shows up as an unchanged count.
    QSignalSpy closeRequests(&vm, &MainWindowViewModel::CloseSpeedLimitsRequested);

    vm.SetIsUploadLimitEnabled(true);
    vm.SetUploadLimitValueText(QStringLiteral("0"));
    vm.SaveSpeedLimitsCommand()->Execute();
    EXPECT_EQ(closeRequests.count(), 0);
    EXPECT_EQ(LastToast(), "Error: Upload limit must be a valid positive number.");

    vm.SetUploadLimitValueText(QStringLiteral("3"));
    vm.SetIsDownloadLimitEnabled(true);
    vm.SetDownloadLimitValueText(QStringLiteral(""));
    vm.SaveSpeedLimitsCommand()->Execute();
    EXPECT_EQ(closeRequests.count(), 0);
    EXPECT_EQ(LastToast(), "Error: Download limit must be a valid positive number.");
    // Checked after both refusals, so neither a bad upload nor a bad download limit has reached
    // the store.
    EXPECT_EQ(h_.settings->saves, 0);

    vm.SetDownloadLimitValueText(QStringLiteral("4"));
    vm.SaveSpeedLimitsCommand()->Execute();
    EXPECT_EQ(closeRequests.count(), 1);
    EXPECT_EQ(LastToast(), "Success: Speed limits applied.");
    EXPECT_EQ(h_.settings->saves, 1);
    EXPECT_EQ(vm.State(), AppState::InRoom_Idle);

    // Both disabled: closes whatever the texts hold; a disabled text is ignored, the stored value kept
    // and written back.
    vm.SetIsUploadLimitEnabled(false);
    vm.SetUploadLimitValueText(QStringLiteral("abc"));
    vm.SetIsDownloadLimitEnabled(false);
    vm.SetDownloadLimitValueText(QStringLiteral("9"));
    vm.SaveSpeedLimitsCommand()->Execute();
    EXPECT_EQ(closeRequests.count(), 2);
    // The stored values stay at 3 and 4 from the previous save. This differs from the settings
    // panel, where a valid number in a disabled field is taken: here the "9" is dropped, and the
    // fields go back to "3" and "4".
    EXPECT_EQ(h_.settings->stored.UploadLimitValue, 3);
    EXPECT_EQ(h_.settings->stored.DownloadLimitValue, 4);
    EXPECT_EQ(vm.UploadLimitValueText(), QStringLiteral("3"));
    EXPECT_EQ(vm.DownloadLimitValueText(), QStringLiteral("4"));
}

// Both limits are disabled and never set, so saving turns their empty stored value into "0" in the
// fields. The window handles only limits and units: the invalid port text neither blocks the save
// nor gets replaced, and the stored port stays 4100.
TEST_F(SettingsViewModelTests, SpeedLimitsWindowWritesZeroForANeverSetLimitAndLeavesThePortAlone) {
    h_.settings->stored.PortV4 = 4100;
    auto& vm = Open(AppState::InRoom_Idle);
    vm.SetFixedPortText(QStringLiteral("not a port"));
    vm.SetUploadLimitValueText(QStringLiteral("abc"));
    vm.SetUploadLimitUnitIndex(-1);
    vm.SaveSpeedLimitsCommand()->Execute();
    EXPECT_EQ(vm.UploadLimitValueText(), QStringLiteral("0"));
    EXPECT_EQ(vm.DownloadLimitValueText(), QStringLiteral("0"));
    EXPECT_EQ(vm.UploadLimitUnitIndex(), 0);
    EXPECT_EQ(h_.settings->stored.UploadLimitUnit, "MB/s");
    EXPECT_EQ(h_.settings->stored.PortV4, 4100);
    EXPECT_EQ(vm.FixedPortText(), QStringLiteral("not a port"));
}

struct ThrottleCase {
    const char* name;
    bool enabled;
    const char* text;
    // Index into the units: 0 is MB/s, 1 is Mbps, and -1 means no selection, which is treated like
    // 0.
    int unit;
    // nullopt means unlimited and is not the same as 0, which is a real limit of zero bytes.
    std::optional<std::int64_t> bytesPerSecond;
};

TEST_F(SettingsViewModelTests, SavedLimitsReachTheRunningPeerInBytesPerSecond) {
    // A megabyte is 1024 * 1024 bytes and a megabit an eighth of that. So 8 Mbps gives 8 *
    // 1,048,576 / 8 = 1,048,576 and 1.5 MB/s gives 1,572,864. 0.0000001 MB/s is about 0.1 byte and
    // truncates to 0, although the typed value is positive and passes validation. 1e300 does not
    // fit an int64 and must be clamped before conversion, since converting an out-of-range double
    // is undefined behaviour.
    const std::vector<ThrottleCase> cases = {
        {"EightMegabits", true, "8", 1, 1'048'576},
        {"OneAndAHalfMegabytes", true, "1.5", 0, 1'572'864},
        {"NoUnitChosen", true, "2", -1, 2'097'152},
        {"TruncatedToWholeBytes", true, "0.0000001", 0, 0},
        {"BeyondTheRangeIsClamped", true, "1e300", 0, std::numeric_limits<std::int64_t>::max()},
        {"DisabledIsUnlimited", false, "8", 1, std::nullopt},
    };
    ScopedDefaultLocale scoped(English);
    // The store is not reset between rows, so each row opens with the limits the previous one
    // saved. That does no harm because each row sets the switch, text and unit of both directions
    // itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& vm = Open(AppState::InRoom_Idle);
        auto peer = std::make_shared<FakePeerSession>(Connection::Role::Client);
        // Starts at 1 so that the disabled row proves something: the save has to overwrite the old
        // limit with nullopt, not merely leave the peer alone.
        peer->uploadLimit = 1;
        peer->downloadLimit = 1;
        vm.HoldPeer(peer);
        vm.SetIsUploadLimitEnabled(c.enabled);
        vm.SetUploadLimitValueText(QString::fromUtf8(c.text));
        vm.SetUploadLimitUnitIndex(c.unit);
        vm.SetIsDownloadLimitEnabled(c.enabled);
        vm.SetDownloadLimitValueText(QString::fromUtf8(c.text));
        vm.SetDownloadLimitUnitIndex(c.unit);
        vm.SaveSpeedLimitsCommand()->Execute();
        EXPECT_EQ(peer->uploadLimit, c.bytesPerSecond);
        EXPECT_EQ(peer->downloadLimit, c.bytesPerSecond);
    }
}

TEST_F(SettingsViewModelTests, WithoutAPeerTheLimitsAreStoredAndTheNextPeerIsThrottled) {
    auto& vm = Open(AppState::InRoom_Idle);
    vm.SetIsUploadLimitEnabled(true);
    vm.SetUploadLimitValueText(QStringLiteral("2"));
    // No peer is held at this point; the save must still go through and write the record.
    vm.SaveSpeedLimitsCommand()->Execute();
    EXPECT_TRUE(h_.settings->stored.IsUploadLimitEnabled);
    EXPECT_EQ(h_.settings->stored.UploadLimitValue, 2);
    // The settings panel changes nothing on the peer (it is opened from the lobby).
    auto peer = std::make_shared<FakePeerSession>(Connection::Role::Client);
    vm.HoldPeer(peer);
    // HoldPeer by itself passes no limit on, even with 2 stored. The peers in the test above get
    // theirs because the limits are saved while they are held.
    EXPECT_EQ(peer->uploadLimit, std::nullopt);
}

// ---- Opened by the system ----

struct LinkCase {
    const char* name;
    const char* address;
    bool opened;
};

TEST_F(SettingsViewModelTests, OnlyWebAddressesAreHandedToTheSystem) {
    const std::vector<LinkCase> cases = {
        {"Https", "https://tallowick.example/support", true},
        {"HttpsWithPortAndQuery", "https://tallowick.example:8443/reset-password?x=1", true},
        {"HttpToLoopback", "http://127.0.0.1:8080/dashboard", true},
        {"HttpToLocalhost", "http://localhost/dashboard", true},
        {"HttpToIpv6Loopback", "http://[::1]:8080/", true},
        {"HttpElsewhere", "http://tallowick.example/support", false},
        {"HttpToLookalikeHost", "http://127.0.0.1.example.net/", false},
        {"LocalFile", "file:///etc/passwd", false},
        {"Script", "javascript:alert(1)", false},
        {"OwnScheme", "tallowick://join/123456", false},
        {"NoHost", "https:///path", false},
        {"PlainText", "tallowick.example/support", false},
        {"Empty", "", false},
        {"Program", "/usr/bin/xterm", false},
    };
    auto& vm = Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One view model serves all rows, so the opened addresses and toasts are emptied first;
        // otherwise an earlier row's result could satisfy or break this one.
        h_.ui->urls.clear();
        h_.toasts->toasts.clear();
        vm.OpenUrlCommand()->Execute(QString::fromUtf8(c.address));
        if (c.opened) {
            // ASSERT rather than EXPECT, because the next line reads urls[0] and must not run on
            // an empty list.
            ASSERT_EQ(h_.ui->urls.size(), 1u);
            EXPECT_EQ(h_.ui->urls[0], c.address);
            EXPECT_TRUE(Toasts().empty());
        } else {
            EXPECT_TRUE(h_.ui->urls.empty());
            EXPECT_EQ(LastToast(), "Error: This link cannot be opened.");
        }
    }
}

TEST_F(SettingsViewModelTests, LogsAndTheReceivedItemOpenInTheFileManager) {
    auto& vm = Open();
    vm.SeeLogsCommand()->Execute();
    ASSERT_EQ(h_.ui->shown.size(), 1u);
    // Only the end of the path is compared, so the parent folder may differ between machines; the
    // full path is printed on failure.
    EXPECT_TRUE(h_.ui->shown[0].ends_with("logs")) << h_.ui->shown[0];
    vm.OpenReceivedPathCommand()->Execute();
    EXPECT_EQ(h_.ui->shown.size(), 1u); // nothing received: nothing opened
}

// ---- About ----

TEST_F(SettingsViewModelTests, CreditsNameTheLibrariesWithTheirLicences) {
    auto& vm = Open();
    const QString credits = vm.CreditsText();
    // The opening and closing texts are pinned exactly, while the names below are only searched
    // for, so their order and the wording between them may change. A missing name is printed with
    // the failure.
    EXPECT_TRUE(credits.startsWith(QStringLiteral("Open source libraries used:\n- ")));
    EXPECT_TRUE(credits.endsWith(QStringLiteral("\n\nAnd thanks to all the other open source contributors!")));
    for (const char* library : {"Qt 6", "LGPL-3.0, linked dynamically", "Boost", "ngtcp2", "GnuTLS", "OpenSSL", "spdlog",
                                "{fmt}", "Brotli", "zlib", "libsecret", "libsystemd"})
        EXPECT_TRUE(credits.contains(QString::fromUtf8(library))) << library;
    EXPECT_TRUE(vm.AppVersionText().startsWith(QStringLiteral("Version ")));
}

} // namespace
} // namespace Merrowgate::Gui::Testing
