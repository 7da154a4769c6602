// The account panel's logic over a fake account client: how a sign-in reply is judged, the two-factor
// card, closing the panel, signing out, refreshing, the display values, and what the log may say.
#include <gtest/gtest.h>

#include "support/AccountSettingsTestSupport.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Gui::Testing {
namespace {

using Merrowgate::Testing::ScopedLogCapture;

// Builds the record that the account cache holds for a signed-in user. Passing nullopt gives a
// record without a plan, which differs from leaving the argument out, as that means "pro".
SubscriptionInfo SignedInRecord(const std::string& email, std::optional<std::string> plan = "pro") {
    SubscriptionInfo info;
    info.CachedEmail = email;
    info.PlanType = std::move(plan);
    // Set for every plan, so the paid and free rows of the display test differ by the plan name or
    // the workspace, not by this flag.
    info.HasActiveAccess = true;
    return info;
}

// Fixture without a server: a test puts the next reply into h_.account and the cached record into
// h_.accounts, runs a command and looks at the view model. The fake client does not write the
// record, so each test keeps reply and record in step itself.
class AccountViewModelTests : public testing::Test {
protected:
    // A record meant to be there from the start has to be stored before this call.
    MainWindowViewModel& OpenAccount() {
        auto& vm = h_.Create();
        h_.AttachToastHost();
        EXPECT_TRUE(vm.TryFire(AppTrigger::OpenAccount));
        h_.Drain();
        return vm;
    }
    // Runs a command to its end. The handler is connected before Execute, so a command that the
    // fake answers at once is not missed. A failed ASSERT returns from this helper only, not from
    // the test.
    void Run(Command* command) {
        ASSERT_TRUE(command->CanExecute());
        bool done = false;
        auto connection = QObject::connect(command, &Command::Completed, [&done] { done = true; });
        command->Execute();
        const bool finished = PumpUntil([&] { return done; });
        // The handler refers to a local variable and must be gone before the method ends.
        QObject::disconnect(connection);
        ASSERT_TRUE(finished);
        h_.Drain();
    }
    // Pending work is delivered first, so a toast still on its way is counted. No toast at all
    // gives an empty text.
    std::string LastToast() {
        h_.Drain();
        const auto& toasts = h_.toasts->toasts;
        return toasts.empty() ? std::string() : toasts.back().Title + ": " + toasts.back().Message;
    }

    ViewModelHarness h_;
};

// The three optional members are the service's reply; the rest is what the panel must show for it.
// A missing key and an empty key are separate inputs with the same outcome.
struct ReplyCase {
    const char* name;
    std::optional<std::string> error;
    std::optional<bool> requires2Fa;
    std::optional<std::string> key;
    AppState state;
    std::string toast;  // "" when none
    std::string errorLine;
    // Address and password stay after any outcome but a sign-in, so the user can try again or add
    // the code.
    bool fieldsKept;
};

// The reply's three parts decide: a kept key is a sign-in whatever else the reply says; without one, a
// request for the second factor opens the code card whatever the error says; anything else fails.
TEST_F(AccountViewModelTests, SignInDecisionTable) {
    // In "KeyWithError" the error "odd" is ignored because a key is there. "EmptyKey" counts as no
    // key, and since the reply has no error text either, the general message is shown.
    const std::vector<ReplyCase> cases = {
        {"KeyOnly", std::nullopt, std::nullopt, "tk_1", AppState::Lobby, "Login Successful: You have successfully logged in.", "", false},
        {"KeyWithError", "odd", false, "tk_1", AppState::Lobby, "Login Successful: You have successfully logged in.", "", false},
        {"KeyWithSecondFactor", std::nullopt, true, "tk_1", AppState::Lobby, "Login Successful: You have successfully logged in.", "", false},
        {"SecondFactorOnly", std::nullopt, true, std::nullopt, AppState::TwoFactorVerification, "", "", true},
        {"SecondFactorWithError", "Two-factor code required", true, std::nullopt, AppState::TwoFactorVerification, "", "", true},
        {"ErrorOnly", "Invalid email or password", false, std::nullopt, AppState::Account,
         "Login Failed: Invalid email or password", "Invalid email or password", true},
        {"EmptyKey", std::nullopt, std::nullopt, "", AppState::Account,
         "Login Failed: The account service did not complete the sign-in. Please try again.",
         "The account service did not complete the sign-in. Please try again.", true},
        {"NothingAtAll", std::nullopt, std::nullopt, std::nullopt, AppState::Account,
         "Login Failed: The account service did not complete the sign-in. Please try again.",
         "The account service did not complete the sign-in. Please try again.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the record a previous row may have left, so that each row begins signed out.
        h_.accounts->stored = SubscriptionInfo{};
        auto& vm = OpenAccount();
        h_.toasts->toasts.clear();
        // The order is key, a value left unset here, error text, second-factor flag.
        h_.account->loginResponse = LoginResponse{c.key, std::nullopt, c.error, c.requires2Fa};
        // The signed-in state follows the cached record, not the reply, so a row with a usable key
        // needs its record in place before the command runs.
        if (c.key && !c.key->empty()) h_.accounts->stored = SignedInRecord("user@example.com");
        vm.SetLoginEmail(QStringLiteral("User@Example.com"));
        vm.SetLoginPassword(QStringLiteral("correct-horse"));
        Run(vm.LoginCommand());
        ASSERT_EQ(h_.account->logins.size(), 1u);
        // The address reaches the client as typed, with no change of case.
        EXPECT_EQ(h_.account->logins.back().Email, "User@Example.com");
        // The first step sends no code at all, which is different from sending an empty one.
        EXPECT_EQ(h_.account->logins.back().OtpCode, std::nullopt);
        // Emptied so that the next row can again expect exactly one call.
        h_.account->logins.clear();
        EXPECT_EQ(vm.State(), c.state);
        EXPECT_EQ(LastToast(), c.toast);
        EXPECT_EQ(vm.LoginErrorMessage().toStdString(), c.errorLine);
        // The flag and the card go together: it is set only in the rows that end on the code card.
        EXPECT_EQ(vm.LoginRequires2fa(), c.state == AppState::TwoFactorVerification);
        EXPECT_EQ(vm.LoginEmail().isEmpty(), !c.fieldsKept);
        EXPECT_EQ(vm.LoginPassword().isEmpty(), !c.fieldsKept);
        EXPECT_EQ(vm.IsLoggedIn(), c.state == AppState::Lobby);
    }
}

TEST_F(AccountViewModelTests, TheSecondFactorCard) {
    auto& vm = OpenAccount();
    // The error text in this reply is only the request for a code, so it is not shown as an error.
    h_.account->loginResponse = LoginResponse{std::nullopt, std::nullopt, "Two-factor code required", true};
    vm.SetLoginEmail(QStringLiteral("twofactor@example.com"));
    vm.SetLoginPassword(QStringLiteral("correct-horse"));
    Run(vm.LoginCommand());
    ASSERT_EQ(vm.State(), AppState::TwoFactorVerification);

    // A blank code: no call, no message.
    for (const char* blank : {"", "   "}) {
        vm.SetLoginOtpCode(QString::fromUtf8(blank));
        Run(vm.LoginCommand());
        // Still the one call from the first step.
        EXPECT_EQ(h_.account->logins.size(), 1u);
        EXPECT_EQ(vm.LoginErrorMessage(), QStringLiteral(""));
    }

    // A refused code keeps the card and says why.
    h_.account->loginResponse = LoginResponse{std::nullopt, std::nullopt, "Invalid two-factor code", true};
    vm.SetLoginOtpCode(QStringLiteral("000000"));
    Run(vm.LoginCommand());
    ASSERT_EQ(h_.account->logins.size(), 2u);
    EXPECT_EQ(h_.account->logins.back().OtpCode, "000000");
    // The password is sent again with the code, which is why it must survive the first step.
    EXPECT_EQ(h_.account->logins.back().Password, "correct-horse");
    EXPECT_EQ(vm.State(), AppState::TwoFactorVerification);
    // This reply has the same shape as the first one, an error plus the second-factor flag, but
    // its text is now shown. The difference is that a code had been sent.
    EXPECT_EQ(vm.LoginErrorMessage(), QStringLiteral("Invalid two-factor code"));

    // Closing the account panel here only clears the flag; the password stays for the code.
    vm.CloseAccountCommand()->Execute();
    // The state stays on the code card; the command leaves the panel only when the panel itself is
    // the current state.
    EXPECT_EQ(vm.State(), AppState::TwoFactorVerification);
    EXPECT_FALSE(vm.LoginRequires2fa());
    EXPECT_EQ(vm.LoginPassword(), QStringLiteral("correct-horse"));

    // Back: the code and the message go, e-mail and password stay for another attempt.
    vm.Close2faCommand()->Execute();
    EXPECT_EQ(vm.State(), AppState::Account);
    EXPECT_EQ(vm.LoginOtpCode(), QStringLiteral(""));
    EXPECT_EQ(vm.LoginErrorMessage(), QStringLiteral(""));
    EXPECT_EQ(vm.LoginPassword(), QStringLiteral("correct-horse"));

    // Again, and the right code: through the account panel to the lobby, every sign-in text emptied.
    h_.account->loginResponse = LoginResponse{std::nullopt, std::nullopt, "Two-factor code required", true};
    // Going back emptied the code, so this counts as a first step again and uses the address and
    // password that were kept.
    Run(vm.LoginCommand());
    ASSERT_EQ(vm.State(), AppState::TwoFactorVerification);
    h_.account->loginResponse = LoginResponse{"tk_2", std::nullopt, std::nullopt, false};
    h_.accounts->stored = SignedInRecord("twofactor@example.com");
    // Reply and record are both set by now; the code is the last thing missing for the sign-in.
    vm.SetLoginOtpCode(QStringLiteral("123456"));
    Run(vm.LoginCommand());
    EXPECT_EQ(vm.State(), AppState::Lobby);
    EXPECT_EQ(vm.LoginEmail(), QStringLiteral(""));
    EXPECT_EQ(vm.LoginPassword(), QStringLiteral(""));
    EXPECT_EQ(vm.LoginOtpCode(), QStringLiteral(""));
    EXPECT_FALSE(vm.LoginRequires2fa());
    EXPECT_TRUE(vm.IsLoggedIn());
}

// Closing the panel after a failed attempt drops the password, while the address and the last
// error are still there when the panel is opened again.
TEST_F(AccountViewModelTests, LeavingThePanelWithoutSigningInForgetsThePasswordOnly) {
    auto& vm = OpenAccount();
    h_.account->loginResponse = LoginResponse{std::nullopt, std::nullopt, "Invalid email or password", false};
    vm.SetLoginEmail(QStringLiteral("user@example.com"));
    vm.SetLoginPassword(QStringLiteral("wrong"));
    Run(vm.LoginCommand());
    vm.CloseAccountCommand()->Execute();
    EXPECT_EQ(vm.State(), AppState::Lobby);
    EXPECT_EQ(vm.LoginPassword(), QStringLiteral(""));
    EXPECT_EQ(vm.LoginEmail(), QStringLiteral("user@example.com"));
    EXPECT_EQ(vm.LoginErrorMessage(), QStringLiteral("Invalid email or password"));
}

TEST_F(AccountViewModelTests, SignOutAndRefreshReportWhatHappened) {
    // Stored before the view model exists, so the panel opens already signed in.
    h_.accounts->stored = SignedInRecord("user@example.com");
    auto& vm = OpenAccount();
    ASSERT_TRUE(vm.IsLoggedIn());

    h_.account->syncResult = true;
    Run(vm.SyncSubscriptionCommand());
    EXPECT_EQ(LastToast(), "Synced: Account data synchronized.");
    EXPECT_EQ(h_.toasts->toasts.back().Kind, NotificationType::Information);

    // A failed refresh is not shown as synced; the panel keeps what was last received.
    h_.account->syncResult = false;
    // A refresh result of false has two meanings, told apart by the record: with a record still
    // cached it is a temporary failure, and the account stays.
    Run(vm.SyncSubscriptionCommand());
    EXPECT_EQ(LastToast(), "Sync Failed: Could not refresh your account data. The panel shows what was last received.");
    EXPECT_EQ(h_.toasts->toasts.back().Kind, NotificationType::Warning);
    EXPECT_TRUE(vm.IsLoggedIn());

    // A refused key: the client has emptied the cache, and the panel shows the sign-in form.
    h_.accounts->stored = SubscriptionInfo{};
    // The result is still false from the step before. Only the emptied record has changed, and
    // that alone turns the warning into a sign-out.
    Run(vm.SyncSubscriptionCommand());
    EXPECT_EQ(LastToast(), "Signed Out: Your sign-in is no longer valid. Please sign in again.");
    EXPECT_FALSE(vm.IsLoggedIn());
    // The panel stays open, unlike after the sign-out below, which goes to the lobby.
    EXPECT_EQ(vm.State(), AppState::Account);

    h_.accounts->stored = SignedInRecord("user@example.com");
    // The result is still false, but the refresh reads the record again. That signs the view model
    // back in, so the sign-out that follows has an account to end.
    Run(vm.SyncSubscriptionCommand());
    Run(vm.LogoutCommand());
    EXPECT_EQ(h_.account->logouts, 1);
    EXPECT_EQ(vm.State(), AppState::Lobby);
    EXPECT_EQ(LastToast(), "Logged Out: You have successfully logged out.");
}

// One cached record and the texts the panel derives from it. No record stands for an empty
// SubscriptionInfo, which means signed out.
struct DisplayCase {
    const char* name;
    std::optional<SubscriptionInfo> record;
    const char* plan;
    bool paid;
    bool workspace;
    const char* policies; // internal, block, audit, two-factor
};

TEST_F(AccountViewModelTests, DisplayValues) {
    // Each record uses the same address, so the check of the shown address needs no column of its
    // own.
    auto withPlan = [](std::optional<std::string> plan) { return SignedInRecord("a@b.c", std::move(plan)); };
    // The plan is left at "free" on purpose: a workspace outranks it, so both workspace rows show
    // "Team" and count as paid.
    SubscriptionInfo team = withPlan("free");
    team.Workspace = WorkspaceInfo{};
    team.Workspace->Name = "Acme";
    SubscriptionInfo teamWithPolicies = team;
    // The first four values give "Enabled Disabled Enabled Enabled" in the order of the policies
    // column. The fifth is left unset and none of the four texts depends on it.
    teamWithPolicies.Workspace->Settings = WorkspaceSettings{true, false, true, true, std::nullopt};
    // Plan names are shown with one leading capital, so "PRO" becomes "Pro" and "x" becomes "X".
    // "free" in lower or upper case, an empty plan and a missing one are all Free and unpaid.
    // Without policies the first three read Disabled, but the two-factor text reads Optional.
    const std::vector<DisplayCase> cases = {
        {"NoRecord", std::nullopt, "Free", false, false, "Disabled Disabled Disabled Optional"},
        {"Pro", withPlan("PRO"), "Pro", true, false, "Disabled Disabled Disabled Optional"},
        {"LowerFree", withPlan("free"), "Free", false, false, "Disabled Disabled Disabled Optional"},
        {"UpperFree", withPlan("FREE"), "Free", false, false, "Disabled Disabled Disabled Optional"},
        {"EmptyPlan", withPlan(""), "Free", false, false, "Disabled Disabled Disabled Optional"},
        {"NoPlan", withPlan(std::nullopt), "Free", false, false, "Disabled Disabled Disabled Optional"},
        {"OneLetter", withPlan("x"), "X", true, false, "Disabled Disabled Disabled Optional"},
        {"WorkspaceWithoutSettings", team, "Team", true, true, "Disabled Disabled Disabled Optional"},
        {"WorkspaceWithPolicies", teamWithPolicies, "Team", true, true, "Enabled Disabled Enabled Enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h_.accounts->stored = c.record.value_or(SubscriptionInfo{});
        // Neither the panel nor a toast host is needed, because the display values are right as
        // soon as the view model is created.
        auto& vm = h_.Create();
        EXPECT_EQ(vm.FormattedPlanType().toStdString(), c.plan);
        EXPECT_EQ(vm.HasPaidPlan(), c.paid);
        EXPECT_EQ(vm.HasWorkspace(), c.workspace);
        EXPECT_EQ(vm.WorkspaceName(), c.workspace ? QStringLiteral("Acme") : QStringLiteral(""));
        // Joined into one text, so a single comparison covers the four values and their order.
        EXPECT_EQ((vm.InternalOnlyText() + " " + vm.BlockUnknownText() + " " + vm.AuditLoggingText() + " " +
                   vm.TwoFactorText()).toStdString(),
                  c.policies);
        // Even a record without a plan is a sign-in; the plan has no say in it.
        EXPECT_EQ(vm.IsLoggedIn(), c.record.has_value());
        EXPECT_EQ(vm.LoggedInEmail(), c.record ? QStringLiteral("a@b.c") : QStringLiteral(""));
    }
}

TEST_F(AccountViewModelTests, TheLogNamesTheUserByAMaskedAddressOnly) {
    // Starts before the view model is created, so its start-up messages are captured as well.
    ScopedLogCapture log;
    auto& vm = OpenAccount();
    // The order matters: a failure, then a request for the code, then a key that completes the
    // card opened by the second reply.
    const std::vector<LoginResponse> replies = {
        LoginResponse{std::nullopt, std::nullopt, "Invalid email or password", false},
        LoginResponse{std::nullopt, std::nullopt, "Two-factor code required", true},
        LoginResponse{"tk_secret_key", std::nullopt, std::nullopt, false},
    };
    // Set once, as the address survives the first two replies.
    vm.SetLoginEmail(QStringLiteral("jane.doe@example.org"));
    for (const auto& reply : replies) {
        h_.account->loginResponse = reply;
        vm.SetLoginPassword(QStringLiteral("hunter2-password"));
        // True only in the third round. Without a code that round would end as a blank one, with
        // no call, and the key would never be received.
        if (vm.LoginRequires2fa()) vm.SetLoginOtpCode(QStringLiteral("123456"));
        Run(vm.LoginCommand());
    }
    // Three attempts with one outcome each. The masked form keeps the first letter and the domain,
    // so "jane.doe" becomes "j***".
    EXPECT_EQ(log->Count(Log::Level::Information, "[Auth] Attempting login for user: j***@example.org"), 3u);
    // Counted once: the second reply carries an error text too, but a request for the code is not
    // logged as a failure.
    EXPECT_EQ(log->Count(Log::Level::Warning, "[Auth] Login failed for user j***@example.org: Invalid email or password"), 1u);
    EXPECT_EQ(log->Count(Log::Level::Information, "[Auth] 2FA required for user j***@example.org"), 1u);
    EXPECT_EQ(log->Count(Log::Level::Information, "[Auth] Login successful for user j***@example.org"), 1u);
    for (const auto& event : log->Events()) {
        // Exceptions and property values are searched along with the message, since a value can be
        // attached to an event and not show in its text.
        std::string all = event.Message + event.Exception;
        for (const auto& [name, value] : event.Properties) all += value;
        // Only the part before the @ is searched for, because the domain is allowed in the log.
        EXPECT_EQ(all.find("jane.doe"), std::string::npos) << event.Message;
        // The beginning of the password is enough to search for, so a shortened copy would be
        // found as well.
        EXPECT_EQ(all.find("hunter2"), std::string::npos) << event.Message;
        EXPECT_EQ(all.find("tk_secret_key"), std::string::npos) << event.Message;
    }
}

} // namespace
} // namespace Merrowgate::Gui::Testing
