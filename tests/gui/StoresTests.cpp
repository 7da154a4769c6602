/*
 * Checks what the settings, account and pending-session stores leave on disk and what they load
 * back when files are missing, damaged, unreadable or half written. The StoreTests fixture points
 * the process-wide data folder at a fresh temporary one, so the static stores never touch the
 * user's own files. Write failures and crashes are played in forked children, and the parent then
 * inspects the folder. The last test needs no files: it covers how the version text is chosen.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "Adapters/ShellAdapters.h"
#include "Shell/AppInfo.h"
#include "Shell/DataStore.h"
#include "Foundation/AtomicFile.h"
#include "Foundation/DataFolder.h"
#include "Foundation/Errors.h"
#include "Shell/GuiJsonContext.h"
#include "support/RunToEnd.h"
#include "support/TempFolder.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Gui {
namespace {

using Testing::ScopedLogCapture;
using Testing::TempFolder;

class StoreTests : public testing::Test {
protected:
    // Only the path is set; the folder itself does not exist yet, which lets the save test prove
    // that Save creates it. The override is global state, so TearDown has to take it back or it
    // would leak into later tests.
    void SetUp() override { SetDataFolderOverride(temp_ / "TallowickData"); }
    void TearDown() override { SetDataFolderOverride(std::nullopt); }

    // Puts raw text where a store will look for it, bypassing the store's own writer. The parent
    // folder is created first because SetUp does not do so, and binary mode keeps the bytes as
    // given.
    static void WriteFile(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Names of everything in the data folder, so that a stray temporary file shows up in a
    // comparison. Directory order is unspecified, hence the sort; a missing folder throws and
    // fails the test.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(temp_ / "TallowickData")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder temp_;
};

TEST_F(StoreTests, DamagedSettingsLoadAsDefaults) {
    // From no content at all to valid JSON with a string where the port number belongs. One bad
    // member is enough to give up the whole file.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"ZeroBytes", ""}, {"Null", "null"}, {"Garbage", "\x01garbage{"}, {"WrongKind", R"({"PortV4":"1"})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        WriteFile(DataStore::FilePath(), text);
        auto config = DataStore::Load();
        // Comparing the written JSON covers each serialized setting at once, without an equality
        // operator on AppConfig.
        EXPECT_EQ(GuiJsonContext::Write(config), GuiJsonContext::Write(AppConfig()));
    }
    // A missing file must give the same result as a damaged one.
    std::filesystem::remove(DataStore::FilePath());
    EXPECT_EQ(GuiJsonContext::Write(DataStore::Load()), GuiJsonContext::Write(AppConfig()));
}

TEST_F(StoreTests, PortOutOfRangeLoadsAsTheDefaultPort) {
    // Valid ports are 1 to 65535 and both ends are kept. One step outside, 0 or 65536, gives the
    // default 39805.
    const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {{0, 39805}, {-1, 39805}, {65536, 39805}, {1, 1}, {65535, 65535}};
    for (auto [stored, loaded] : cases) {
        SCOPED_TRACE(stored);
        WriteFile(DataStore::FilePath(), R"({"PortV4":)" + std::to_string(stored) + R"(,"UseFixedPort":true})");
        auto config = DataStore::Load();
        EXPECT_EQ(config.PortV4, loaded);
        // A bad port replaces just the port: the other setting from the same file survives, unlike
        // in the damaged cases above.
        EXPECT_TRUE(config.UseFixedPort);
    }
}

TEST_F(StoreTests, UnreadableSettingsLogAWarningAndLoadDefaults) {
    // A folder where the file should be cannot be read, also by root.
    std::filesystem::create_directories(DataStore::FilePath());
    // Both stores get the same obstacle, so one capture can check that each logs its own warning
    // exactly once and still returns defaults instead of throwing.
    std::filesystem::create_directories(SubscriptionStore::FilePath());
    ScopedLogCapture log;
    EXPECT_EQ(DataStore::Load().PortV4, 39805);
    EXPECT_FALSE(SubscriptionStore::Load().HasActiveAccess);
    EXPECT_EQ(log->Find(Log::Level::Warning, "[DataStore] Cannot read").size(), 1u);
    EXPECT_EQ(log->Find(Log::Level::Warning, "[SubscriptionStore] Cannot read").size(), 1u);
}

TEST_F(StoreTests, SettingsWithoutReadPermissionLoadDefaults) {
    if (::geteuid() == 0) GTEST_SKIP() << "needs a user without root rights: root reads every file, so an unreadable file cannot be made";
    // The stored 1234 differs from the default, so getting 39805 below proves that the content was
    // not used.
    WriteFile(DataStore::FilePath(), R"({"PortV4":1234})");
    std::filesystem::permissions(DataStore::FilePath(), std::filesystem::perms::none);
    ScopedLogCapture log;
    EXPECT_EQ(DataStore::Load().PortV4, 39805);
    EXPECT_EQ(log->Find(Log::Level::Warning, "[DataStore] Cannot read").size(), 1u);
}

TEST_F(StoreTests, SaveCreatesTheFolderAndAPrivateFileAndLeavesNoTemporaryFile) {
    AppConfig config;
    config.PortV4 = 4242;
    config.AcceptedEulaHash = "abc";
    DataStore::Save(config);
    // An exact match on the listing shows both that the folder now exists and that no temporary
    // file stayed beside the settings.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"config.json"});
    struct stat st {};
    ASSERT_EQ(::stat(DataStore::FilePath().c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode; what remains must be read and write for the
    // owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto loaded = DataStore::Load();
    EXPECT_EQ(loaded.PortV4, 4242);
    EXPECT_EQ(loaded.AcceptedEulaHash, "abc");
    // No byte-order mark, one line.
    auto text = AtomicFile::ReadAllText(DataStore::FilePath());
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(StoreTests, FailedWriteRemovesItsTemporaryFileAndKeepsTheOldFile) {
    AppConfig old;
    old.PortV4 = 1111;
    DataStore::Save(old);
    // The child gets its own copy of the limits and signal settings, so the test process stays
    // unrestricted. It leaves through _exit, which skips destructors and the test framework;
    // otherwise it would delete the temporary folder the parent still needs.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A file-size limit makes the write of the new text fail half way.
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit of 20 bytes. With SIGXFSZ ignored, a write beyond it returns an
        // error instead of killing the child, so Save gets the chance to clean up.
        rlimit limit{20, 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        AppConfig big;
        // 4096 characters in one member make the text far longer than the limit.
        big.SenderPath = std::string(4096, 'x');
        try {
            DataStore::Save(big);
            ::_exit(1);
        } catch (const IoException&) {
            ::_exit(0);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 0 means Save threw IoException as wanted, 1 that it succeeded, 2 that it threw something
    // else.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"config.json"});
    EXPECT_EQ(DataStore::Load().PortV4, 1111);
}

TEST_F(StoreTests, CrashBetweenWriteAndRenameKeepsTheOldFile) {
    AppConfig old;
    old.PortV4 = 2222;
    DataStore::Save(old);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ends the process at the last moment before the new file takes the old one's place, with
        // no cleanup, as a crash would. The hook is set in the child alone, so the parent's later
        // saves are unaffected. If it is never called, the child reaches exit code 1 and the test
        // fails.
        AtomicFile::BeforeReplaceHook = [](const std::filesystem::path&) { ::_exit(0); };
        AppConfig next;
        next.PortV4 = 3333;
        DataStore::Save(next);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 2222 and not 3333: until the replacement step the old file is intact.
    EXPECT_EQ(DataStore::Load().PortV4, 2222);
    // The abandoned temporary file has a random name of eight characters, a dot and three more.
    auto entries = FolderEntries();
    // The settings file plus the one the child left behind; taking out the known name leaves the
    // temporary one to look at.
    ASSERT_EQ(entries.size(), 2u);
    std::erase(entries, "config.json");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size(), 12u);
    EXPECT_EQ(entries[0][8], '.');
}

TEST_F(StoreTests, SaveWhereTheFolderCannotBeCreatedFails) {
    // A regular file as a path component makes creating the folder fail for root as well, so this
    // test needs no skip.
    WriteFile(temp_ / "file", "x");
    SetDataFolderOverride(temp_ / "file" / "TallowickData");
    EXPECT_THROW(DataStore::Save(AppConfig()), IoException);
    EXPECT_THROW(SubscriptionStore::Save(SubscriptionInfo{}), IoException);
}

TEST_F(StoreTests, SaveIntoAFolderThatCannotBeWrittenFails) {
    if (::geteuid() == 0) GTEST_SKIP() << "needs a user without root rights: root writes everywhere, so a read-only folder cannot be made";
    std::filesystem::create_directories(temp_ / "TallowickData");
    // Read and execute without write: the folder can be listed and entered, but no new file can be
    // made in it. This must surface as AccessDeniedException, where the uncreatable folder above
    // gives IoException.
    std::filesystem::permissions(temp_ / "TallowickData", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_THROW(DataStore::Save(AppConfig()), AccessDeniedException);
    std::filesystem::permissions(temp_ / "TallowickData", std::filesystem::perms::owner_all);
    // The refused save must not leave anything behind either.
    EXPECT_TRUE(FolderEntries().empty());
}

TEST_F(StoreTests, SubscriptionRecordRoundTripAndClear) {
    SubscriptionStore::Clear(); // no file: nothing happens
    EXPECT_FALSE(SubscriptionStore::Load().HasActiveAccess);
    SubscriptionInfo info;
    info.HasActiveAccess = true;
    info.CachedEmail = "a@b.c";
    SubscriptionStore::Save(info);
    struct stat st {};
    ASSERT_EQ(::stat(SubscriptionStore::FilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto loaded = SubscriptionStore::Load();
    EXPECT_TRUE(loaded.HasActiveAccess);
    EXPECT_EQ(loaded.CachedEmail, "a@b.c");
    SubscriptionStore::Clear();
    // Clear deletes the file rather than writing an empty record, and a load afterwards gives the
    // same answer as before the first save.
    EXPECT_FALSE(std::filesystem::exists(SubscriptionStore::FilePath()));
    EXPECT_FALSE(SubscriptionStore::Load().HasActiveAccess);

    // Damage must never grant access: empty text, a JSON null, non-JSON and a null flag each load
    // as no access and no address.
    for (const char* text : {"", "null", "garbage", R"({"has_active_access":null})"}) {
        SCOPED_TRACE(text);
        WriteFile(SubscriptionStore::FilePath(), text);
        auto damaged = SubscriptionStore::Load();
        EXPECT_FALSE(damaged.HasActiveAccess);
        EXPECT_EQ(damaged.CachedEmail, std::nullopt);
    }
}

// Two windows in one process (or one program and its tests) keep their settings, account record and pending
// sessions apart when each store is given a data folder of its own; nothing lands in the per-user folder.
TEST_F(StoreTests, StoresGivenADataFolderKeepTheirFilesThere) {
    // Both lie beside the overridden data folder, not in it, so a store that ignored its own
    // folder would be caught by the checks at the end.
    const auto first = temp_ / "first";
    const auto second = temp_ / "second";
    DataStoreSettings firstSettings(first);
    DataStoreSettings secondSettings(second);
    AppConfig config;
    config.ReceiverPath = "/first/save";
    firstSettings.Save(config);
    // The same object is changed and saved again; the first store must still load its earlier
    // path.
    config.ReceiverPath = "/second/save";
    secondSettings.Save(config);
    EXPECT_EQ(firstSettings.Load().ReceiverPath, "/first/save");
    EXPECT_EQ(secondSettings.Load().ReceiverPath, "/second/save");
    EXPECT_TRUE(std::filesystem::exists(first / "config.json"));

    SubscriptionAccountStore firstAccount(first);
    SubscriptionInfo info;
    info.CachedEmail = "first@example.com";
    firstAccount.Save(info);
    // A store opened on the second folder finds no record, although the first one has just saved
    // one.
    EXPECT_EQ(SubscriptionAccountStore(second).Load().CachedEmail, std::nullopt);
    EXPECT_EQ(firstAccount.Load().CachedEmail, "first@example.com");

    CoreSessionStore firstSessions(first);
    CoreSessionStore secondSessions(second);
    Transfer::PendingSendTransfer session;
    session.BatchId = std::string(64, 'a');
    session.TotalBytes = 10;
    session.Paths = std::vector<std::string>{"/tmp/x"};
    session.Timestamp = "2026-01-01 10:00:00";
    // The session calls are asynchronous; RunToEnd drives each to its result, so the save is
    // finished before the loads start.
    Testing::RunToEnd(firstSessions.SaveSendSessionAsync(session));
    EXPECT_EQ(Testing::RunToEnd(firstSessions.LoadAllSendSessionsAsync()).size(), 1u);
    EXPECT_TRUE(Testing::RunToEnd(secondSessions.LoadAllSendSessionsAsync()).empty());

    // The override from SetUp is still active, so this folder stands in for the per-user one and
    // must hold none of the three kinds of data.
    EXPECT_FALSE(std::filesystem::exists(temp_ / "TallowickData" / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(temp_ / "TallowickData" / "subscription.json"));
    EXPECT_FALSE(std::filesystem::exists(temp_ / "TallowickData" / "pending"));
}

TEST(AppInfoTests, VersionStrings) {
    // An empty optional stands for a build that does not supply that value.
    struct Case {
        const char* name;
        std::optional<std::string_view> informational;
        std::optional<NumericVersion> numeric;
        const char* expected;
    };
    // The informational text wins if it is numeric once trimmed and cut at the first "-" or "+":
    // "1.4.2-beta+7f3a" gives 1.4.2, and 9.9.9 is there to show up if the numeric version were
    // used wrongly. Otherwise the numeric version is written out with an unset part of -1 as 0, so
    // {1, 4, -1} gives 1.4.0. With neither, the result is 0.0.0.
    const std::vector<Case> cases = {
        {"PreReleaseAndBuild", "1.4.2-beta+7f3a", NumericVersion{9, 9, 9}, "1.4.2"},
        {"BuildMetadata", "1.4.2+abc", NumericVersion{9, 9, 9}, "1.4.2"},
        {"Trimmed", " 2.0.1 ", std::nullopt, "2.0.1"},
        {"NotNumericUsesNumeric", "v1.4", NumericVersion{1, 4, -1}, "1.4.0"},
        {"BlankUsesNumeric", "   ", NumericVersion{3, 2, 1}, "3.2.1"},
        {"Nothing", std::nullopt, std::nullopt, "0.0.0"},
        {"NotNumericNoNumeric", "beta", std::nullopt, "0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AppInfo::ComputeVersion(c.informational, c.numeric), c.expected);
    }
    EXPECT_TRUE(AppInfo::IsNumericDotted("1.2.3"));
    EXPECT_FALSE(AppInfo::IsNumericDotted(""));
    EXPECT_FALSE(AppInfo::IsNumericDotted(" "));
    EXPECT_FALSE(AppInfo::IsNumericDotted("1.2a"));
    // Together with the next check this requires TALLOWICK_VERSION itself to be plain digits and
    // dots, with no suffix.
    EXPECT_TRUE(AppInfo::IsNumericDotted(AppInfo::GetAppVersion()));
    EXPECT_EQ(AppInfo::GetAppVersion(), TALLOWICK_VERSION);
}

} // namespace
} // namespace Merrowgate::Gui
