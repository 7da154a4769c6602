// The setter rule: each property's change raises exactly its own notification, then its dependents, in
// order, and re-queries the listed commands; an equal value raises nothing.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <vector>

#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {
namespace {

// Records every PropertyChanging/PropertyChanged of the view model, in order, as "~Name" / "Name".
class Recorder {
public:
    // Both signals go into one list, so the order between a changing and a changed event can be
    // compared as well. The "~" mark tells them apart.
    explicit Recorder(MainWindowViewModel& vm) {
        // Connected through a context object of the recorder's own: the view model outlives the recorder and
        // still notifies when it is disposed.
        QObject::connect(&vm, &ViewModelBase::PropertyChanging, &context_, [this](const QString& n) { events.push_back("~" + n); });
        QObject::connect(&vm, &ViewModelBase::PropertyChanged, &context_, [this](const QString& n) { events.push_back(n); });
    }
    // Grows until the test clears it; the matrix test does so between its two rounds.
    QStringList events;

private:
    // Declared after the list and so destroyed before it. Its destruction ends the connections,
    // and no handler can then write to a list that is gone.
    QObject context_;
};

// One property and the full sequence its change must raise. Most rows run Set twice on the same
// view model, so Set has to give the same value each time.
struct MatrixRow {
    const char* Name;
    std::function<void(MainWindowViewModel&)> Set;
    QStringList Expected;
};

// Every row gets a new view model. It first sets a new value and compares the whole sequence, then
// repeats the action and expects silence.
TEST(NotificationTests, EachPropertyRaisesItselfThenItsDependentsInOrder) {
    // Each value must differ from the one a new view model holds, or the first round would raise
    // nothing. Dependents appear by their plain name only, after the property itself: IsSending
    // gives "~IsSending", "IsSending", "CanSend", "CanCancelBatchOffer". A new dependent of a
    // property must be added to its row at the right place, as the lists are compared in order.
    const std::vector<MatrixRow> rows = {
        {"RoomCode", [](auto& vm) { vm.SetRoomCode("X1"); }, {"~RoomCode", "RoomCode", "InvitePreview"}},
        {"StatusMessage", [](auto& vm) { vm.SetStatusMessage("s"); }, {"~StatusMessage", "StatusMessage"}},
        {"ConnectionPhase", [](auto& vm) { vm.SetConnectionPhase("p"); }, {"~ConnectionPhase", "ConnectionPhase"}},
        {"IsConnecting", [](auto& vm) { vm.SetIsConnecting(true); }, {"~IsConnecting", "IsConnecting"}},
        {"ProgressPercentage", [](auto& vm) { vm.SetProgressPercentage(5); }, {"~ProgressPercentage", "ProgressPercentage"}},
        {"ProgressText", [](auto& vm) { vm.SetProgressText("t"); }, {"~ProgressText", "ProgressText"}},
        {"UseFixedPort", [](auto& vm) { vm.SetUseFixedPort(true); }, {"~UseFixedPort", "UseFixedPort"}},
        {"FixedPortText", [](auto& vm) { vm.SetFixedPortText("1"); }, {"~FixedPortText", "FixedPortText"}},
        {"IsUploadLimitEnabled", [](auto& vm) { vm.SetIsUploadLimitEnabled(true); },
         {"~IsUploadLimitEnabled", "IsUploadLimitEnabled", "IsSpeedLimitsActive"}},
        {"UploadLimitValueText", [](auto& vm) { vm.SetUploadLimitValueText("1"); }, {"~UploadLimitValueText", "UploadLimitValueText"}},
        {"UploadLimitUnitIndex", [](auto& vm) { vm.SetUploadLimitUnitIndex(1); }, {"~UploadLimitUnitIndex", "UploadLimitUnitIndex"}},
        {"IsDownloadLimitEnabled", [](auto& vm) { vm.SetIsDownloadLimitEnabled(true); },
         {"~IsDownloadLimitEnabled", "IsDownloadLimitEnabled", "IsSpeedLimitsActive"}},
        {"DownloadLimitValueText", [](auto& vm) { vm.SetDownloadLimitValueText("1"); }, {"~DownloadLimitValueText", "DownloadLimitValueText"}},
        {"DownloadLimitUnitIndex", [](auto& vm) { vm.SetDownloadLimitUnitIndex(1); }, {"~DownloadLimitUnitIndex", "DownloadLimitUnitIndex"}},
        {"SignalingServerText", [](auto& vm) { vm.SetSignalingServerText("ws://x"); }, {"~SignalingServerText", "SignalingServerText"}},
        {"StunServerText", [](auto& vm) { vm.SetStunServerText("s:1"); }, {"~StunServerText", "StunServerText"}},
        {"ReceivedOutputPath", [](auto& vm) { vm.SetReceivedOutputPath("/p"); },
         {"~ReceivedOutputPath", "ReceivedOutputPath", "CanOpenReceivedPath"}},
        {"SuccessMessage", [](auto& vm) { vm.SetSuccessMessage("ok"); }, {"~SuccessMessage", "SuccessMessage", "CanOpenReceivedPath"}},
        {"IsTransferInitiated", [](auto& vm) { vm.SetIsTransferInitiated(true); }, {"~IsTransferInitiated", "IsTransferInitiated", "CanSend"}},
        {"IsProgressVisible", [](auto& vm) { vm.SetIsProgressVisible(true); },
         {"~IsProgressVisible", "IsProgressVisible", "CanOpenReceivedPath"}},
        {"IsSending", [](auto& vm) { vm.SetIsSending(true); }, {"~IsSending", "IsSending", "CanSend", "CanCancelBatchOffer"}},
        {"IsRelayModeActive", [](auto& vm) { vm.SetIsRelayModeActive(true); }, {"~IsRelayModeActive", "IsRelayModeActive"}},
        {"RoomExpiryCountdown", [](auto& vm) { vm.SetRoomExpiryCountdown("1:00"); }, {"~RoomExpiryCountdown", "RoomExpiryCountdown"}},
        {"IsUpdateAvailable", [](auto& vm) { vm.SetIsUpdateAvailable(true); }, {"~IsUpdateAvailable", "IsUpdateAvailable"}},
        {"LoginEmail", [](auto& vm) { vm.SetLoginEmail("a@b"); }, {"~LoginEmail", "LoginEmail"}},
        {"LoginPassword", [](auto& vm) { vm.SetLoginPassword("pw"); }, {"~LoginPassword", "LoginPassword"}},
        {"LoginOtpCode", [](auto& vm) { vm.SetLoginOtpCode("1"); }, {"~LoginOtpCode", "LoginOtpCode"}},
        {"LoginRequires2fa", [](auto& vm) { vm.SetLoginRequires2fa(true); }, {"~LoginRequires2fa", "LoginRequires2fa"}},
        {"LoginErrorMessage", [](auto& vm) { vm.SetLoginErrorMessage("e"); }, {"~LoginErrorMessage", "LoginErrorMessage"}},
        {"IsGlobalAlertVisible", [](auto& vm) { vm.SetIsGlobalAlertVisible(true); }, {"~IsGlobalAlertVisible", "IsGlobalAlertVisible"}},
        {"GlobalAlertTitle", [](auto& vm) { vm.SetGlobalAlertTitle("t"); }, {"~GlobalAlertTitle", "GlobalAlertTitle"}},
        {"GlobalAlertText", [](auto& vm) { vm.SetGlobalAlertText("t"); }, {"~GlobalAlertText", "GlobalAlertText"}},
        {"GlobalAlertType", [](auto& vm) { vm.SetGlobalAlertType(NotificationType::Error); },
         {"~GlobalAlertType", "GlobalAlertType", "GlobalAlertColor"}},
        {"CanAcceptEula", [](auto& vm) { vm.SetCanAcceptEula(true); }, {"~CanAcceptEula", "CanAcceptEula"}},
        {"IsEulaUpdate", [](auto& vm) { vm.SetIsEulaUpdate(true); }, {"~IsEulaUpdate", "IsEulaUpdate", "EulaText"}},
        {"State (through the machine)", [](auto& vm) { vm.TryFire(AppTrigger::OpenSettings); },
         {"~State", "State", "IsInRoom", "CanExitRoom", "CanCancelBatchOffer", "IsSleepPrevented"}},
        {"SubscriptionInfo", [](auto& vm) { vm.SetSubscriptionInfo(std::make_shared<const SubscriptionInfo>()); },
         {"~SubscriptionInfo", "SubscriptionInfo", "IsSubscriptionActive", "LoggedInEmail", "IsLoggedIn", "HasWorkspace",
          "BlockUnknownText", "TwoFactorText", "AuditLoggingText", "InternalOnlyText", "FormattedPlanType", "HasPaidPlan"}},
    };
    ViewModelHarness h;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        auto& vm = h.Create();
        // Attached after Create, so that notifications raised during construction are not
        // recorded.
        Recorder changes(vm);
        row.Set(vm);
        // The comparison covers the whole list, so an extra, missing or swapped notification fails
        // the row.
        EXPECT_EQ(changes.events, row.Expected);
        // The same value again raises nothing (a subscription record compares by identity: a new one always
        // notifies, so that row sets the same object).
        changes.events.clear();
        if (std::string(row.Name) == "SubscriptionInfo") {
            vm.SetSubscriptionInfo(vm.GetSubscriptionInfo());
        } else if (std::string(row.Name).starts_with("State")) {
            // An ignored trigger changes nothing either.
            vm.TryFire(AppTrigger::Disconnect);
        } else {
            row.Set(vm);
        }
        // On failure the unexpected names are printed, which shows which setter or dependent fired
        // again.
        EXPECT_TRUE(changes.events.isEmpty()) << changes.events.join(",").toStdString();
    }
}

// Covers values for which a plain comparison gives the wrong answer: NaN differs from itself under
// ==, while a null QString and an empty one are equal under ==.
TEST(NotificationTests, EqualValuesRaiseNothing) {
    ViewModelHarness h;
    auto& vm = h.Create();
    // The first values are set before the recorder exists, so only the repeated ones can show up
    // in its list.
    vm.SetProgressPercentage(std::nan(""));
    // The text is put together at run time, so it matches the later "AB" by content and not by
    // sharing one buffer.
    vm.SetRoomCode(QString::fromStdString("A" + std::string("B")));
    Recorder changes(vm);
    vm.SetProgressPercentage(std::nan(""));            // two NaNs are equal
    vm.SetRoomCode(QString("AB"));                      // an equal copy of the text
    vm.SetSuccessMessage(QString());                    // none stays none
    EXPECT_TRUE(changes.events.isEmpty());
    // QString calls null and "" equal, so the setter has to tell them apart itself. The difference
    // matters to dependents: CanOpenReceivedPath is announced too.
    vm.SetSuccessMessage(QStringLiteral(""));           // none -> "" is a change
    EXPECT_EQ(changes.events, (QStringList{"~SuccessMessage", "SuccessMessage", "CanOpenReceivedPath"}));
}

// CanExecuteChanged is what makes a bound button ask again. Without it the command would be
// allowed while its button stayed disabled.
TEST(NotificationTests, ListedCommandsAreRequeriedAfterTheirProperty) {
    ViewModelHarness h;
    auto& vm = h.Create();
    QSignalSpy accept(vm.AcceptEulaCommand(), &Command::CanExecuteChanged);
    EXPECT_FALSE(vm.AcceptEulaCommand()->CanExecute());
    vm.SetCanAcceptEula(true);
    // One change of the property gives one signal; a command listed twice would give two.
    EXPECT_EQ(accept.count(), 1);
    EXPECT_TRUE(vm.AcceptEulaCommand()->CanExecute());

    QSignalSpy createRoom(vm.CreateRoomCommand(), &Command::CanExecuteChanged);
    // A new record is a change even when its content is the same, so it triggers the query.
    vm.SetSubscriptionInfo(std::make_shared<const SubscriptionInfo>());
    EXPECT_EQ(createRoom.count(), 1);
}

// Settings, Account and About stay closed while a host or join attempt runs.
TEST(NotificationTests, SidePanelsAreNotReachableWhileConnecting) {
    ViewModelHarness h;
    auto& vm = h.Create();
    QSignalSpy settings(vm.OpenSettingsCommand(), &Command::CanExecuteChanged);
    QSignalSpy account(vm.OpenAccountCommand(), &Command::CanExecuteChanged);
    QSignalSpy about(vm.OpenAboutCommand(), &Command::CanExecuteChanged);
    // The notification matrix shows no dependent property for IsConnecting. Its effect on the
    // panels comes through the three commands, each of which signals once.
    vm.SetIsConnecting(true);
    EXPECT_EQ(settings.count(), 1);
    EXPECT_EQ(account.count(), 1);
    EXPECT_EQ(about.count(), 1);
    for (Command* command : {vm.OpenSettingsCommand(), vm.OpenAccountCommand(), vm.OpenAboutCommand()}) {
        SCOPED_TRACE(command->Name());
        EXPECT_FALSE(command->CanExecute());
        // Execute has to check for itself and return false, since a caller may not have asked
        // CanExecute first.
        EXPECT_FALSE(command->Execute());
    }
    // A refused command fires no trigger, so the state has not moved.
    EXPECT_EQ(vm.State(), AppState::Lobby);
    // The block lasts only as long as the attempt; afterwards the same command opens its panel.
    vm.SetIsConnecting(false);
    EXPECT_TRUE(vm.OpenSettingsCommand()->Execute());
    EXPECT_EQ(vm.State(), AppState::Settings);
}

// The list of staged items reports its rows through its own model signals. The view model adds
// only CanSend, which depends on the list.
TEST(NotificationTests, StagedItemsAnnounceCanSend) {
    ViewModelHarness h;
    auto& vm = h.Create();
    Recorder changes(vm);
    QSignalSpy inserted(vm.StagedItemsRows(), &QAbstractItemModel::rowsInserted);
    // One path exists and the other does not. The missing one is left out, so two paths give one
    // item and one insertion.
    vm.AddStagedItems({QString::fromStdString(std::string(TALLOWICK_SOURCE_DIR) + "/README.md"), "/no/such/path"});
    EXPECT_EQ(vm.StagedItems().size(), 1);
    EXPECT_EQ(inserted.count(), 1); // the list itself reports the added row
    // CanSend is computed and has no setter, so it comes without a "~" event before it.
    EXPECT_EQ(changes.events, QStringList{"CanSend"});
    EXPECT_TRUE(vm.CanSend());
}

} // namespace
} // namespace Merrowgate::Gui::Testing
