/*
 * Signs in, refreshes and signs out through AuthManager against a development server process, and
 * checks what is left behind in the secret store, the account record and the log. The server is
 * shared by the whole suite, while each test has its own data folder and Secret Service name, so
 * stored state does not pass from one test to the next. Coroutines run on the fixture's IoThread,
 * and the helpers block until the result is there. Most checks open a new store or reload the
 * record, so they see what was persisted and not what the manager holds in memory. The store tests
 * at the end swap in a factory that throws or a store in memory.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "Shell/AuthManager.h"
#include "Shell/DataStore.h"
#include "Foundation/DataFolder.h"
#include "Foundation/Json/JsonReader.h"
#include "Net/HttpClient.h"
#include "Platform/SecretStore.h"
#include "Program.h"
#include "SecretServiceSession.h"
#include "support/DevServerFixture.h"
#include "support/IoThread.h"
#include "support/TempFolder.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Gui {
namespace {

using Testing::DevServerProcess;
using Testing::IoThread;
using Testing::ScopedLogCapture;
using Testing::TempFolder;

// Also searched for in the log and files by the last test, so it must not be a text that an
// ordinary log line could contain.
constexpr const char* Password = "correct-horse";

// A TCP port on loopback that takes connections into its backlog and never answers.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero initialisation leaves the port at 0, which makes bind pick a free one; getsockname
        // then tells which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        // getsockname reads this as the size of the buffer and overwrites it, so it must be set
        // before the call.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // Closing the socket ends the listening, so the object must live as long as the requests sent
    // to its port.
    ~SilentServer() { ::close(fd_); }
    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class AuthManagerTests : public testing::Test {
public:
    // Runs once before the first test. A missing Secret Service is just noted here with its
    // reason, and SetUp turns it into a skip for each test.
    static void SetUpTestSuite() {
        secretServiceReady_ = Testing::SecretServiceSession::Ensure(&whyNot_);
        if (!server_) server_ = std::make_unique<DevServerProcess>();
    }
    // Resetting the pointer makes a repeated run of the suite start a new server process.
    static void TearDownTestSuite() { server_.reset(); }

protected:
    void SetUp() override {
        // The skip returns from SetUp at once, so the folder override and the service name below
        // are not set. TearDown still runs afterwards.
        if (!secretServiceReady_) GTEST_SKIP() << whyNot_;
        SetDataFolderOverride(temp_ / "TallowickData");
        // The counter separates tests within a process and the process id separates runs in
        // parallel: the first test of process 4242 uses Tallowick.test-1-4242.
        settings_.Service = "Tallowick.test-" + std::to_string(++counter_) + "-" + std::to_string(::getpid());
    }
    // The folder override is global, so it is withdrawn first. Errors from clearing the store are
    // swallowed because this also runs after a skip, when there may be no Secret Service to reach.
    void TearDown() override {
        SetDataFolderOverride(std::nullopt);
        try {
            Platform::CreateSecretServiceStore(settings_)->Clear();
        } catch (...) {
        }
    }

    // An empty base stands for the development server; tests of failures pass another address.
    AuthManagerOptions Options(std::string base = {}) const {
        AuthManagerOptions options;
        options.BaseAddress = base.empty() ? server_->HttpBase() + "/api/" : base;
        // The settings are copied into the factory, so the manager opens the same entry that
        // StoredKey reads.
        options.CreateSecretStore = [settings = settings_] { return Platform::CreateSecretServiceStore(settings); };
        return options;
    }
    // Opens a separate store with the same settings, so it finds a key just when the manager
    // really wrote it.
    std::optional<std::string> StoredKey() const { return Platform::CreateSecretServiceStore(settings_)->Read(); }

    // The account service's request counters.
    std::int64_t Stat(const char* name) {
        Net::HttpClient client(io_.Executor());
        Net::HttpRequestMessage request;
        request.Url = server_->HttpBase() + "/api/dev/stats";
        auto response = io_.Run(client.SendAsync(request));
        auto document = Json::JsonDocument::Parse(response.Body);
        return document.Root().FindMember(name, false)->GetInt64();
    }
    // Sends the logout directly, past the AuthManager, so the manager still holds a key that the
    // service no longer accepts.
    int RevokeKey(const std::string& key) {
        Net::HttpClient client(io_.Executor());
        Net::HttpRequestMessage request;
        request.Method = "POST";
        request.Url = server_->HttpBase() + "/api/app-logout";
        request.Headers.emplace_back("Authorization", "Bearer " + key);
        return io_.Run(client.SendAsync(request)).StatusCode;
    }

    LoginResponse Login(AuthManager& auth, const std::string& email, const std::string& password,
                        std::optional<std::string> code = std::nullopt) {
        return io_.Run(auth.LoginAsync(email, password, std::move(code)));
    }
    bool HasKey(AuthManager& auth) { return io_.Run(auth.HasApiKeyAsync()); }

    static inline bool secretServiceReady_ = false;
    // Filled by Ensure and shown as the skip message.
    static inline std::string whyNot_;
    static inline std::unique_ptr<DevServerProcess> server_;
    static inline std::atomic<int> counter_{0};
    TempFolder temp_;
    Platform::SecretStoreSettings settings_;
    // Declared last and so destroyed first, while the folder and settings still exist.
    IoThread io_;
};

TEST_F(AuthManagerTests, SignInKeepsTheKeyInTheSecretServiceAndTheRecordWithTheLowerCaseEmail) {
    AuthManager auth(io_.Executor(), Options());
    io_.Run(auth.InitializeAsync());
    // Mixed case on purpose: the record below must hold the address in lower case.
    auto reply = Login(auth, "User@Example.COM", Password);
    EXPECT_EQ(reply.Error, std::nullopt);
    // Stops the test here if there is no key, since the search through the files below
    // dereferences it.
    ASSERT_TRUE(reply.ApiKey);
    EXPECT_EQ(StoredKey(), reply.ApiKey);
    auto record = SubscriptionStore::Load();
    EXPECT_TRUE(record.HasActiveAccess);
    EXPECT_EQ(record.CachedEmail, "user@example.com");
    // Both levels are checked before the lines below reach through them.
    ASSERT_TRUE(record.Workspace && record.Workspace->Settings);
    EXPECT_EQ(record.Workspace->Name, "Acme");
    EXPECT_EQ(record.Workspace->Settings->InternalOnly, true);
    // The key is in the Secret Service only, never in our files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.Path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        // Covers each regular file below the temporary folder, the account record included.
        EXPECT_EQ(text.str().find(*reply.ApiKey), std::string::npos) << entry.path();
    }
}

// The four cases share one AuthManager, so a key or record left by one reply would also show up in
// the cases after it.
TEST_F(AuthManagerTests, RepliesThatKeepNothing) {
    struct Case {
        const char* name;
        const char* email;
        const char* password;
        std::function<void(const LoginResponse&)> check;
    };
    const std::vector<Case> cases = {
        {"NeedsSecondFactor", "twofactor@example.com", Password,
         [](const LoginResponse& r) {
             EXPECT_EQ(r.Requires2Fa, true);
             EXPECT_EQ(r.Error, "Two-factor code required");
             EXPECT_EQ(r.ApiKey, std::nullopt);
         }},
        {"WrongPassword401", "user@example.com", "wrong",
         [](const LoginResponse& r) { EXPECT_EQ(r.Error, "Invalid email or password"); }},
        {"Html500", "html@example.com", "x",
         [](const LoginResponse& r) {
             // A failed ASSERT leaves the lambda alone, so the checks for key and record after it
             // still run for this case.
             ASSERT_TRUE(r.Error);
             EXPECT_TRUE(r.Error->starts_with("Could not connect to server: ")) << *r.Error;
         }},
        {"NullBody", "null@example.com", "x", [](const LoginResponse& r) { EXPECT_EQ(r.Error, "Failed to parse response"); }},
    };
    AuthManager auth(io_.Executor(), Options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(Login(auth, c.email, c.password));
        EXPECT_FALSE(HasKey(auth));
        EXPECT_FALSE(std::filesystem::exists(SubscriptionStore::FilePath()));
    }
    // The account refused above for want of a code now signs in on the same manager, so the
    // earlier refusals leave nothing that blocks it.
    auto withCode = Login(auth, "twofactor@example.com", Password, "123456");
    EXPECT_EQ(withCode.Error, std::nullopt);
    EXPECT_TRUE(HasKey(auth));
}

TEST_F(AuthManagerTests, FailuresToReachTheServiceComeBackAsErrorTexts) {
    SilentServer silent;
    // The kernel completes the connection from the backlog but no reply follows, so this request
    // ends by timeout and not by a refused connection. The 300 ms keep the test short.
    auto slow = Options("http://127.0.0.1:" + std::to_string(silent.Port()) + "/api/");
    slow.Timeout = std::chrono::milliseconds(300);
    struct Case {
        const char* name;
        AuthManagerOptions options;
        // All the replies share one prefix; this part tells the causes apart.
        const char* contains;
    };
    const std::vector<Case> cases = {
        {"TimeOut", slow, "Timeout"},
        {"PlainHttpOffLoopback", Options("http://192.0.2.1/api/"), "use https://"},
        {"NothingListening", Options("http://127.0.0.1:1/api/"), "Could not connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count of one error line below is not raised by the
        // case before.
        ScopedLogCapture log;
        AuthManager auth(io_.Executor(), c.options);
        auto reply = Login(auth, "user@example.com", Password);
        ASSERT_TRUE(reply.Error);
        EXPECT_TRUE(reply.Error->starts_with("Could not connect to server: ")) << *reply.Error;
        EXPECT_NE(reply.Error->find(c.contains), std::string::npos) << *reply.Error;
        EXPECT_EQ(log->Find(Log::Level::Error, "[AuthManager] Login failed: ").size(), 1u);
        EXPECT_FALSE(HasKey(auth));
    }
}

TEST_F(AuthManagerTests, SignInBeforeInitializationFinishedStillKeepsTheKey) {
    AuthManager auth(io_.Executor(), Options());
    // Starts the initialisation without waiting, so the sign-in can overtake it.
    auto init = io_.Start(auth.InitializeAsync());
    auto reply = Login(auth, "user@example.com", Password);
    // Waits for the initialisation before the store is read, so the check also covers a late
    // finish that might have dropped the new key.
    init.get();
    ASSERT_TRUE(reply.ApiKey);
    EXPECT_EQ(StoredKey(), reply.ApiKey);
}

TEST_F(AuthManagerTests, AFailedRecordSaveStillReportsTheSignIn) {
    // A regular file where a parent folder is needed makes the record impossible to save, whatever
    // permissions the test runs with.
    std::ofstream(temp_ / "file") << "x";
    SetDataFolderOverride(temp_ / "file" / "TallowickData");
    ScopedLogCapture log;
    AuthManager auth(io_.Executor(), Options());
    auto reply = Login(auth, "user@example.com", Password);
    EXPECT_EQ(reply.Error, std::nullopt);
    EXPECT_TRUE(reply.ApiKey);
    // The key is stored although the record could not be, so a failed record costs just the cached
    // account data.
    EXPECT_EQ(StoredKey(), reply.ApiKey);
    EXPECT_EQ(log->Find(Log::Level::Error, "[AuthManager] Failed to save the account record").size(), 1u);
}

TEST_F(AuthManagerTests, SignOut) {
    AuthManager auth(io_.Executor(), Options());
    Login(auth, "user@example.com", Password);
    // Taken after the sign-in as a baseline, because other tests may already have signed out on
    // the shared server.
    auto logouts = Stat("logouts");
    io_.Run(auth.LogoutAsync());
    EXPECT_EQ(Stat("logouts"), logouts + 1);
    EXPECT_FALSE(HasKey(auth));
    EXPECT_EQ(StoredKey(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(SubscriptionStore::FilePath()));

    // Without a key: no request, and a stray record is removed anyway.
    SubscriptionInfo stray;
    // Written directly to the store after the sign-out, so there is a record but no key. The count
    // below stays at one more than the baseline.
    stray.CachedEmail = "x@y.z";
    SubscriptionStore::Save(stray);
    io_.Run(auth.LogoutAsync());
    EXPECT_EQ(Stat("logouts"), logouts + 1);
    EXPECT_FALSE(std::filesystem::exists(SubscriptionStore::FilePath()));
}

TEST_F(AuthManagerTests, SignOutWhileOfflineForgetsTheKeyAnyway) {
    {
        // The block ends this manager, so the next one has to find the key in the Secret Service.
        AuthManager online(io_.Executor(), Options());
        Login(online, "user@example.com", Password);
    }
    ScopedLogCapture log;
    // Nothing is expected to listen on port 1, so the logout request fails and the local clean-up
    // has to go on without it.
    AuthManager offline(io_.Executor(), Options("http://127.0.0.1:1/api/"));
    // Confirms that there is a key to forget; without it the checks below would pass for the wrong
    // reason.
    EXPECT_TRUE(HasKey(offline));
    io_.Run(offline.LogoutAsync());
    EXPECT_EQ(log->Find(Log::Level::Error, "[AuthManager] LogoutAsync API call failed").size(), 1u);
    EXPECT_EQ(StoredKey(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(SubscriptionStore::FilePath()));
}

TEST_F(AuthManagerTests, Refresh) {
    AuthManager auth(io_.Executor(), Options());
    EXPECT_FALSE(io_.Run(auth.SyncSubscriptionAsync())); // no key: no request
    auto reply = Login(auth, "user@example.com", Password);
    ASSERT_TRUE(reply.ApiKey);
    SubscriptionInfo edited = SubscriptionStore::Load();
    // Turns the cached access off, so finding it on again after the refresh shows that the record
    // was really replaced with the service's answer.
    edited.HasActiveAccess = false;
    SubscriptionStore::Save(edited);

    EXPECT_TRUE(io_.Run(auth.SyncSubscriptionAsync()));
    auto fresh = SubscriptionStore::Load();
    EXPECT_TRUE(fresh.HasActiveAccess);
    EXPECT_EQ(fresh.CachedEmail, "user@example.com"); // carried over, not the service's

    // 401: the key was revoked elsewhere; key and record go.
    ASSERT_EQ(RevokeKey(*reply.ApiKey), 200);
    ScopedLogCapture log;
    EXPECT_FALSE(io_.Run(auth.SyncSubscriptionAsync()));
    EXPECT_EQ(log->Find(Log::Level::Warning, "[AuthManager] API key unauthorized, clearing local key.").size(), 1u);
    EXPECT_EQ(StoredKey(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(SubscriptionStore::FilePath()));
}

// Unlike a 401, a 500 does not say that the key is invalid. The refresh returns false in both
// cases, but here the user stays signed in.
TEST_F(AuthManagerTests, RefreshAnsweredWith500KeepsKeyAndRecord) {
    AuthManager auth(io_.Executor(), Options());
    auto reply = Login(auth, "flaky@example.com", Password);
    ASSERT_TRUE(reply.ApiKey);
    EXPECT_FALSE(io_.Run(auth.SyncSubscriptionAsync()));
    EXPECT_EQ(StoredKey(), reply.ApiKey);
    EXPECT_EQ(SubscriptionStore::Load().CachedEmail, "flaky@example.com");
}

// A key store kept in memory, whose writes can be refused.
class AuthTestMemoryStore : public Platform::ISecretStore {
public:
    // With refuseWrites, both Write and VerifyPersistence throw, so the store can be created but
    // fails its test and refuses the key. Read and Clear go on working.
    explicit AuthTestMemoryStore(bool refuseWrites) : refuseWrites_(refuseWrites) {}
    std::optional<std::string> Read() override { return value_; }
    void Write(std::string_view value) override {
        if (refuseWrites_) throw std::runtime_error("Cannot write to the Secret Service: the collection is locked");
        value_ = std::string(value);
    }
    void Clear() override { value_.reset(); }
    // Throws a plain runtime_error and not SecretStoreUnavailableException, so a store that exists
    // but keeps nothing is told apart from one that cannot be created.
    void VerifyPersistence() override {
        if (refuseWrites_) throw std::runtime_error("The Secret Service did not keep a test value.");
    }

private:
    bool refuseWrites_;
    std::optional<std::string> value_;
};

// Without a store that keeps the key there is no sign-in: the reply says why in words for people, the log
// keeps the technical reason, and nothing is cached. A store that can be reached by the next sign-in is used.
TEST_F(AuthManagerTests, WithoutAKeyStoreSignInIsRefusedWithTheReason) {
    const std::string technical = "Cannot reach the Secret Service: Cannot autolaunch D-Bus without X11 $DISPLAY";
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Platform::ISecretStore>()> create;
        // Whether the login request reaches the service: without a store the sign-in stops before
        // it, while a refused write comes to light after the service has issued a key.
        bool serviceAsked;
        const char* logged; // the line that carries the technical reason
    };
    const std::vector<Case> cases = {
        {"NoSessionBus",
         [technical]() -> std::unique_ptr<Platform::ISecretStore> { throw Platform::SecretStoreUnavailableException(technical); },
         false, "[AuthManager] Sign-in needs the secret store, which is not available: "},
        {"StoreRefusesTheKey", [] { return std::make_unique<AuthTestMemoryStore>(true); }, true,
         "[AuthManager] Failed to save API key to secure storage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        auto options = Options();
        options.CreateSecretStore = c.create;
        AuthManager auth(io_.Executor(), options);
        io_.Run(auth.InitializeAsync());
        // Read after the initialisation, so the comparison below covers the sign-in alone.
        const auto loginsBefore = Stat("logins");
        auto reply = Login(auth, "user@example.com", Password);
        // Both cases give the same text for people; the causes differ just in the log.
        EXPECT_EQ(reply.Error, std::string(Platform::SecretStoreUnavailableMessage));
        EXPECT_EQ(reply.ApiKey, std::nullopt);
        // The service may have granted access, but without a stored key the reply must not hand on
        // the account data either.
        EXPECT_FALSE(reply.Subscription.has_value());
        EXPECT_FALSE(HasKey(auth));
        EXPECT_FALSE(std::filesystem::exists(SubscriptionStore::FilePath()));
        EXPECT_EQ(Stat("logins") > loginsBefore, c.serviceAsked);
        EXPECT_TRUE(log->Contains(Log::Level::Error, "[AuthManager] Failed to initialize MsalCacheHelper"));
        // The level may be a warning or an error depending on the case, so either is accepted.
        EXPECT_TRUE(log->Contains(Log::Level::Warning, c.logged) || log->Contains(Log::Level::Error, c.logged));
        if (!c.serviceAsked) {
            EXPECT_TRUE(log->Contains(Log::Level::Warning, technical));
        }
    }

    // The keyring comes up after start: the next sign-in uses it.
    int attempts = 0;
    auto options = Options();
    options.CreateSecretStore = [&attempts, technical]() -> std::unique_ptr<Platform::ISecretStore> {
        // The first call fails as if there were no session bus, and later calls return a working
        // store. A manager that kept the first failure would not pass the sign-in below.
        if (++attempts == 1) throw Platform::SecretStoreUnavailableException(technical);
        return std::make_unique<AuthTestMemoryStore>(false);
    };
    AuthManager auth(io_.Executor(), options);
    io_.Run(auth.InitializeAsync());
    auto reply = Login(auth, "user@example.com", Password);
    EXPECT_EQ(reply.Error, std::nullopt);
    EXPECT_TRUE(HasKey(auth));
}

TEST_F(AuthManagerTests, NoSecretReachesTheLogOrAnyFile) {
    // Uses the real log files, placed below the temporary folder so that the search at the end
    // includes them.
    Program::ConfigureLogging({.LogFolder = temp_ / "TallowickData" / "logs"});
    // Starts with the password and the code. Each key is added once the service has issued it, so
    // keys that were later revoked or signed out are searched for too.
    std::vector<std::string> secrets = {Password, "123456"};
    {
        // Runs through a refused password, an HTML error, a missing code, a sign-in, a refresh, a
        // revoked key and a sign-out, since each path writes its own log lines. The block ends the
        // manager before the log is closed.
        AuthManager auth(io_.Executor(), Options());
        io_.Run(auth.InitializeAsync());
        Login(auth, "user@example.com", "wrong");
        Login(auth, "html@example.com", Password);
        Login(auth, "twofactor@example.com", Password);
        auto reply = Login(auth, "twofactor@example.com", Password, "123456");
        ASSERT_TRUE(reply.ApiKey);
        secrets.push_back(*reply.ApiKey);
        io_.Run(auth.SyncSubscriptionAsync());
        RevokeKey(*reply.ApiKey);
        io_.Run(auth.SyncSubscriptionAsync()); // 401
        auto again = Login(auth, "user@example.com", Password);
        ASSERT_TRUE(again.ApiKey);
        secrets.push_back(*again.ApiKey);
        io_.Run(auth.LogoutAsync());
    }
    // Must come before the files are read, or lines still in a buffer would escape the search.
    Program::CloseAndFlush();
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.Path())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        for (const auto& secret : secrets) {
            EXPECT_EQ(text.str().find(secret), std::string::npos) << entry.path() << " holds a secret";
        }
        if (entry.path().filename() == "app.log") {
            // Shows that the log holds this class's lines, so finding no secret in it is not just
            // the result of an empty log.
            EXPECT_NE(text.str().find("[AuthManager]"), std::string::npos);
        }
    }
    // Without a file the loop above would check nothing and the test would pass.
    EXPECT_GE(files, 1u);
}

} // namespace
} // namespace Merrowgate::Gui
