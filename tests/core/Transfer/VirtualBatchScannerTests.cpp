/*
 * Checks the path from a user's selection to a batch: a scan turns selected files and folders into
 * items with relative paths, the batch id hashes those items, and the mapper lays them end to end
 * in one virtual byte range. The scan tests build a small real folder tree afresh for each test
 * and compare paths, lengths and exact error texts. Failures that a real disk cannot easily
 * produce come from substitute file systems passed to the scanner. The id and map tests mostly use
 * hand-made items, so their expected hashes and offsets can be worked out from the literals.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BatchTestSupport.h"
#include "Foundation/Errors.h"
#include "Transfer/BatchOfferText.h"
#include "Transfer/RelativePathRules.h"
#include "Transfer/TransferErrors.h"
#include "Transfer/VirtualBatchMap.h"
#include "Transfer/VirtualBatchScanner.h"
#include "support/TempFolder.h"
#include "support/TestLogSink.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;
using namespace Merrowgate::Testing;
namespace fs = std::filesystem;

namespace {

// Keyed by relative path, so the order of the scan does not matter to a comparison. Two items with
// the same path would collapse into one entry, which is why tests that must notice duplicates also
// check the item count.
std::map<std::string, std::int64_t> ByRelativePath(const std::vector<TransferItem>& items) {
    std::map<std::string, std::int64_t> found;
    for (const auto& item : items) found[item.RelativePath] = item.Length;
    return found;
}

// Works out the expected id with OpenSSL directly, apart from the scanner's own code. Each byte
// gives two lower-case digits, high half first: 0xAF gives index 10, 'a', then index 15, 'f', so
// 32 bytes become 64 characters.
std::string Sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

TransferItem Item(std::string relativePath, std::int64_t length, std::int64_t utcTicks) {
    // The braces matter: a braced list is evaluated from left to right, so the absolute path is
    // built from relativePath before the next element moves it away. Function arguments in round
    // brackets would have no such guaranteed order.
    return TransferItem{"/src/" + relativePath, std::move(relativePath), length, DateTimeOffset::FromUtcTicks(utcTicks, 0)};
}

// A small selection: Work/Photos with a nested folder, hidden entries, empty file and folder.
class ScannerFixture : public testing::Test {
protected:
    // The length of each text is the length the tests expect: 4 for a.jpg, 5 for notes.txt, 0 for
    // empty.bin, 6 for .hidden.txt and 1 for thumb.jpg. Changing a text here breaks the expected
    // maps below.
    void SetUp() override {
        WriteBytes(temp / "Work/Photos/2024/a.jpg", "aaaa");
        WriteBytes(temp / "Work/Photos/notes.txt", "notes");
        WriteBytes(temp / "Work/Photos/empty.bin", "");
        WriteBytes(temp / "Work/Photos/.hidden.txt", "secret");
        WriteBytes(temp / "Work/Photos/.cache/thumb.jpg", "t");
        // Folders without files produce no items, so neither this one nor OnlyEmpty may show up in
        // a result.
        fs::create_directories(temp / "Work/Photos/EmptyFolder");
        fs::create_directories(temp / "Work/OnlyEmpty/Inner");
    }
    std::string P(const std::string& relative) const { return (temp / relative).string(); }
    TempFolder temp;
};

} // namespace

TEST_F(ScannerFixture, RelativePathsFollowTheSelection) {
    struct Case {
        const char* name;
        std::vector<std::string> selection;
        std::map<std::string, std::int64_t> expected;
    };
    // A relative path starts with the last part of what was selected: Work/Photos/2024 gives
    // 2024/a.jpg, not Photos/2024/a.jpg. Hidden entries are left out when found below a selected
    // folder, but a hidden file or folder that is itself selected is taken.
    const std::vector<Case> cases = {
        {"File", {P("Work/Photos/notes.txt")}, {{"notes.txt", 5}}},
        {"Folder", {P("Work/Photos")}, {{"Photos/2024/a.jpg", 4}, {"Photos/notes.txt", 5}, {"Photos/empty.bin", 0}}},
        {"NestedFolder", {P("Work/Photos/2024")}, {{"2024/a.jpg", 4}}},
        {"TrailingSeparator", {P("Work/Photos") + "/"}, {{"Photos/2024/a.jpg", 4}, {"Photos/notes.txt", 5}, {"Photos/empty.bin", 0}}},
        {"HiddenFileSelectedDirectly", {P("Work/Photos/.hidden.txt")}, {{".hidden.txt", 6}}},
        {"HiddenFolderSelectedDirectly", {P("Work/Photos/.cache")}, {{".cache/thumb.jpg", 1}}},
        {"EmptyFile", {P("Work/Photos/empty.bin")}, {{"empty.bin", 0}}},
        {"OnlyEmptyFolders", {P("Work/OnlyEmpty")}, {}},
        {"FileAndFolder", {P("Work/Photos/2024"), P("Work/Photos/notes.txt")}, {{"2024/a.jpg", 4}, {"notes.txt", 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto items = VirtualBatchScanner::ScanSelection(c.selection, {});
        EXPECT_EQ(ByRelativePath(items), c.expected);
        // The map above would hide an item that was listed twice; the count does not.
        EXPECT_EQ(items.size(), c.expected.size());
    }
}

TEST_F(ScannerFixture, ItemsCarryTheFullPathAndTheFileTime) {
    SetModified(temp / "Work/Photos/notes.txt", 1'746'086'400, 123'456'789); // 2025-05-01T08:00:00.123456789Z
    // The trailing separator must not leave a doubled slash in the absolute path compared below.
    const auto items = VirtualBatchScanner::ScanSelection({P("Work/Photos/")}, {});
    auto it = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.RelativePath == "Photos/notes.txt"; });
    // A fatal check, because the iterator is dereferenced in the next lines.
    ASSERT_NE(it, items.end());
    EXPECT_EQ(it->AbsolutePath, P("Work/Photos/notes.txt"));
    // 100-ns resolution: the last two digits of the nanoseconds are cut off.
    EXPECT_EQ(VirtualBatchScanner::FormatRoundTripUtc(it->LastWriteTimeUtc), "2025-05-01T08:00:00.1234567Z");
}

TEST_F(ScannerFixture, SelectingTheRootGivesPathsWithoutPrefix) {
    // Makes Work/Photos appear as "/". A root has no last name to use as a prefix, so a.jpg
    // becomes 2024/a.jpg rather than Photos/2024/a.jpg.
    RootedFileSystem rooted(temp.Path() / "Work/Photos");
    const auto items = VirtualBatchScanner::ScanSelection({"/"}, {}, rooted);
    EXPECT_EQ(ByRelativePath(items), (std::map<std::string, std::int64_t>{{"2024/a.jpg", 4}, {"notes.txt", 5}, {"empty.bin", 0}}));
    // The absolute path is the one the given file system understands, with a single leading slash,
    // not the real path in the temporary folder.
    EXPECT_THAT(items, testing::Contains(testing::Field(&TransferItem::AbsolutePath, "/2024/a.jpg")));
}

TEST_F(ScannerFixture, LinksInsideAFolderAreNotFollowed) {
    WriteBytes(temp / "Outside/private.key", "key");
    // One link leads to a folder and one to a file, since a scan could skip one kind and still
    // follow the other. Following either would put content from outside the selected folder into
    // the batch.
    fs::create_directory_symlink(temp / "Outside", temp / "Work/Photos/outside-folder");
    fs::create_symlink(temp / "Outside/private.key", temp / "Work/Photos/key-link");
    const auto items = VirtualBatchScanner::ScanSelection({P("Work/Photos")}, {});
    EXPECT_EQ(ByRelativePath(items), (std::map<std::string, std::int64_t>{{"Photos/2024/a.jpg", 4}, {"Photos/notes.txt", 5}, {"Photos/empty.bin", 0}}));
    // A link the user selected directly is the user's choice and is followed.
    const auto direct = VirtualBatchScanner::ScanSelection({P("Work/Photos/key-link")}, {});
    // The item takes the link's own name but the target's length: 3 bytes for "key".
    EXPECT_EQ(ByRelativePath(direct), (std::map<std::string, std::int64_t>{{"key-link", 3}}));
}

TEST_F(ScannerFixture, MissingPathIsLoggedAndSkipped) {
    ScopedLogCapture log;
    // The missing path comes first, so the single item proves that the scan went on to the rest of
    // the selection.
    const auto items = VirtualBatchScanner::ScanSelection({P("nope"), P("Work/Photos/notes.txt")}, {});
    EXPECT_EQ(items.size(), 1u);
    EXPECT_EQ(log->Count(Log::Level::Warning, "[BatchScanner] Path not found or inaccessible: " + P("nope")), 1u);
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[BatchScanner] Scan complete. Found 1 total files."));
}

TEST_F(ScannerFixture, ItemsThatWouldShareAPathAreRefused) {
    WriteBytes(temp / "Other/notes.txt", "other");
    // Two files whose names differ only in case need a case-sensitive file system under the
    // temporary folder. On another kind this write would replace the file above.
    WriteBytes(temp / "Other/NOTES.TXT", "upper");
    WriteBytes(temp / "Other/Photos", "a file named like the folder");
    struct Case {
        const char* name;
        std::vector<std::string> selection;
        const char* message;
    };
    // The message names the item that came second: with notes.txt selected before NOTES.TXT, it
    // quotes 'NOTES.TXT'. In the last case the paths are not equal, but Photos would have to be a
    // file and the parent of Photos/notes.txt at once.
    const std::vector<Case> cases = {
        {"SameName", {P("Work/Photos/notes.txt"), P("Other/notes.txt")},
         "Two selected items have the same path 'notes.txt' in the batch (names that differ only in letter case count as "
         "the same). Rename one of them or send them separately."},
        {"SameNameIgnoringCase", {P("Work/Photos/notes.txt"), P("Other/NOTES.TXT")},
         "Two selected items have the same path 'NOTES.TXT' in the batch (names that differ only in letter case count as "
         "the same). Rename one of them or send them separately."},
        {"SameFolderTwice", {P("Work/Photos/2024"), P("Work/Photos/2024/")},
         "Two selected items have the same path '2024/a.jpg' in the batch (names that differ only in letter case "
         "count as the same). Rename one of them or send them separately."},
        {"FileBesideFolder", {P("Work/Photos"), P("Other/Photos")},
         "The selection holds a file and a folder with the same path 'Photos'. Rename one of them or send them separately."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            VirtualBatchScanner::ScanSelection(c.selection, {});
            // ADD_FAILURE records the failure and carries on, so the remaining cases still run;
            // FAIL would leave the whole test.
            ADD_FAILURE() << "no error";
        } catch (const InvalidOperationException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// A name the receiver's rule refuses (the whole batch would be refused there) stops the scan on the sender,
// naming the item; a name that every desktop file system holds passes.
TEST_F(ScannerFixture, NamesTheReceiverWouldRefuseStopTheScan) {
    struct Case {
        const char* name;
        std::string file;      // below temp/Names
        bool selectFolder;     // the folder Names is selected, or the file itself
        std::string expected;  // the path in the message; empty: the scan succeeds
    };
    // The expected path depends on what is selected: a folder selection puts "Names/" in front, a
    // file selection gives the bare name. In FolderName the file name itself is acceptable, yet a
    // forbidden character in a parent folder is enough to refuse the item.
    const std::vector<Case> cases = {
        {"Colon", "notes: draft.txt", true, "Names/notes: draft.txt"},
        {"QuestionMark", "why?.txt", false, "why?.txt"},
        {"LineBreak", "two\nlines.txt", true, "Names/two\nlines.txt"},
        {"TrailingDot", "ends.", false, "ends."},
        {"DeviceName", "CON.txt", true, "Names/CON.txt"},
        {"FolderName", "sub:folder/a.txt", true, "Names/sub:folder/a.txt"},
        {"Allowed", "plain name (1) #2 - copy.txt", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the previous case; otherwise its refused name would still stop the
        // scan of the folder in the next one.
        std::filesystem::remove_all(temp / "Names");
        WriteBytes(temp / "Names" / c.file, "x");
        const std::string selected = c.selectFolder ? P("Names") : P("Names/" + c.file);
        try {
            const auto items = VirtualBatchScanner::ScanSelection({selected}, {});
            // Both outcomes are checked: a scan that succeeds is right only if no path was
            // expected, and an unexpected refusal of the allowed name fails the text comparison in
            // the handler.
            EXPECT_TRUE(c.expected.empty()) << "no error";
            EXPECT_EQ(items.size(), 1u);
        } catch (const InvalidOperationException& e) {
            EXPECT_EQ(e.what(), "'" + c.expected +
                                    "' cannot be sent: the other computer may not be able to hold its name (a name must not "
                                    "hold < > : \" | ? * or a control character, end in a dot or a blank, or be a device "
                                    "name such as CON or NUL). Rename it and send again.");
        }
    }
}

TEST_F(ScannerFixture, LockedFileStopsTheScan) {
    // Held until the end of the test. The second scan below selects notes.txt alone, so this lock
    // on a.jpg does not affect it.
    HeldLock lock(temp / "Work/Photos/2024/a.jpg");
    try {
        VirtualBatchScanner::ScanSelection({P("Work/Photos")}, {});
        FAIL() << "no error";
    } catch (const SenderFileLockedException& e) {
        EXPECT_STREQ(e.what(), "Photos/2024/a.jpg: file is locked by another process.");
        // The exception carries both forms: the relative path as it would appear in the batch,
        // which the message uses, and the absolute path of the file on this computer.
        EXPECT_EQ(e.RelativePath(), "Photos/2024/a.jpg");
        EXPECT_EQ(e.AbsolutePath(), P("Work/Photos/2024/a.jpg"));
        EXPECT_TRUE(IsFileLockedException(e));
    }
    HeldLock direct(temp / "Work/Photos/notes.txt");
    try {
        VirtualBatchScanner::ScanSelection({P("Work/Photos/notes.txt")}, {});
        FAIL() << "no error";
    } catch (const SenderFileLockedException& e) {
        EXPECT_STREQ(e.what(), "notes.txt: file is locked by another process.");
        EXPECT_EQ(e.AbsolutePath(), P("Work/Photos/notes.txt"));
    }
}

TEST_F(ScannerFixture, FolderFailures) {
    {
        SCOPED_TRACE("UnreadableFile");
        FaultyFileSystem faulty;
        // Faults are keyed by the full path the scanner asks for. A file that may not be opened is
        // reported with the same exception as a locked one, so it stops the scan instead of being
        // left out.
        faulty.OpenReadErrors[P("Work/Photos/notes.txt")] = EACCES;
        EXPECT_THROW(VirtualBatchScanner::ScanSelection({P("Work/Photos")}, {}, faulty), SenderFileLockedException);
    }
    {
        SCOPED_TRACE("SelectedFolderDenied");
        FaultyFileSystem faulty;
        faulty.ListErrors[P("Work/Photos")] = EACCES;
        try {
            VirtualBatchScanner::ScanSelection({P("Work/Photos")}, {}, faulty);
            FAIL();
        } catch (const SenderFileLockedException& e) {
            // The folder the user selected could not be listed, so there is no path below it to
            // report; both fields hold the selected path.
            EXPECT_EQ(e.RelativePath(), P("Work/Photos"));
            EXPECT_EQ(e.AbsolutePath(), P("Work/Photos"));
            EXPECT_TRUE(IsFileLockedException(e));
        }
    }
    {
        SCOPED_TRACE("SubfolderDeniedIsSkipped");
        FaultyFileSystem faulty;
        // The same error one level down has a milder result: the subfolder and its a.jpg are left
        // out and the scan goes on. Only the selected folder itself must be listable.
        faulty.ListErrors[P("Work/Photos/2024")] = EACCES;
        const auto items = VirtualBatchScanner::ScanSelection({P("Work/Photos")}, {}, faulty);
        EXPECT_EQ(ByRelativePath(items), (std::map<std::string, std::int64_t>{{"Photos/notes.txt", 5}, {"Photos/empty.bin", 0}}));
    }
    {
        SCOPED_TRACE("DeviceErrorInSubfolder");
        FaultyFileSystem faulty;
        // A device error is not a refusal of access, so it is not skipped even in a subfolder. The
        // message names the selected folder, Work/Photos, rather than the subfolder where the
        // error arose.
        faulty.ListErrors[P("Work/Photos/2024")] = EIO;
        try {
            VirtualBatchScanner::ScanSelection({P("Work/Photos")}, {}, faulty);
            FAIL();
        } catch (const InvalidOperationException& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to scan folder '" + P("Work/Photos") + "'.");
            // The exception must also carry the error that caused it, in the way
            // std::throw_with_nested attaches one, so that a caller can still reach the cause.
            EXPECT_NE(dynamic_cast<const std::nested_exception*>(&e), nullptr);
        }
    }
}

TEST_F(ScannerFixture, CancelledTokenStopsTheScan) {
    CancellationSource source;
    // Cancelled before the scan begins, so the result does not depend on timing.
    source.Cancel();
    EXPECT_THROW(VirtualBatchScanner::ScanSelection({P("Work/Photos")}, source.Token()), OperationCanceledException);
}

TEST_F(ScannerFixture, ScanRunsOnTheFilePoolWhenAwaited) {
    const auto items = RunAsync(VirtualBatchScanner::ScanSelectionAsync({P("Work/Photos/2024")}, {}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].RelativePath, "2024/a.jpg");
}

TEST_F(ScannerFixture, ManyFilesInNestedFoldersAreAllFound) {
    // File fN holds N bytes, so a length identifies its file: Big/d7/f33 must have 33. The 20
    // folders with 50 files each give 1000 items, among them the 20 empty f0 files.
    for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 50; ++f) WriteBytes(temp / "Big" / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), std::string(f, 'x'));
    const auto items = VirtualBatchScanner::ScanSelection({P("Big")}, {});
    ASSERT_EQ(items.size(), 1000u);
    const auto found = ByRelativePath(items);
    EXPECT_EQ(found.at("Big/d7/f33"), 33);
}

// ---- batch id ---------------------------------------------------------------------------------

TEST(BatchIdTests, IsTheSha256OfTheSortedLines) {
    const std::int64_t may1 = DateTimeOffset::FromParts(2025, 5, 1, 8, 0, 0).UtcTicks();
    // Given in the reverse of the sorted order, so hashing them as they stand would give a
    // different id. The 5 added ticks of 100 ns appear as .0000005 in the second line.
    const std::vector<TransferItem> items = {Item("Photos/notes.txt", 512, may1 + 5), Item("Photos/a.jpg", 1024, may1)};
    const std::string expected = Sha256Hex("Photos/a.jpg|1024|2025-05-01T08:00:00.0000000Z\n"
                                           "Photos/notes.txt|512|2025-05-01T08:00:00.0000005Z\n");
    EXPECT_EQ(VirtualBatchScanner::GenerateBatchId(items), expected);
}

TEST(BatchIdTests, TimesUseTheRoundTripForm) {
    struct Case {
        DateTimeOffset time;
        const char* text;
    };
    // The fraction has seven digits even when it is zero. The dates cover both ends of the range,
    // the leap day of 2024, the day after the leap day of 2000, and the last day of 1900, which
    // had none. The time given with an offset of 120 minutes is moved back from 10:00 to 08:00.
    const std::vector<Case> cases = {
        {DateTimeOffset(), "0001-01-01T00:00:00.0000000Z"},
        {DateTimeOffset::FromParts(2024, 2, 29, 23, 59, 59, 9'999'999), "2024-02-29T23:59:59.9999999Z"},
        {DateTimeOffset::FromParts(2000, 3, 1, 0, 0, 0, 1), "2000-03-01T00:00:00.0000001Z"},
        {DateTimeOffset::FromParts(1900, 12, 31, 12, 30, 5), "1900-12-31T12:30:05.0000000Z"},
        {DateTimeOffset::FromParts(2025, 5, 1, 10, 0, 0, 0, 120), "2025-05-01T08:00:00.0000000Z"}, // UTC+2 given
        {DateTimeOffset::FromUtcTicks(DateTimeOffset::MaxTicks), "9999-12-31T23:59:59.9999999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(VirtualBatchScanner::FormatRoundTripUtc(c.time), c.text);
    // Every day of a few leap cycles agrees with the calendar of DateTimeOffset.
    for (std::int64_t day = 729'000; day < 731'000; ++day) {
        const auto time = DateTimeOffset::FromUtcTicks(day * DateTimeOffset::TicksPerDay);
        char expected[16];
        std::snprintf(expected, sizeof expected, "%04d-%02d-%02d", time.Year(), time.Month(), time.Day());
        ASSERT_EQ(VirtualBatchScanner::FormatRoundTripUtc(time).substr(0, 10), expected);
    }
}

TEST(BatchIdTests, SortsByUtf16CodeUnitsNotUtf8Bytes) {
    struct Order {
        std::string a, b;
        int sign;
    };
    // The two orders part where a character above U+FFFF meets one from U+E000 to U+FFFF. U+1F600
    // is D83D DE00 in UTF-16 and so sorts before FF61, while in UTF-8 its first byte F0 sorts
    // after EF.
    const std::vector<Order> orders = {
        {"a", "b", -1}, {"ab", "a", 1}, {"same", "same", 0}, {"B", "a", -1},
        {"\u00E9", "\u00EA", -1},                // two-byte characters
        {"x\U0001F600", "x\uFF61", -1},           // above U+FFFF before U+E000..U+FFFF
        {"\uE000", "\U00010000", 1},
        {"\U0001F600", "\U0001F601", -1},         // both supplementary: code-point order
        {"\uD7FF", "\U00010000", -1},             // below the surrogates: byte order holds
        {"\uFF61a", "\uFF61b", -1},
    };
    for (const auto& o : orders) {
        SCOPED_TRACE(o.a + " vs " + o.b);
        const int sign = CompareOrdinalUtf16(o.a, o.b);
        // Reduces the result to -1, 0 or 1, since a comparison promises a sign and not a
        // particular number. Swapping the arguments below must turn the sign round, which
        // std::sort relies on.
        EXPECT_EQ((sign > 0) - (sign < 0), o.sign);
        const int back = CompareOrdinalUtf16(o.b, o.a);
        EXPECT_EQ((back > 0) - (back < 0), -o.sign);
    }

    const std::string emoji = "\U0001F600.txt";  // UTF-16 starts with 0xD83D
    const std::string halfwidth = "\uFF61.txt";  // UTF-16 0xFF61; in UTF-8 it sorts before the emoji
    // Confirms that byte order really puts these two names the other way round; without that, an
    // id sorted by bytes would pass as well.
    ASSERT_LT(halfwidth, emoji);
    const std::int64_t t = DateTimeOffset::FromParts(2024, 1, 2, 3, 4, 5).UtcTicks();
    const std::vector<TransferItem> items = {Item(halfwidth, 1, t), Item(emoji, 2, t)};
    const std::string expected = Sha256Hex(emoji + "|2|2024-01-02T03:04:05.0000000Z\n" + halfwidth + "|1|2024-01-02T03:04:05.0000000Z\n");
    EXPECT_EQ(VirtualBatchScanner::GenerateBatchId(items), expected);
}

TEST(BatchIdTests, DependsOnPathLengthAndTimeOnly) {
    const std::int64_t t = DateTimeOffset::FromParts(2025, 5, 1, 8, 0, 0).UtcTicks();
    std::vector<TransferItem> base;
    // Path, length and time differ from item to item, with lengths from 0 to 190 and times one
    // tick apart.
    for (int i = 0; i < 20; ++i) base.push_back(Item("dir/file" + std::to_string(i), i * 10, t + i));
    const auto id = VirtualBatchScanner::GenerateBatchId(base);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

    // A fixed seed makes a failing order repeat on the next run.
    std::mt19937 random(7);
    for (int round = 0; round < 5; ++round) {
        auto shuffled = base;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        // Replaces the absolute paths as well, so an equal id shows that neither the order nor the
        // place on disk goes into the hash.
        for (auto& item : shuffled) item.AbsolutePath = "/elsewhere/" + item.RelativePath;
        EXPECT_EQ(VirtualBatchScanner::GenerateBatchId(shuffled), id);
    }
    struct Change {
        const char* name;
        void (*apply)(TransferItem&);
    };
    // Each change touches one hashed field of one item. A tick is 100 ns, so one millisecond is
    // 10'000 ticks; the single tick shows that the time goes in at full resolution.
    const std::vector<Change> changes = {
        {"OneTick", [](TransferItem& i) { i.LastWriteTimeUtc = DateTimeOffset::FromUtcTicks(i.LastWriteTimeUtc.UtcTicks() + 1, 0); }},
        {"OneMillisecond", [](TransferItem& i) { i.LastWriteTimeUtc = DateTimeOffset::FromUtcTicks(i.LastWriteTimeUtc.UtcTicks() + 10'000, 0); }},
        {"Size", [](TransferItem& i) { i.Length += 1; }},
        {"Rename", [](TransferItem& i) { i.RelativePath += "x"; }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        auto changed = base;
        change.apply(changed[3]);
        EXPECT_NE(VirtualBatchScanner::GenerateBatchId(changed), id);
    }
}

TEST_F(ScannerFixture, BatchIdSurvivesMovingTheSelection) {
    const auto before = VirtualBatchScanner::GenerateBatchId(VirtualBatchScanner::ScanSelection({P("Work/Photos")}, {}));
    fs::create_directories(temp / "Moved");
    // The folder keeps the name Photos, so the relative paths stay the same although every
    // absolute path changes. Renaming Photos itself would change the id.
    fs::rename(temp / "Work/Photos", temp / "Moved/Photos"); // rename keeps every file's time
    const auto after = VirtualBatchScanner::GenerateBatchId(VirtualBatchScanner::ScanSelection({P("Moved/Photos")}, {}));
    EXPECT_EQ(before, after);

    // This time and the next lie in the same second, at 1 ms and 2 ms, so an id built from whole
    // seconds would not tell them apart.
    SetModified(temp / "Moved/Photos/notes.txt", 1'700'000'000, 1'000'000);
    const auto touched = VirtualBatchScanner::GenerateBatchId(VirtualBatchScanner::ScanSelection({P("Moved/Photos")}, {}));
    SetModified(temp / "Moved/Photos/notes.txt", 1'700'000'000, 2'000'000); // one millisecond later
    const auto touchedAgain = VirtualBatchScanner::GenerateBatchId(VirtualBatchScanner::ScanSelection({P("Moved/Photos")}, {}));
    EXPECT_NE(touched, after);
    EXPECT_NE(touchedAgain, touched);
}

// ---- map and manifest -------------------------------------------------------------------------

TEST(VirtualMapperTests, PlacesFilesOneAfterAnother) {
    const std::int64_t t = DateTimeOffset::FromParts(2025, 5, 2, 17, 45, 12, 5'000'000).UtcTicks();
    // The mapper keeps the given order and does not sort: b covers 0 to 10, empty covers 10 to 10,
    // and a covers 10 to 15. The end is exclusive, so an empty file starts and ends where the next
    // one starts.
    const std::vector<TransferItem> items = {Item("b", 10, t), Item("empty", 0, t), Item("a", 5, t)};
    ScopedLogCapture log;
    const auto map = VirtualMapper::CreateMap("id", items);
    ASSERT_EQ(map.Files().size(), 3u);
    EXPECT_EQ(map.Files()[0].VirtualStartByte, 0);
    EXPECT_EQ(map.Files()[0].VirtualEndByte, 10);
    EXPECT_EQ(map.Files()[1].VirtualStartByte, 10);
    EXPECT_EQ(map.Files()[1].VirtualEndByte, 10);
    EXPECT_EQ(map.Files()[2].VirtualStartByte, 10);
    EXPECT_EQ(map.Files()[2].VirtualEndByte, 15);
    EXPECT_EQ(map.TotalVirtualBytes(), 15);
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Mapper] Creating virtual map for 3 items, BatchId: id"));
    EXPECT_TRUE(log->Contains(Log::Level::Information, "[Mapper] Map created. Total virtual bytes: 15"));

    const auto manifest = map.GetNetworkManifest();
    EXPECT_EQ(manifest.BatchId, "id");
    EXPECT_EQ(manifest.TotalVirtualBytes, 15);
    ASSERT_TRUE(manifest.Files.has_value());
    ASSERT_EQ(manifest.Files->size(), 3u);
    EXPECT_EQ((*manifest.Files)[2].RelativePath, "a");
    EXPECT_EQ((*manifest.Files)[2].VirtualStartByte, 10);
    // The manifest's ISO form drops trailing zeros: 5'000'000 ticks are half a second and are
    // written as .5, unlike the seven fixed digits used for the batch id.
    EXPECT_EQ((*manifest.Files)[2].LastWriteTimeUtc.ToIsoString(), "2025-05-02T17:45:12.5+00:00");
}

TEST(VirtualMapperTests, RefusesLengthsBeyondTheVirtualSpace) {
    // Each length is valid alone, but the sum is one more than INT64_MAX. It has to be refused
    // before it overflows, because signed overflow is undefined.
    const std::vector<TransferItem> items = {Item("a", INT64_MAX - 1, 0), Item("b", 2, 0)};
    EXPECT_THROW(VirtualMapper::CreateMap("id", items), ArgumentException);
}

namespace {

// The real file system, counting the files opened for reading.
class OpenCountingFileSystem : public Transfer::IFileSystem {
public:
    // Atomic, so the count holds whichever thread the files are opened on.
    std::atomic<int> Opens{0};
    Transfer::FileStatus GetStatus(const std::string& path) override { return real_->GetStatus(path); }
    std::unique_ptr<Transfer::IFile> OpenRead(const std::string& path, Transfer::ReadOptions options) override {
        // Counted before the call, so an open that fails is counted too.
        ++Opens;
        return real_->OpenRead(path, options);
    }
    std::vector<Transfer::FolderEntry> ListFolder(const std::string& path, bool followLink) override {
        return real_->ListFolder(path, followLink);
    }
    std::unique_ptr<Transfer::IFolder> OpenFolder(const std::string& path) override { return real_->OpenFolder(path); }
    void MoveNoReplace(const std::string& from, const std::string& to) override { real_->MoveNoReplace(from, to); }

private:
    std::shared_ptr<Transfer::IFileSystem> real_ = Transfer::DefaultFileSystem();
};

} // namespace

// A selection whose list is over the limit is refused while it is scanned, with the message of a batch too
// large, long before every file has been looked at; a list just at the limit is not refused.
TEST(VirtualBatchScannerLimitTests, AListOverTheLimitIsRefusedDuringTheScan) {
    TempFolder folder;
    constexpr int Files = 600;
    char name[32];
    fs::create_directories(folder / "set" / "odd");
    fs::create_directories(folder / "set" / "even");
    for (int i = 0; i < Files; ++i) {
        std::snprintf(name, sizeof name, "file-%04d.bin", i);
        std::ofstream(folder / "set" / (i % 2 ? "odd" : "even") / name) << i;
    }
    // The same limit is tested on two routes: one folder that is walked, and a list of 40 files
    // selected one by one, filled in below with even numbers because those files lie in "even".
    std::vector<std::string> selections[] = {{(folder / "set").string()}, {}};
    for (int i = 0; i < 40; ++i) {
        std::snprintf(name, sizeof name, "file-%04d.bin", 2 * i);
        selections[1].push_back((folder / "set" / "even" / name).string());
    }
    // Small enough for about twenty entries.
    constexpr std::size_t Limit = 20 * 130;
    for (const auto& selection : selections) {
        SCOPED_TRACE(selection.size() == 1 ? "Folder" : "Files");
        OpenCountingFileSystem counting;
        // Stays empty if nothing is thrown, and the check of the message's beginning then fails.
        std::string refusal;
        try {
            VirtualBatchScanner::ScanSelection(selection, {}, counting, Limit);
        } catch (const InvalidOperationException& e) {
            refusal = e.what();
        }
        EXPECT_EQ(refusal.rfind("This batch holds ", 0), 0u) << refusal;
        EXPECT_NE(refusal.find(" one batch may take. Send the files in smaller batches."), std::string::npos) << refusal;
        // For the folder, fewer than 72 opens out of 600 files shows that the scan gave up early
        // instead of collecting everything and measuring the list at the end.
        EXPECT_LT(counting.Opens.load(), 40 + 32);
    }

    // The scan's estimate never exceeds the real offer: a limit of exactly the offer's size passes.
    auto items = VirtualBatchScanner::ScanSelection(selections[0], {});
    // Takes the same steps as a real offer, from items to id to map to text, so offer.size() is
    // the true size against which the scan's estimate is measured.
    const auto map = VirtualMapper::CreateMap(VirtualBatchScanner::GenerateBatchId(items), items);
    const auto offer = BuildCheckedBatchOffer(map);
    OpenCountingFileSystem counting;
    EXPECT_EQ(VirtualBatchScanner::ScanSelection(selections[0], {}, counting, offer.size()).size(), std::size_t{Files});
}
