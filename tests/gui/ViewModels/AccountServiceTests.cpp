// The account panel against the development server's account service, with the production account client
// and account cache, the key in a real Secret Service (gnome-keyring on a private D-Bus session) and the
// data folder in a temporary folder. After every test nothing secret may be in a log line or a file: no
// password, no key, no full e-mail address in the log; no password or key in any file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "Adapters/ShellAdapters.h"
#include "Shell/DataStore.h"
#include "Foundation/DataFolder.h"
#include "Foundation/Json/JsonReader.h"
#include "Net/HttpClient.h"
#include "Platform/SecretStore.h"
#include "SecretServiceSession.h"
#include "support/AccountSettingsTestSupport.h"
#include "support/DevServerFixture.h"
#include "support/IoThread.h"
#include "support/TempFolder.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Gui::Testing {
namespace {

using Merrowgate::Testing::DevServerProcess;
using Merrowgate::Testing::IoThread;
using Merrowgate::Testing::ScopedLogCapture;
using Merrowgate::Testing::TempFolder;

// The scan after each test looks for this text, so a test that signs in with it is covered without
// further work.
constexpr const char* Password = "correct-horse";
// Searched for in lower case, the form in which the panel shows a signed-in address.
const std::vector<std::string> Emails = {"user@example.com", "twofactor@example.com", "flaky@example.com"};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fixture that gives each test its own data folder, key store name and log capture, while the
// server is shared by the suite. Tests call Start for a view model and drive it through Run and
// SignIn, which also gather each key they find stored. TearDown then searches the log and the
// files for those keys.
class AccountServiceTests : public testing::Test {
public:
    static void SetUpTestSuite() {
        // Without a Secret Service no server is started and whyNot_ holds the reason that the
        // skipped tests print.
        ready_ = Merrowgate::Testing::SecretServiceSession::Ensure(&whyNot_);
        if (ready_ && !server_) server_ = std::make_unique<DevServerProcess>();
    }
    static void TearDownTestSuite() { server_.reset(); }

protected:
    void SetUp() override {
        // The skip leaves SetUp here, but TearDown still runs, which is why it tests ready_ too.
        if (!ready_) GTEST_SKIP() << whyNot_;
        SetDataFolderOverride(temp_ / "TallowickData");
        // The counter separates the tests of this process and the process id separates runs going
        // on at the same time, so no test finds another's key.
        secretSettings_.Service = "Tallowick.vm-test-" + std::to_string(++counter_) + "-" + std::to_string(::getpid());
        log_.emplace();
    }

    void TearDown() override {
        if (!ready_) return;
        // The order matters. The view model goes first, so that whatever it logs or writes while
        // closing is searched as well. A key still stored is collected before the search, and the
        // log and the folder override are given up only after it.
        vm_.reset();
        CollectKey();
        CheckNothingSecretWasWritten();
        log_.reset();
        SetDataFolderOverride(std::nullopt);
        try {
            // Leaves no test key behind in the Secret Service. An exception here is dropped, since
            // the test's own checks are already done.
            Platform::CreateSecretServiceStore(secretSettings_)->Clear();
        } catch (...) {
        }
    }

    // A view model over the production account client and cache, opened on the account panel.
    MainWindowViewModel& Start(bool openAccount = true) {
        // A second call acts as a restart: the old view model is gone, while the stored key and
        // the data folder stay. References returned by earlier calls are then no longer valid.
        vm_.reset();
        auto deps = h_.Dependencies();
        AuthManagerOptions options;
        options.BaseAddress = server_->HttpBase() + "/api/";
        // The settings are captured by copy, so the factory does not depend on the fixture member.
        options.CreateSecretStore = [settings = secretSettings_] { return Platform::CreateSecretServiceStore(settings); };
        deps.Account = std::make_shared<AuthManagerAccountClient>(h_.Core().get_executor(), options);
        deps.Accounts = std::make_shared<SubscriptionAccountStore>();
        vm_ = std::make_unique<MainWindowViewModel>(std::move(deps));
        vm_->SetNotificationManager(h_.toasts.get());
        // The start-up work reloads the record twice: once the key store is ready, once refreshed.
        int reloads = 0;
        // The handler writes to a local variable, so it has to be disconnected before this method
        // returns.
        auto counter = QObject::connect(vm_.get(), &MainWindowViewModel::IsLoggedInChanged, [&reloads] { ++reloads; });
        // EXPECT is used because the ASSERT macros return without a value, which a method
        // returning a reference cannot do.
        EXPECT_TRUE(PumpUntil([&] { return reloads >= 2; }, std::chrono::seconds(20)));
        QObject::disconnect(counter);
        if (openAccount) {
            EXPECT_TRUE(vm_->TryFire(AppTrigger::OpenAccount));
        }
        // Start-up notices are delivered and thrown away, so LastToast reports only what the test
        // itself caused.
        h_.Drain();
        h_.toasts->toasts.clear();
        return *vm_;
    }

    // Executes a command and pumps events until it reports completion, for at most 20 seconds. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    void Run(Command* command) {
        ASSERT_TRUE(command->CanExecute());
        bool done = false;
        // Connected before Execute, so that a command finishing inside the call is noticed too.
        auto connection = QObject::connect(command, &Command::Completed, [&done] { done = true; });
        command->Execute();
        const bool finished = PumpUntil([&] { return done; }, std::chrono::seconds(20));
        QObject::disconnect(connection);
        ASSERT_TRUE(finished);
        h_.Drain();
        // Collected after each command because a later sign-out removes the key from the store,
        // and the final search still has to know it.
        CollectKey();
    }

    // The account panel has to be open. A second-factor code is not touched, so tests of that step
    // set it themselves.
    void SignIn(MainWindowViewModel& vm, const std::string& email, const std::string& password) {
        vm.SetLoginEmail(QString::fromStdString(email));
        vm.SetLoginPassword(QString::fromStdString(password));
        Run(vm.LoginCommand());
    }

    // Opens a new store for each read, so the answer comes from the Secret Service and not from
    // what the view model remembers.
    std::optional<std::string> StoredKey() { return Platform::CreateSecretServiceStore(secretSettings_)->Read(); }
    void CollectKey() {
        if (auto key = StoredKey()) keys_.insert(*key);
    }

    // Gives the newest toast as "Title: Message", or an empty text when there is none. Older
    // toasts stay in the list.
    std::string LastToast() {
        h_.Drain();
        const auto& toasts = h_.toasts->toasts;
        return toasts.empty() ? std::string() : toasts.back().Title + ": " + toasts.back().Message;
    }

    // Reads one counter of the service. The name has to be in the reply, because the member found
    // is used directly.
    std::int64_t Stat(const char* name) {
        Net::HttpClient client(io_.Executor());
        Net::HttpRequestMessage request;
        request.Url = server_->HttpBase() + "/api/dev/stats";
        auto response = io_.Run(client.SendAsync(request));
        return Json::JsonDocument::Parse(response.Body).Root().FindMember(name, false)->GetInt64();
    }

    // Ends the key's validity on the service, as a sign-out from another device would.
    void RevokeOnService(const std::string& key) {
        Net::HttpClient client(io_.Executor());
        Net::HttpRequestMessage request;
        request.Method = "POST";
        request.Url = server_->HttpBase() + "/api/app-logout";
        // The request goes around the view model, which keeps its stored key and finds out only
        // when its next refresh is refused.
        request.Headers.emplace_back("Authorization", "Bearer " + key);
        ASSERT_EQ(io_.Run(client.SendAsync(request)).StatusCode, 200);
    }

    // Requires at least one sign-in attempt in each test of this fixture, because the count below
    // must be above zero. That count also shows the capture was really recording, so an empty log
    // cannot pass.
    void CheckNothingSecretWasWritten() {
        std::vector<std::string> secrets(keys_.begin(), keys_.end());
        secrets.push_back(Password);
        // The sign-ins were logged, by masked address.
        EXPECT_GT((*log_)->Count(Log::Level::Information, "[Auth] Attempting login for user: "), 0u);
        for (const auto& event : (*log_)->Events()) {
            // The template, the exception and the property values are searched besides the
            // message, as a value may be attached to an event without appearing in its text. The
            // line breaks keep two neighbouring fields from forming a match together.
            std::string all = event.Message + "\n" + event.Template + "\n" + event.Exception;
            for (const auto& [name, value] : event.Properties) all += "\n" + value;
            for (const auto& secret : secrets) EXPECT_EQ(all.find(secret), std::string::npos) << "log: " << event.Message;
            for (const auto& email : Emails) EXPECT_EQ(all.find(email), std::string::npos) << "log: " << event.Message;
        }
        // Covers the whole temporary folder, not just the data folder inside it.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.Path())) {
            if (!entry.is_regular_file()) continue;
            const auto text = ReadAll(entry.path());
            // Comes before the exception for the account cache, so that file too must be free of
            // keys and passwords.
            for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << "file: " << entry.path();
            // The signed-in address is kept in the account cache only (it says who is signed in).
            if (entry.path() == SubscriptionStore::FilePath()) continue;
            for (const auto& email : Emails) EXPECT_EQ(text.find(email), std::string::npos) << "file: " << entry.path();
        }
    }

    static inline bool ready_ = false;
    static inline std::string whyNot_;
    // Shared by the suite, so its counters carry on from test to test. Tests compare them with a
    // value read earlier, not with fixed numbers.
    static inline std::unique_ptr<DevServerProcess> server_;
    static inline std::atomic<int> counter_{0};

    TempFolder temp_;
    ViewModelHarness h_;
    IoThread io_;
    Platform::SecretStoreSettings secretSettings_;
    std::optional<ScopedLogCapture> log_;
    // All keys seen during the test, including those already removed or revoked.
    std::set<std::string> keys_;
    // Declared last and so destroyed first, before the harness whose executor and toast host it
    // was given.
    std::unique_ptr<MainWindowViewModel> vm_;
};

// One sign-in and its outcome. Texts are compared by their start, since a connection error goes on
// with details that are not fixed.
struct ServiceCase {
    const char* name;
    const char* email;
    const char* password;
    AppState state;
    const char* toastStart; // the last toast starts with this ("" none)
    const char* errorStart; // the error line starts with this
};

TEST_F(AccountServiceTests, SignInDecisionTable) {
    const std::vector<ServiceCase> cases = {
        {"SignsIn", "User@Example.COM", Password, AppState::Lobby, "Login Successful: You have successfully logged in.", ""},
        {"WrongPassword", "user@example.com", "wrong-horse", AppState::Account, "Login Failed: Invalid email or password",
         "Invalid email or password"},
        {"HtmlErrorPage", "html@example.com", "x", AppState::Account, "Login Failed: Could not connect to server: ",
         "Could not connect to server: "},
        {"NullReply", "null@example.com", "x", AppState::Account, "Login Failed: Failed to parse response",
         "Failed to parse response"},
        {"AsksForTheSecondFactor", "twofactor@example.com", Password, AppState::TwoFactorVerification, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new view model. The row that signs in also signs out at its end, so the
        // next one starts without a key.
        auto& vm = Start();
        SignIn(vm, c.email, c.password);
        EXPECT_EQ(vm.State(), c.state);
        EXPECT_TRUE(LastToast().starts_with(c.toastStart)) << LastToast();
        // Every text starts with "", so a row that expects no toast needs this exact comparison.
        if (!*c.toastStart) {
            EXPECT_EQ(LastToast(), "");
        }
        EXPECT_TRUE(vm.LoginErrorMessage().toStdString().starts_with(c.errorStart)) << vm.LoginErrorMessage().toStdString();
        const bool signedIn = c.state == AppState::Lobby;
        // The key, the signed-in flag and the cache file appear together or not at all. The
        // password is emptied only on success; the second-factor step still needs it.
        EXPECT_EQ(StoredKey().has_value(), signedIn);
        EXPECT_EQ(vm.IsLoggedIn(), signedIn);
        EXPECT_EQ(std::filesystem::exists(SubscriptionStore::FilePath()), signedIn);
        EXPECT_EQ(vm.LoginPassword().isEmpty(), signedIn);
        if (signedIn) {
            EXPECT_EQ(vm.LoggedInEmail(), QStringLiteral("user@example.com"));
            EXPECT_TRUE(vm.HasWorkspace());
            EXPECT_EQ(vm.WorkspaceName(), QStringLiteral("Acme"));
            EXPECT_EQ(vm.FormattedPlanType(), QStringLiteral("Team"));
            EXPECT_EQ(vm.InternalOnlyText(), QStringLiteral("Enabled"));
            Run(vm.LogoutCommand());
        }
    }
}

TEST_F(AccountServiceTests, SecondFactorCard) {
    auto& vm = Start();
    SignIn(vm, "twofactor@example.com", Password);
    ASSERT_EQ(vm.State(), AppState::TwoFactorVerification);
    EXPECT_TRUE(vm.LoginRequires2fa());
    EXPECT_EQ(vm.LoginErrorMessage(), QStringLiteral(""));

    // Taken after the first step, which was itself a login request. A blank code must leave the
    // count unchanged, so it never reaches the service.
    const auto logins = Stat("logins");
    vm.SetLoginOtpCode(QStringLiteral("  "));
    Run(vm.LoginCommand());
    EXPECT_EQ(Stat("logins"), logins);
    EXPECT_EQ(vm.LoginErrorMessage(), QStringLiteral(""));

    vm.SetLoginOtpCode(QStringLiteral("000000"));
    Run(vm.LoginCommand());
    // The wrong code does reach the service: exactly one more request, the card stays open and no
    // key is stored.
    EXPECT_EQ(Stat("logins"), logins + 1);
    EXPECT_EQ(vm.State(), AppState::TwoFactorVerification);
    EXPECT_EQ(vm.LoginErrorMessage(), QStringLiteral("Invalid two-factor code"));
    EXPECT_EQ(StoredKey(), std::nullopt);

    // Only the code is entered again; address and password are still held from the first step.
    vm.SetLoginOtpCode(QStringLiteral("123456"));
    Run(vm.LoginCommand());
    EXPECT_EQ(vm.State(), AppState::Lobby);
    EXPECT_TRUE(StoredKey().has_value());
    EXPECT_TRUE(vm.IsLoggedIn());
    EXPECT_EQ(vm.TwoFactorText(), QStringLiteral("Enabled"));
    for (const QString& field : {vm.LoginEmail(), vm.LoginPassword(), vm.LoginOtpCode(), vm.LoginErrorMessage()})
        EXPECT_EQ(field, QStringLiteral(""));
    EXPECT_FALSE(vm.LoginRequires2fa());
}

TEST_F(AccountServiceTests, SignOutForgetsEverything) {
    auto& vm = Start();
    SignIn(vm, "user@example.com", Password);
    ASSERT_TRUE(vm.IsLoggedIn());
    // Read while signed in, so one fewer afterwards proves that the service ended the key and it
    // was not merely forgotten here.
    const auto activeKeys = Stat("active_keys");
    // A successful sign-in ends in the lobby, so the panel has to be opened again.
    ASSERT_TRUE(vm.TryFire(AppTrigger::OpenAccount));
    Run(vm.LogoutCommand());
    EXPECT_EQ(Stat("active_keys"), activeKeys - 1);
    EXPECT_EQ(StoredKey(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(SubscriptionStore::FilePath()));
    EXPECT_FALSE(vm.IsLoggedIn());
    EXPECT_EQ(vm.LoggedInEmail(), QStringLiteral(""));
    EXPECT_FALSE(vm.HasWorkspace());
    EXPECT_EQ(vm.State(), AppState::Lobby);
    EXPECT_EQ(LastToast(), "Logged Out: You have successfully logged out.");
}

TEST_F(AccountServiceTests, ARefusedKeyIsForgottenOnRefreshAndAtStart) {
    auto& vm = Start();
    SignIn(vm, "user@example.com", Password);
    auto key = StoredKey();
    ASSERT_TRUE(key);
    RevokeOnService(*key);
    ASSERT_TRUE(vm.TryFire(AppTrigger::OpenAccount));
    Run(vm.SyncSubscriptionCommand());
    EXPECT_EQ(StoredKey(), std::nullopt);
    EXPECT_FALSE(vm.IsLoggedIn());
    // Unlike a sign-out by the user, which leads to the lobby, a refused key leaves the panel open
    // for signing in again.
    EXPECT_EQ(vm.State(), AppState::Account);
    EXPECT_EQ(LastToast(), "Signed Out: Your sign-in is no longer valid. Please sign in again.");

    // The same found by the refresh at start: the window opens signed out.
    SignIn(vm, "user@example.com", Password);
    // Read again, because the key from the first sign-in has been revoked.
    key = StoredKey();
    ASSERT_TRUE(key);
    RevokeOnService(*key);
    // Start destroys the view model behind vm, so only the new reference may be used from here on.
    // It returns after the second reload, when the refresh has already met the refused key.
    auto& restarted = Start(false);
    EXPECT_EQ(StoredKey(), std::nullopt);
    EXPECT_FALSE(restarted.IsLoggedIn());
}

TEST_F(AccountServiceTests, AFailedRefreshIsAWarningAndKeepsTheAccount) {
    auto& vm = Start();
    // This account can sign in and receives its plan; it is the later refresh that fails.
    SignIn(vm, "flaky@example.com", Password);
    ASSERT_TRUE(vm.IsLoggedIn());
    EXPECT_EQ(vm.FormattedPlanType(), QStringLiteral("Team"));
    ASSERT_TRUE(vm.TryFire(AppTrigger::OpenAccount));
    Run(vm.SyncSubscriptionCommand());
    EXPECT_EQ(LastToast(), "Sync Failed: Could not refresh your account data. The panel shows what was last received.");
    EXPECT_EQ(h_.toasts->toasts.back().Kind, NotificationType::Warning);
    // A failed refresh says nothing about the key, so neither the key nor the sign-in may be
    // dropped. Only a refused key does that.
    EXPECT_TRUE(vm.IsLoggedIn());
    EXPECT_TRUE(StoredKey().has_value());

    // A working refresh says so.
    Run(vm.LogoutCommand());
    ASSERT_TRUE(vm.TryFire(AppTrigger::OpenAccount));
    SignIn(vm, "user@example.com", Password);
    // The sign-in has moved to the lobby again, and the refresh is run from the panel.
    ASSERT_TRUE(vm.TryFire(AppTrigger::OpenAccount));
    Run(vm.SyncSubscriptionCommand());
    EXPECT_EQ(LastToast(), "Synced: Account data synchronized.");
}

} // namespace
} // namespace Merrowgate::Gui::Testing
