/*
 * Runs the updater against a local development server, from the feed check through download and
 * staging to the switch of the installed version. The server is shared by the whole suite, while
 * each test gets its own install tree, I/O thread and record of the requested restart. Options
 * ties these together, and a variant in the address selects a feed with a particular defect. Tests
 * prepare first and apply second, then judge the outcome by the log, the packages folder and the
 * current link.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "Foundation/Json/JsonReader.h"
#include "Net/HttpClient.h"
#include "Shell/UpdateService.h"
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

class UpdateServiceTests : public testing::Test {
public:
    // One server process serves all tests of the suite, so its request counter keeps growing from
    // test to test and can only be compared before and after a step.
    static void SetUpTestSuite() {
        if (!server_) server_ = std::make_unique<DevServerProcess>();
    }
    static void TearDownTestSuite() { server_.reset(); }

protected:
    void SetUp() override {
        // An installed copy of version 1.0.0.
        root_ = temp_ / "Tallowick";
        std::filesystem::create_directories(root_ / "app-1.0.0");
        std::ofstream(root_ / "tallowick-install.json") << "{}";
        std::ofstream(root_ / "app-1.0.0" / "tallowick") << "#!/bin/sh\n";
        // The link target is relative to the root, which is why later checks compare read_symlink
        // with a bare folder name.
        std::filesystem::create_directory_symlink("app-1.0.0", root_ / "current");
    }

    // Fetches a path from the server and blocks until the answer is there, so the local client
    // outlives its request. The status is not looked at; the body is returned as it is.
    std::string Get(const std::string& path) {
        Net::HttpClient client(io_.Executor());
        Net::HttpRequestMessage request;
        request.Url = server_->HttpBase() + path;
        return io_.Run(client.SendAsync(request)).Body;
    }
    // How many feed requests the server has counted. Reading the statistics must not raise the
    // count itself, or the equality in NotInstalledMakesNoRequest could not hold.
    std::int64_t FeedRequests() {
        auto document = Json::JsonDocument::Parse(Get("/updates/dev/stats"));
        return document.Root().FindMember("requests", false)->GetInt64();
    }
    // Options for the tree made by SetUp, which a test may alter before building the service. The
    // variant goes straight into the address, so it needs its own trailing slash: "bad-hash/"
    // gives "/updates/bad-hash/". Each call also asks the server for its public key.
    UpdateOptions Options(const std::string& variant = "") {
        UpdateOptions options;
        options.BaseAddress = server_->HttpBase() + "/updates/" + variant;
        options.PublicKeyHex = Get("/updates/dev/public-key");
        options.InstallRoot = root_;
        options.CurrentVersion = "1.0.0";
        // Records the program instead of starting it, so a test can tell whether a restart was
        // asked for and of what.
        options.Restart = [this](const std::filesystem::path& program) { restartedWith_ = program; };
        return options;
    }
    // A packages folder that was never made and one that was emptied again both count as nothing
    // staged. If the folder cannot be examined, is_empty yields false and the test fails.
    bool NothingStaged() const {
        std::error_code ec;
        return !std::filesystem::exists(root_ / "packages", ec) || std::filesystem::is_empty(root_ / "packages", ec);
    }

    static inline std::unique_ptr<DevServerProcess> server_;
    TempFolder temp_;
    std::filesystem::path root_;
    IoThread io_;
    std::optional<std::filesystem::path> restartedWith_;
};

TEST_F(UpdateServiceTests, NewerReleaseIsDownloadedWithProgressStagedAndApplied) {
    ScopedLogCapture log;
    UpdateService updates(io_.Executor(), Options());
    // On failure the server's own log is printed, since the cause may lie on that side.
    ASSERT_TRUE(io_.Run(updates.PrepareUpdateSilentlyAsync())) << server_->LogText();
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Updater] Checking for updates at URL: " + server_->HttpBase() +
                                                           "/updates/linux-x64/ with channel: linux"));
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Updater] Update found: v99.0.0. Starting background download..."));
    std::vector<std::string> progress;
    // The prefix is 32 characters long including its last space, so what is left is just the
    // percentage.
    for (const auto& e : log->Events())
        if (e.Message.starts_with("[Updater] Downloading update... ")) progress.push_back(e.Message.substr(32));
    // Exactly these four steps in this order; a repeated or additional report would fail the
    // comparison.
    EXPECT_EQ(progress, (std::vector<std::string>{"25%", "50%", "75%", "100%"}));
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Updater] Update downloaded and staged successfully."));
    ASSERT_TRUE(updates.StagedRelease());
    EXPECT_EQ(updates.StagedRelease()->Version, "99.0.0");
    EXPECT_TRUE(std::filesystem::exists(root_ / "packages" / "tallowick-99.0.0-linux-x64.tar.gz"));

    updates.ApplyNowAndRestart();
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Updater] Applying update and restarting application..."));
    ASSERT_TRUE(restartedWith_);
    // The restart goes through the current link and not the versioned folder, so the same path
    // stays valid after each update.
    EXPECT_EQ(*restartedWith_, root_ / "current" / "tallowick");
    EXPECT_EQ(std::filesystem::read_symlink(root_ / "current"), "app-99.0.0");
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "app-99.0.0" / "tallowick").c_str(), &st), 0);
    // Unpacking has to keep the execute bit, or the new version could not be started.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(std::filesystem::file_size(root_ / "app-99.0.0" / "share" / "data.bin"), 300'000u);
}

TEST_F(UpdateServiceTests, RefusedFeedsStageNothing) {
    struct Case {
        const char* name;
        std::string variant;
        std::string key; // empty: the server's key
    };
    // Two defective feeds read with the right key, then a good feed read with keys that do not
    // match it. The "-" is only a marker for the loop below and is never used as a key.
    const std::vector<Case> cases = {
        {"BadSignature", "bad-signature/", ""},
        {"BadHash", "bad-hash/", ""},
        {"OtherKey", "", std::string(64, 'a')},
        {"NoKeyConfigured", "", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        auto options = Options(c.variant);
        if (c.key == "-") {
            options.PublicKeyHex = "00";
        } else if (!c.key.empty()) {
            options.PublicKeyHex = c.key;
        }
        UpdateService updates(io_.Executor(), options);
        EXPECT_FALSE(io_.Run(updates.PrepareUpdateSilentlyAsync()));
        // All refusals end in the same single error entry and a false result, not in an exception.
        // The capture is new in each pass, so the count is for this case alone.
        EXPECT_EQ(log->Count(Log::Level::Error, "[Updater] Fatal error checking or downloading updates."), 1u);
        EXPECT_FALSE(updates.StagedRelease());
        EXPECT_TRUE(NothingStaged());
    }
}

TEST_F(UpdateServiceTests, NotInstalledMakesNoRequest) {
    ScopedLogCapture log;
    auto options = Options();
    options.InstallRoot.reset(); // found from this test program, which is not an installed copy
    // Taken after Options, which has already made its request for the key, so only the updater's
    // own requests could change the count.
    const auto before = FeedRequests();
    UpdateService updates(io_.Executor(), options);
    EXPECT_FALSE(io_.Run(updates.PrepareUpdateSilentlyAsync()));
    EXPECT_EQ(log->Count(Log::Level::Warning, "[Updater] App is not installed"), 1u);
    EXPECT_EQ(FeedRequests(), before);
}

TEST_F(UpdateServiceTests, NoNewerRelease) {
    ScopedLogCapture log;
    auto options = Options();
    // Above the offered 99.0.0 by number but below it as text, so this also catches a comparison
    // by characters.
    options.CurrentVersion = "100.0.0";
    UpdateService updates(io_.Executor(), options);
    EXPECT_FALSE(io_.Run(updates.PrepareUpdateSilentlyAsync()));
    EXPECT_EQ(log->Count(Log::Level::Warning, "[Updater] CheckForUpdatesAsync returned null."), 1u);
    EXPECT_TRUE(NothingStaged());
}

TEST_F(UpdateServiceTests, ApplyWithoutAStagedReleaseOnlyLogs) {
    ScopedLogCapture log;
    UpdateService updates(io_.Executor(), Options());
    updates.ApplyNowAndRestart();
    // Applying too early is reported once in the log and must neither throw nor ask for a restart.
    EXPECT_EQ(log->Count(Log::Level::Error, "[Updater] Attempted to apply update, but no update was staged or manager was null."), 1u);
    EXPECT_FALSE(restartedWith_);
}

TEST_F(UpdateServiceTests, ApplyRefusesAChangedOrUnsafePackage) {
    // Both packages pass preparation and have to be stopped when applied: the first is altered on
    // disk after staging, the second comes that way from the feed. So Apply cannot rely on the
    // checks made at download.
    for (const std::string variant : {"", "unsafe-path/"}) {
        SCOPED_TRACE(variant);
        ScopedLogCapture log;
        UpdateService updates(io_.Executor(), Options(variant));
        ASSERT_TRUE(io_.Run(updates.PrepareUpdateSilentlyAsync()));
        if (variant.empty()) std::ofstream(root_ / "packages" / "tallowick-99.0.0-linux-x64.tar.gz", std::ios::app) << "tampered";
        updates.ApplyNowAndRestart();
        EXPECT_EQ(log->Count(Log::Level::Error, "[Updater] Applying the staged update failed"), 1u);
        EXPECT_FALSE(restartedWith_);
        // A refused package leaves the old version current, with neither the new folder nor the
        // half-unpacked one remaining.
        EXPECT_EQ(std::filesystem::read_symlink(root_ / "current"), "app-1.0.0");
        EXPECT_FALSE(std::filesystem::exists(root_ / "app-99.0.0"));
        EXPECT_FALSE(std::filesystem::exists(root_ / "escape"));
        EXPECT_FALSE(std::filesystem::exists(root_ / "app-99.0.0.unpacking"));
        // Clears the refused package so that the second pass downloads its own.
        std::filesystem::remove_all(root_ / "packages");
    }
}

TEST(UpdateServiceStaticTests, CompareVersionsAndInstallRoot) {
    // Parts are compared as numbers, so 10 is above 9, and a missing part counts as zero, so 1.2
    // equals 1.2.0.
    EXPECT_GT(UpdateService::CompareVersions("1.10.0", "1.9.3"), 0);
    EXPECT_EQ(UpdateService::CompareVersions("1.2", "1.2.0"), 0);
    EXPECT_LT(UpdateService::CompareVersions("0.1.0", "99.0.0"), 0);
    TempFolder temp;
    std::filesystem::create_directories(temp / "app-1.0.0");
    // Without the marker file a versioned folder alone is not an installation. The program file is
    // never created here, so the answer depends on the folders around the path.
    EXPECT_FALSE(UpdateService::FindInstallRoot(temp / "app-1.0.0" / "tallowick"));
    std::ofstream(temp / "tallowick-install.json") << "{}";
    std::filesystem::create_directory_symlink("app-1.0.0", temp / "current");
    EXPECT_EQ(UpdateService::FindInstallRoot(temp / "app-1.0.0" / "tallowick"), temp.Path());
    // The marker lies above this path too, but a program in some other subfolder does not count as
    // installed.
    EXPECT_FALSE(UpdateService::FindInstallRoot(temp / "build" / "tallowick"));
}

} // namespace
} // namespace Merrowgate::Gui
