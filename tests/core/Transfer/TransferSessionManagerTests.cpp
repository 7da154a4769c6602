/*
 * Exercises the store that keeps pending transfers as one JSON file per batch id, in separate
 * folders for sending and receiving. The tests save, list, load and remove records in a temporary
 * folder, then compare the files on disk, the captured log lines and the retry delays noted by a
 * manual clock. The failure tests show that I/O errors are retried and then logged instead of
 * thrown, while cancellation does reach the caller. The removal tests guard what may be deleted
 * along with a session, and the last two cover the per-file locks shared by operations on the same
 * path.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Foundation/AsyncLock.h"
#include "Foundation/Errors.h"
#include "Transfer/CoreJsonContext.h"
#include "Transfer/TransferSessionManager.h"
#include "support/ManualTransferClock.h"
#include "support/RunToEnd.h"
#include "support/TempFolder.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Transfer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Testing::ManualTransferClock;
using Testing::RunToEnd;
using Testing::ScopedLogCapture;
using Testing::TempFolder;

// Ids have to be 64 lowercase hex digits to be accepted. IdA sorts before IdB, which the
// comparisons of sorted lists rely on.
const std::string IdA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string IdB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

constexpr const char* CorruptLine = "[SessionManager] Corrupt JSON session file";
// Ends before the attempt number so that one search finds the lines of all attempts.
constexpr const char* IoLine = "[SessionManager] IOException (Attempt";

// A file that cannot be opened gives an empty string, so a comparison with expected content fails
// instead of throwing.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteAll(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

class TransferSessionManagerTests : public testing::Test {
protected:
    // The fixed timestamp lets a test build the same record again and compare it with ==. The
    // total serves to tell two versions of one id apart.
    PendingSendTransfer SendSession(const std::string& id, std::int64_t total = 1536) {
        PendingSendTransfer s;
        s.BatchId = id;
        s.TotalBytes = total;
        s.Paths = std::vector<std::string>{"/home/u/Photos", "/home/u/notes.txt"};
        s.Timestamp = "2025-05-14 11:21:40";
        return s;
    }
    // Without an explicit staging path the record gets the store's own folder name below the save
    // folder, the form that removal accepts for deletion.
    PendingReceiveTransfer ReceiveSession(const std::string& id, const fs::path& saveFolder, std::optional<fs::path> staging = {}) {
        PendingReceiveTransfer s;
        s.BatchId = id;
        s.SaveFolder = saveFolder.string();
        s.StagingFolderPath = (staging ? *staging : saveFolder / TransferSessionManager::StagingFolderName(id)).string();
        s.TotalBytes = 1024;
        s.FileCount = 1;
        s.Timestamp = "2025-05-14 11:21:40";
        s.ManifestJson = R"({"BatchId":"x","TotalVirtualBytes":1024,"Files":[]})";
        return s;
    }

    // The store is built from the folder and the clock, so both have to be declared before it.
    TempFolder temp;
    std::shared_ptr<ManualTransferClock> clock = std::make_shared<ManualTransferClock>();
    TransferSessionManager store{{temp / "data", clock}};
};

// Nothing is saved here, so the folders can only come from the constructor.
TEST_F(TransferSessionManagerTests, CreatesBothFoldersUnderTheDataFolder) {
    EXPECT_EQ(store.SendingFolder(), temp / "data" / "pending" / "sending");
    EXPECT_EQ(store.ReceivingFolder(), temp / "data" / "pending" / "receiving");
    EXPECT_TRUE(fs::is_directory(store.SendingFolder()));
    EXPECT_TRUE(fs::is_directory(store.ReceivingFolder()));
}

TEST_F(TransferSessionManagerTests, RoundTripAndReplaceById) {
    ScopedLogCapture log;
    RunToEnd(store.SaveSendSessionAsync(SendSession(IdA), {}));
    RunToEnd(store.SaveSendSessionAsync(SendSession(IdB), {}));
    RunToEnd(store.SaveSendSessionAsync(SendSession(IdA, 99), {})); // replaces the first

    auto sends = RunToEnd(store.LoadAllSendSessionsAsync({}));
    // Listing order is not fixed, so the records are put in id order before they are checked by
    // index.
    std::sort(sends.begin(), sends.end(), [](auto& a, auto& b) { return *a.BatchId < *b.BatchId; });
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0], SendSession(IdA, 99));
    EXPECT_EQ(sends[1], SendSession(IdB));
    // The file holds exactly the record's compact JSON, and no temporary file is left behind.
    EXPECT_EQ(ReadAll(store.SendingFolder() / (IdA + ".json")), CoreJsonContext::Write(SendSession(IdA, 99)));
    EXPECT_EQ(Names(store.SendingFolder()), (std::vector<std::string>{IdA + ".json", IdB + ".json"}));
    // IdA was saved twice and IdB once; the id in the searched text leaves IdB's line out of the
    // count.
    EXPECT_EQ(log->Count(Log::Level::Debug, "[SessionManager] Saved send session " + IdA), 2u);

    const auto receive = ReceiveSession(IdA, temp / "incoming");
    RunToEnd(store.SaveReceiveSessionAsync(receive, {}));
    // A send session with the same id exists at this point, so this also shows that the two
    // directions do not mix.
    EXPECT_EQ(RunToEnd(store.LoadReceiveSessionAsync(IdA, {})), receive);
    EXPECT_EQ(RunToEnd(store.LoadAllReceiveSessionsAsync({})), std::vector<PendingReceiveTransfer>{receive});
    EXPECT_EQ(log->Count(Log::Level::Debug, "[SessionManager] Saved receive session " + IdA), 1u);
}

TEST_F(TransferSessionManagerTests, ListingSkipsUnreadableFilesAndKeepsThem) {
    RunToEnd(store.SaveSendSessionAsync(SendSession(IdA), {}));
    const auto corrupt = store.SendingFolder() / (IdB + ".json");
    WriteAll(corrupt, "{");
    WriteAll(store.SendingFolder() / "null.json", "null");
    WriteAll(store.SendingFolder() / "notes.txt", "not a session");
    // The name ends in .tmp, so the listing has to pass it over, although it contains a session
    // file's name.
    WriteAll(store.SendingFolder() / ("." + IdB + ".json.abcdefgh.tmp"), "{"); // left by a crash

    ScopedLogCapture log;
    const auto sends = RunToEnd(store.LoadAllSendSessionsAsync({}));
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0], SendSession(IdA));
    EXPECT_EQ(log->Count(Log::Level::Error, CorruptLine), 1u);
    // Neither notes.txt nor the temporary file holds valid JSON. Had the listing parsed them,
    // there would be more than one event.
    EXPECT_EQ(log->Events().size(), 1u); // the null file yields nothing and says nothing
    EXPECT_TRUE(fs::exists(corrupt));
}

TEST_F(TransferSessionManagerTests, ReadsFilesWithByteOrderMarks) {
    const std::string json = CoreJsonContext::Write(SendSession(IdA));
    std::string utf16le = "\xFF\xFE";
    // The JSON is plain ASCII, so adding a zero byte after each character gives UTF-16 little
    // endian: '{' becomes 7B 00.
    for (char c : json) {
        utf16le += c;
        utf16le += '\0';
    }
    const std::vector<std::pair<const char*, std::string>> cases{
        {"Utf8Bom", "\xEF\xBB\xBF" + json},
        {"Utf16LittleEndianBom", utf16le},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        WriteAll(store.SendingFolder() / (IdA + ".json"), bytes);
        EXPECT_EQ(RunToEnd(store.LoadAllSendSessionsAsync({})), std::vector<PendingSendTransfer>{SendSession(IdA)});
    }
}

TEST_F(TransferSessionManagerTests, MissingSessionIsNoneWithoutLogLines) {
    ScopedLogCapture log;
    EXPECT_EQ(RunToEnd(store.LoadReceiveSessionAsync(IdA, {})), std::nullopt);
    // A file holding a JSON null is treated like a missing one, and not as corrupt.
    WriteAll(store.ReceivingFolder() / (IdB + ".json"), "null");
    EXPECT_EQ(RunToEnd(store.LoadReceiveSessionAsync(IdB, {})), std::nullopt);
    EXPECT_TRUE(log->Events().empty());
}

// A finished batch removes its session while a listing of the pending transfers may be under way: a file that
// is gone by the time it is read (here a link to nothing, listed but not there) is no session, not an error to
// retry.
TEST_F(TransferSessionManagerTests, ASessionGoneAfterTheListingIsSkippedQuietly) {
    RunToEnd(store.SaveSendSessionAsync(SendSession(IdA), {}));
    // The directory iterator returns the link, but opening it fails as not found, which reproduces
    // the race without a second thread.
    fs::create_symlink(temp / "removed.json", store.SendingFolder() / (IdB + ".json"));
    ScopedLogCapture log;
    EXPECT_EQ(RunToEnd(store.LoadAllSendSessionsAsync({})), std::vector<PendingSendTransfer>{SendSession(IdA)});
    EXPECT_TRUE(log->Events().empty());
    // No delay means no second attempt: a missing file is final at once.
    EXPECT_TRUE(clock->Delays().empty());
}

TEST_F(TransferSessionManagerTests, IoErrorsAreRetriedTwiceWithGrowingWaits) {
    // The folders are made only by the constructor: a save into a deleted folder fails every time.
    fs::remove_all(store.SendingFolder());
    ScopedLogCapture log;
    // Listing a missing folder gives an empty result without a warning, unlike the save below.
    EXPECT_TRUE(RunToEnd(store.LoadAllSendSessionsAsync({})).empty());
    EXPECT_TRUE(log->Events().empty());

    // The call returns normally although each attempt fails; the log is the only trace of the lost
    // save.
    RunToEnd(store.SaveSendSessionAsync(SendSession(IdA), {}));
    const auto warnings = log->Find(Log::Level::Warning, IoLine);
    ASSERT_EQ(warnings.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(warnings[i].Message.starts_with("[SessionManager] IOException (Attempt " + std::to_string(i + 1) + "/3): "))
            << warnings[i].Message;
    }
    // Three attempts have two waits between them, 50 ms and then 100 ms. There is no wait after
    // the last failure.
    EXPECT_EQ(clock->Delays(), (std::vector<std::chrono::nanoseconds>{50ms, 100ms}));
    EXPECT_FALSE(fs::exists(store.SendingFolder()));

    // A path that cannot be read as a file: three attempts, then none.
    log->Clear();
    // A directory with a session file's name exists, so this is a read error and not the quiet
    // missing-file case.
    fs::create_directory(store.ReceivingFolder() / (IdB + ".json"));
    EXPECT_EQ(RunToEnd(store.LoadReceiveSessionAsync(IdB, {})), std::nullopt);
    EXPECT_EQ(log->Count(Log::Level::Warning, IoLine), 3u);
}

TEST_F(TransferSessionManagerTests, CancellationDuringRetryWaitReachesTheCaller) {
    // Cancels the source from inside the retry wait, so the cancellation arrives at exactly that
    // moment on every run, without threads or real time.
    class CancellingClock final : public ITransferClock {
    public:
        explicit CancellingClock(CancellationSource& source) : source_(source) {}
        std::chrono::nanoseconds Now() const override { return {}; }
        asio::awaitable<void> DelayAsync(std::chrono::nanoseconds, CancellationToken token) override {
            source_.Cancel();
            token.ThrowIfCancellationRequested();
            // Never reached once the token throws, but it makes the function a coroutine, so the
            // exception comes out when the delay is awaited.
            co_return;
        }

    private:
        CancellationSource& source_;
    };
    CancellationSource source;
    TransferSessionManager cancelling{{temp / "data2", std::make_shared<CancellingClock>(source)}};
    fs::remove_all(cancelling.SendingFolder());
    ScopedLogCapture log;
    EXPECT_THROW(RunToEnd(cancelling.SaveSendSessionAsync(SendSession(IdA), source.Token())), OperationCanceledException);
    // A single warning shows that the first attempt failed and that no second one followed the
    // cancelled wait.
    EXPECT_EQ(log->Count(Log::Level::Warning, IoLine), 1u);
}

TEST_F(TransferSessionManagerTests, FailedWriteKeepsTheOldFileWhole) {
    RunToEnd(store.SaveSendSessionAsync(SendSession(IdA), {}));
    const auto path = store.SendingFolder() / (IdA + ".json");
    const std::string before = ReadAll(path);

    // Files may not grow beyond 16 bytes: the new content cannot be written.
    auto bigger = SendSession(IdA, 7);
    // Fifty paths make the JSON far longer than the 16 bytes allowed below, so the write cannot
    // succeed by chance.
    bigger.Paths = std::vector<std::string>(50, "/a/rather/long/path/to/a/folder");
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with an error that the store can handle.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, because a process without special rights could not raise the
    // hard limit again.
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    ScopedLogCapture log;
    // The limit applies to the whole process, so the old limit and handler are put back before any
    // check can write output.
    RunToEnd(store.SaveSendSessionAsync(bigger, {}));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(log->Count(Log::Level::Warning, IoLine), 3u);
    EXPECT_EQ(ReadAll(path), before);
    // The failed attempts must also clear away their temporary files.
    EXPECT_EQ(Names(store.SendingFolder()), std::vector<std::string>{IdA + ".json"});
}

TEST_F(TransferSessionManagerTests, AccessDeniedIsNotRetried) {
    if (::geteuid() == 0) GTEST_SKIP() << "needs a user without root rights: file permissions do not bind root";
    RunToEnd(store.SaveReceiveSessionAsync(ReceiveSession(IdA, temp / "in"), {}));
    const auto path = store.ReceivingFolder() / (IdA + ".json");
    // Without any permission bits even the owner cannot open the file, while its folder stays
    // usable.
    fs::permissions(path, fs::perms::none);
    ScopedLogCapture log;
    EXPECT_EQ(RunToEnd(store.LoadReceiveSessionAsync(IdA, {})), std::nullopt);
    EXPECT_EQ(log->Count(Log::Level::Error, "[SessionManager] Access denied"), 1u);
    EXPECT_EQ(log->Count(Log::Level::Warning, IoLine), 0u);
    // Waiting would not change the permissions, so the failure is logged once as an error and the
    // load gives none.
    EXPECT_TRUE(clock->Delays().empty());
}

TEST_F(TransferSessionManagerTests, UnsafeBatchIdsTouchNothing) {
    // Files an unchecked id could reach outside the session folders, and one inside.
    WriteAll(temp / "data" / "pending" / "victim.json", "{}");
    WriteAll(temp / "victim.json", "{}");
    // Covers the empty id, parent steps with both kinds of slash, a drive prefix, absolute paths
    // and near misses of the valid form: upper case, one digit short, one too many, and a single
    // letter outside hex.
    const std::vector<std::string> ids{
        "", "..", "../victim", "..\\victim", "C:victim", "/etc/passwd", "a/b",
        std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), IdA.substr(0, 63) + "g",
        (temp / "victim").string(),
    };
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        RunToEnd(store.SaveSendSessionAsync(SendSession(id), {}));
        // The staging path is the whole temporary folder, so a removal that believed the record
        // would take both victim files with it.
        auto receive = ReceiveSession(id, temp.Path(), temp.Path());
        RunToEnd(store.SaveReceiveSessionAsync(receive, {}));
        EXPECT_EQ(RunToEnd(store.LoadReceiveSessionAsync(id, {})), std::nullopt);
        RunToEnd(store.RemoveSessionAsync(id, TransferDirection::Sending, false, {}));
        RunToEnd(store.RemoveSessionAsync(id, TransferDirection::Receiving, true, {}));
    }
    EXPECT_TRUE(fs::exists(temp / "data" / "pending" / "victim.json"));
    EXPECT_TRUE(fs::exists(temp / "victim.json"));
    // Ids such as 64 capital letters are harmless as file names, so the empty folders show that
    // the form itself is checked before anything is written.
    EXPECT_TRUE(fs::is_empty(store.SendingFolder()));
    EXPECT_TRUE(fs::is_empty(store.ReceivingFolder()));
}

TEST_F(TransferSessionManagerTests, RemoveDeletesTheStagingFolderWithoutFollowingLinks) {
    const fs::path save = temp / "incoming";
    const fs::path staging = save / TransferSessionManager::StagingFolderName(IdA);
    const fs::path outside = temp / "outside";
    fs::create_directories(staging / "Photos" / "deep");
    fs::create_directories(outside);
    WriteAll(staging / "Photos" / "a.jpg", "partial");
    WriteAll(staging / "Photos" / "deep" / "b.jpg", "partial");
    WriteAll(outside / "keep.txt", "keep");
    // One link to a folder and one to a file are planted inside the staging tree. Deletion has to
    // remove the links themselves and leave their targets alone.
    fs::create_directory_symlink(outside, staging / "Photos" / "link-to-outside");
    fs::create_symlink(outside / "keep.txt", staging / "file-link");
    RunToEnd(store.SaveReceiveSessionAsync(ReceiveSession(IdA, save), {}));

    ScopedLogCapture log;
    RunToEnd(store.RemoveSessionAsync(IdA, TransferDirection::Receiving, true, {}));
    // symlink_status looks at the entry itself, so a leftover dangling link would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    EXPECT_TRUE(fs::exists(save));
    EXPECT_EQ(ReadAll(outside / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(store.ReceivingFolder() / (IdA + ".json")));
    EXPECT_EQ(log->Count(Log::Level::Information, "[SessionManager] Removed session " + IdA + " (Receiving)"), 1u);
}

TEST_F(TransferSessionManagerTests, ForeignStagingPathsAreNotDeleted) {
    const fs::path save = temp / "incoming";
    fs::create_directories(save);
    const std::string own = TransferSessionManager::StagingFolderName(IdA);
    // Each case stores a staging path that differs from the expected one or is not absolute. With
    // "..", the path begins with the batch's own staging folder but resolves to temp / "victim",
    // so comparing prefixes would not be enough. The relative pair has the right folder name but
    // would depend on the working directory.
    const std::vector<std::pair<const char*, std::function<PendingReceiveTransfer()>>> cases{
        {"SomeOtherFolder", [&] { return ReceiveSession(IdA, save, temp / "victim"); }},
        {"TheSaveFolderItself", [&] { return ReceiveSession(IdA, save, save); }},
        {"AnotherBatchesStaging", [&] { return ReceiveSession(IdA, save, save / TransferSessionManager::StagingFolderName(IdB)); }},
        {"EscapesWithDotDot", [&] { return ReceiveSession(IdA, save, save / own / ".." / ".." / "victim"); }},
        {"RelativeSaveFolder", [&] { return ReceiveSession(IdA, "incoming", fs::path("incoming") / own); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        // The folders are made anew for each case, so damage done by one case is reported under
        // its own name and does not spoil the next.
        fs::create_directories(temp / "victim");
        WriteAll(temp / "victim" / "keep.txt", "keep");
        fs::create_directories(save / TransferSessionManager::StagingFolderName(IdB));
        RunToEnd(store.SaveReceiveSessionAsync(make(), {}));
        // Capture starts after the save, so the single warning belongs to the removal.
        ScopedLogCapture log;
        RunToEnd(store.RemoveSessionAsync(IdA, TransferDirection::Receiving, true, {}));
        EXPECT_EQ(ReadAll(temp / "victim" / "keep.txt"), "keep");
        EXPECT_TRUE(fs::is_directory(save));
        EXPECT_TRUE(fs::is_directory(save / TransferSessionManager::StagingFolderName(IdB)));
        EXPECT_FALSE(fs::exists(store.ReceivingFolder() / (IdA + ".json"))); // the session file goes all the same
        EXPECT_EQ(log->Count(Log::Level::Warning, "was not deleted"), 1u);
    }
}

TEST_F(TransferSessionManagerTests, StagingLinkIsNotFollowed) {
    const fs::path save = temp / "incoming";
    fs::create_directories(save);
    fs::create_directories(temp / "victim");
    WriteAll(temp / "victim" / "keep.txt", "keep");
    // Here the path is the right one for the batch, but the entry is a link, so a check of the
    // path text alone would let the deletion through to the victim folder.
    fs::create_directory_symlink(temp / "victim", save / TransferSessionManager::StagingFolderName(IdA));
    RunToEnd(store.SaveReceiveSessionAsync(ReceiveSession(IdA, save), {}));
    RunToEnd(store.RemoveSessionAsync(IdA, TransferDirection::Receiving, true, {}));
    EXPECT_EQ(ReadAll(temp / "victim" / "keep.txt"), "keep");
}

TEST_F(TransferSessionManagerTests, RemoveCases) {
    const fs::path save = temp / "incoming";
    const fs::path staging = save / TransferSessionManager::StagingFolderName(IdA);
    // emptyStagingPath matters only when saveReceive is set. The direction picks which session
    // file goes, and staging is removed just for a receiving session with the flag set and a path
    // on record.
    struct Case {
        const char* name;
        bool saveReceive;
        bool emptyStagingPath;
        TransferDirection direction;
        bool deleteStaging;
        bool stagingRemains;
        const char* line;
    };
    // With no receive file there is no recorded staging path, so the folder stays even though the
    // flag is set, and the removal is still logged.
    const std::vector<Case> cases{
        {"NoFileStillLogs", false, false, TransferDirection::Receiving, true, true, "(Receiving)"},
        {"EmptyStagingPathKeepsFolders", true, true, TransferDirection::Receiving, true, true, "(Receiving)"},
        {"FlagClearedKeepsStaging", true, false, TransferDirection::Receiving, false, true, "(Receiving)"},
        {"SendingIgnoresTheFlag", true, false, TransferDirection::Sending, true, true, "(Sending)"},
        {"ReceivingWithFlagDeletes", true, false, TransferDirection::Receiving, true, false, "(Receiving)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Staging is created again for each case, because an earlier removal may have deleted it.
        fs::create_directories(staging);
        RunToEnd(store.SaveSendSessionAsync(SendSession(IdA), {}));
        if (c.saveReceive) {
            auto s = ReceiveSession(IdA, save);
            if (c.emptyStagingPath) s.StagingFolderPath = "";
            RunToEnd(store.SaveReceiveSessionAsync(s, {}));
        }
        ScopedLogCapture log;
        RunToEnd(store.RemoveSessionAsync(IdA, c.direction, c.deleteStaging, {}));
        EXPECT_EQ(fs::exists(staging), c.stagingRemains);
        const bool sending = c.direction == TransferDirection::Sending;
        EXPECT_FALSE(fs::exists((sending ? store.SendingFolder() : store.ReceivingFolder()) / (IdA + ".json")));
        // Both directions share the id here, so a receiving removal must leave the send file
        // alone.
        if (!sending) {
            EXPECT_TRUE(fs::exists(store.SendingFolder() / (IdA + ".json")));
        }
        EXPECT_EQ(log->Count(Log::Level::Information, "[SessionManager] Removed session " + IdA + " " + c.line), 1u);
        // The sending case leaves its receive file behind, which would turn up in the next case. A
        // file that is already gone is no error here.
        fs::remove_all(store.ReceivingFolder() / (IdA + ".json"));
    }
}

TEST_F(TransferSessionManagerTests, RemoveNeverDropsALockStillInUse) {
    const auto path = store.ReceivingFolder() / (IdA + ".json");
    // Another operation has the lock (holding it or waiting for it): it survives the removal.
    auto inUse = TransferSessionManager::SessionFileLock(path);
    RunToEnd(store.RemoveSessionAsync(IdA, TransferDirection::Receiving, false, {}));
    EXPECT_EQ(TransferSessionManager::SessionFileLock(path), inUse);
    // The removal takes the lock for its own work and has to have released it on return.
    EXPECT_FALSE(inUse->IsHeld());

    // Nobody has it: the removal drops it, and the next operation gets a fresh one.
    std::weak_ptr<AsyncLock> old = inUse;
    // The last outside reference has to go before the removal, or the lock would again count as in
    // use.
    inUse.reset();
    RunToEnd(store.RemoveSessionAsync(IdA, TransferDirection::Receiving, false, {}));
    EXPECT_TRUE(old.expired());
}

TEST_F(TransferSessionManagerTests, OperationsOnOneFileWaitForItsLock) {
    const auto path = store.SendingFolder() / (IdA + ".json");
    asio::io_context context;
    auto lock = TransferSessionManager::SessionFileLock(path);
    // Holding the lock from the test blocks the first save for as long as needed, since the store
    // finds the same lock by its path.
    std::optional<AsyncLock::Releaser> held = lock->TryLock();
    ASSERT_TRUE(held.has_value());
    bool saved = false;
    // The flag is set however the save ends, so the later check that the file exists is what
    // proves it succeeded.
    asio::co_spawn(context, store.SaveSendSessionAsync(SendSession(IdA), {}), [&](std::exception_ptr) { saved = true; });
    // Other files are not held up.
    bool otherSaved = false;
    asio::co_spawn(context, store.SaveSendSessionAsync(SendSession(IdB), {}), [&](std::exception_ptr) { otherSaved = true; });
    while (!otherSaved) context.run_one_for(5s);
    // By now the other save has completed on the same context, so the first is waiting for its
    // lock and not for a turn to run.
    EXPECT_FALSE(saved);
    EXPECT_FALSE(fs::exists(path));
    // Releasing the lock lets the waiting save go on, but it makes progress only while the context
    // runs below.
    held.reset();
    // Returns as soon as no work is left; the five seconds are just an upper bound against a hang.
    context.run_for(5s);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(fs::exists(path));
}

} // namespace
} // namespace Merrowgate::Transfer
