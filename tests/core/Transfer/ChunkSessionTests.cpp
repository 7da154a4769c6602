/*
 * The tests run the chunk reader and writer on real temporary files that are laid end to end in
 * one virtual byte space, where a chunk may begin or end inside any file. Sender maps are built
 * from files on disk and carry the lengths and times against which the reader detects changes.
 * Receiver maps hold just paths, lengths and offsets. Some tests use one side alone, while others
 * pass what the reader returns to the writer at the same offset and compare the resulting files.
 * Exception types, and often their exact texts, are part of the expected behaviour.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BatchTestSupport.h"
#include "Foundation/Errors.h"
#include "Transfer/TransferErrors.h"
#include "Transfer/VirtualBatchMap.h"
#include "Transfer/VirtualBatchScanner.h"
#include "Transfer/VirtualChunkReadSession.h"
#include "Transfer/VirtualChunkWriteSession.h"
#include "support/TempFolder.h"
#include "support/TestLogSink.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;
using namespace Merrowgate::Testing;
namespace fs = std::filesystem;

namespace {

// Both overloads return views, so the string must stay alive and keep its size while the span is
// in use. This one serves as the target of reads.
std::span<std::byte> Bytes(std::string& s) { return std::as_writable_bytes(std::span(s)); }
// Temporaries bind to this overload. They last until the end of the full expression, which is long
// enough for a synchronous WriteChunk call but not for a span that is stored.
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

// Source files in a folder, scanned and mapped in a fixed order, with their concatenated bytes.
struct SourceBatch {
    std::shared_ptr<const VirtualBatchMap> Map;
    std::string Virtual;
    std::vector<std::string> Contents;
};

// The file at index i gets contents[i] and is listed in that order, so tests can use one index for
// both the contents and the map's files.
SourceBatch MakeSources(const fs::path& folder, const std::vector<std::string>& contents) {
    SourceBatch batch;
    std::vector<TransferItem> items;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const auto relative = "set/f" + std::to_string(i) + ".bin";
        WriteBytes(folder / relative, contents[i]);
        // The status is taken after the write, so the map records the length and time the finished
        // file really has.
        const auto status = DefaultFileSystem()->GetStatus((folder / relative).string());
        items.push_back(TransferItem{(folder / relative).string(), relative, status.Length, status.LastWriteTimeUtc});
        batch.Virtual += contents[i];
    }
    batch.Map = std::make_shared<VirtualBatchMap>(VirtualMapper::CreateMap(VirtualBatchScanner::GenerateBatchId(items), items));
    batch.Contents = contents;
    return batch;
}

// Each file starts where the one before it ends. Lengths 10, 0, 6 and 4 give the ranges 0–10,
// 10–10, 10–16 and 16–20, so an empty file has a position but owns no byte. The source path and
// time stay blank because a receiver has no source file.
std::shared_ptr<const VirtualBatchMap> ReceiverMap(const std::vector<std::pair<std::string, std::int64_t>>& files) {
    std::vector<MappedFile> mapped;
    std::int64_t offset = 0;
    for (const auto& [path, length] : files) {
        mapped.push_back(MappedFile{"", path, length, offset, offset + length, {}});
        offset += length;
    }
    return std::make_shared<VirtualBatchMap>(std::string(64, 'a'), std::move(mapped), offset);
}

// The buffer shrinks to the number of bytes the session reports, so a short read at the end of the
// space shows up as a shorter string.
std::string ReadAll(VirtualChunkReadSession& session, std::int64_t offset, std::size_t size) {
    std::string buffer(size, '\0');
    buffer.resize(session.ReadChunk(offset, Bytes(buffer), {}));
    return buffer;
}

// Just the "sender file changed" exception is turned into text; any other type passes through and
// fails the test with its own message.
template <class F>
std::string ChangedReason(F&& call) {
    try {
        call();
    } catch (const SenderFileChangedException& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(ChunkSessionTests, RandomRangesReassembleTheExactBytes) {
    // The fixed seed makes every run use the same sequence, and the traced round number tells
    // which case failed.
    std::mt19937_64 random(42);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        TempFolder temp;
        std::vector<std::string> contents;
        const int count = 1 + static_cast<int>(random() % 12);
        // About one file in three is forced to be empty, and the rest have 0 to 4999 bytes, so
        // boundaries and empty files fall in many places.
        for (int i = 0; i < count; ++i) contents.push_back(RandomBytes(random, random() % 3 == 0 ? 0 : random() % 5000));
        auto batch = MakeSources(temp / "src", contents);
        const auto total = batch.Map->TotalVirtualBytes();
        // If all files came out empty there is no valid offset to read, and the modulo by the
        // total below would divide by zero.
        if (total == 0) continue;

        // Read: random offsets and sizes give the same bytes as the concatenation.
        VirtualChunkReadSession reader(batch.Map);
        for (int i = 0; i < 30; ++i) {
            const auto offset = static_cast<std::int64_t>(random() % total);
            const auto size = 1 + random() % 6000;
            // substr stops at the end of the string just as the reader must stop at the end of the
            // space. With 100 bytes in total, offset 90 and size 30 give 10 bytes on both sides.
            const auto expected = batch.Virtual.substr(static_cast<std::size_t>(offset), size);
            ASSERT_EQ(ReadAll(reader, offset, size), expected);
        }

        // Write: cut the space into random chunks, write them in random order, compare the files.
        fs::create_directories(temp / "stage");
        std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
        for (std::int64_t at = 0; at < total;) {
            // The last chunk is cut to what remains, so the chunks cover the space exactly once,
            // without gaps or overlaps.
            const auto size = std::min<std::int64_t>(total - at, 1 + static_cast<std::int64_t>(random() % 3000));
            chunks.emplace_back(at, size);
            at += size;
        }
        // After shuffling, the later part of a file may arrive before its beginning, so the writer
        // cannot rely on sequential offsets.
        std::shuffle(chunks.begin(), chunks.end(), random);
        {
            // The inner scope ends the writer's life before the files are compared.
            VirtualChunkWriteSession writer(batch.Map, (temp / "stage").string());
            for (const auto& [at, size] : chunks) {
                const std::string piece = ReadAll(reader, at, static_cast<std::size_t>(size));
                writer.WriteChunk(at, Bytes(piece), {});
            }
        }
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const auto target = temp / "stage" / batch.Map->Files()[i].RelativePath;
            if (contents[i].empty())
                EXPECT_FALSE(fs::exists(target)) << "empty files are never created";
            else
                EXPECT_EQ(ReadBytes(target), contents[i]) << target;
        }
    }
}

TEST(ChunkSessionTests, ReadSpansFileBoundariesAndSkipsEmptyFiles) {
    TempFolder temp;
    // The ranges are 0–100 for the first file, nothing for the two empty ones at 100, and 100–150
    // for the last. The read at 90 must therefore step over both empty files to go from A to B.
    auto batch = MakeSources(temp.Path(), {std::string(100, 'A'), "", "", std::string(50, 'B')});
    VirtualChunkReadSession reader(batch.Map);
    EXPECT_EQ(ReadAll(reader, 90, 30), std::string(10, 'A') + std::string(20, 'B'));
    EXPECT_EQ(ReadAll(reader, 140, 100), std::string(10, 'B')); // the end of the space comes first
    // An offset equal to the total is already out of bounds. A read that starts inside the space
    // and runs past its end is merely shortened.
    try {
        ReadAll(reader, 150, 1);
        FAIL();
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "Offset 150 is out of bounds for a map of 150 total bytes.");
    }
    EXPECT_THROW(ReadAll(reader, -1, 1), ArgumentException);
    std::string none;
    // An empty buffer is no error at a valid offset; it reads nothing and reports 0.
    EXPECT_EQ(reader.ReadChunk(0, Bytes(none), {}), 0u);
}

TEST(ChunkSessionTests, GapInTheMapIsReported) {
    TempFolder temp;
    WriteBytes(temp / "a", "aaaa");
    const auto status = DefaultFileSystem()->GetStatus((temp / "a").string());
    // The map claims 10 bytes in total, but its one file covers just 0–4.
    auto map = std::make_shared<VirtualBatchMap>(
        "id", std::vector<MappedFile>{{(temp / "a").string(), "a", 4, 0, 4, status.LastWriteTimeUtc}}, 10);
    VirtualChunkReadSession reader(map);
    try {
        // Bytes 2 and 3 come from the file, then the lookup at offset 4 finds nothing. The call
        // throws instead of returning the two bytes it could read.
        ReadAll(reader, 2, 8);
        FAIL();
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "No mapped file found for virtual offset 4.");
    }
}

// The sections share one source folder and run in order, each starting from the file state the
// previous one left. The first file covers 0–10 and the second 10–21, so offset 10 is the first
// byte of the file being changed.
TEST(ChunkSessionTests, ChangedSourcesAreDetected) {
    TempFolder temp;
    auto batch = MakeSources(temp.Path(), {"first-file", "second-file"});
    const auto second = temp / "set/f1.bin";
    const auto original = DefaultFileSystem()->GetStatus(second.string()).LastWriteTimeUtc;
    const auto originalSeconds = (original.UtcTicks() - DateTimeOffset::UnixEpochTicks) / DateTimeOffset::TicksPerSecond;
    // A tick is 100 ns, so the ticks left over after whole seconds are multiplied by 100: a
    // remainder of 5 ticks becomes 500 ns. Both parts are needed to restore the recorded time
    // exactly.
    const long originalNanos = static_cast<long>((original.UtcTicks() - DateTimeOffset::UnixEpochTicks) % DateTimeOffset::TicksPerSecond * 100);

    {
        SCOPED_TRACE("Appended");
        VirtualChunkReadSession reader(batch.Map);
        EXPECT_EQ(ReadAll(reader, 0, 10), "first-file");
        // The change comes after the reader was created and has already served the first file, so
        // the check has to happen when the second file is reached.
        WriteBytes(second, "second-file and more");
        EXPECT_EQ(ChangedReason([&] { ReadAll(reader, 10, 5); }), "set/f1.bin: file size changed after manifest creation.");
    }
    {
        SCOPED_TRACE("RewrittenSameLength");
        WriteBytes(second, "SECOND-FILE");
        // The new text is also 11 bytes long, so the time is the one recorded fact that differs.
        // Setting it 5 seconds ahead makes the difference independent of how finely the disk keeps
        // times.
        SetModified(second, originalSeconds + 5, originalNanos);
        VirtualChunkReadSession reader(batch.Map);
        EXPECT_EQ(ChangedReason([&] { ReadAll(reader, 10, 5); }),
                  "set/f1.bin: file last-write timestamp changed after manifest creation.");
    }
    {
        SCOPED_TRACE("TimeSetBack");
        // Length and time now both match the map again although the bytes are different.
        SetModified(second, originalSeconds, originalNanos);
        VirtualChunkReadSession reader(batch.Map);
        EXPECT_EQ(ReadAll(reader, 10, 11), "SECOND-FILE"); // not detectable, by design
    }
    {
        SCOPED_TRACE("VanishedBeforeOpen");
        fs::rename(second, temp / "moved");
        VirtualChunkReadSession reader(batch.Map);
        try {
            ReadAll(reader, 10, 5);
            FAIL();
        } catch (const SenderFileLockedException& e) {
            // A source that cannot be opened is reported with this type and text even when it is
            // missing. IsFileLockedException tells the cases apart by the underlying cause.
            EXPECT_STREQ(e.what(), "set/f1.bin: file is locked by another process.");
            EXPECT_FALSE(IsFileLockedException(e)); // its cause is "not found"
        }
        // The next section needs the file back under its mapped path.
        fs::rename(temp / "moved", second);
    }
    {
        SCOPED_TRACE("VanishedWhileOpen");
        VirtualChunkReadSession reader(batch.Map);
        EXPECT_EQ(ReadAll(reader, 10, 3), "SEC");
        // The first read has already opened the file, and an open descriptor stays readable after
        // a rename. Reading the bytes alone would not reveal the move.
        fs::rename(second, temp / "moved");
        EXPECT_EQ(ChangedReason([&] { ReadAll(reader, 13, 3); }), "set/f1.bin: file was deleted or moved after manifest creation.");
    }
}

TEST(ChunkSessionTests, LockedSourceIsReportedAsLocked) {
    TempFolder temp;
    auto batch = MakeSources(temp.Path(), {"aaaa", "bbbb"});
    // The lock is taken after the sources are made, because it needs an existing file.
    HeldLock lock(temp / "set/f1.bin");
    VirtualChunkReadSession reader(batch.Map);
    try {
        // The range covers both files, 0–4 and 4–8. The first one is free, yet the lock on the
        // second fails the whole call.
        ReadAll(reader, 0, 8);
        FAIL();
    } catch (const SenderFileLockedException& e) {
        EXPECT_EQ(e.RelativePath(), "set/f1.bin");
        EXPECT_TRUE(IsFileLockedException(std::current_exception()));
    }
}

TEST(ChunkSessionTests, WriteCreatesFoldersAndOverwritesInPlace) {
    TempFolder temp;
    // The ranges are a.jpg 0–10, the empty file at 10, b.txt 10–16 and c 16–20.
    const auto map = ReceiverMap({{"Photos/2024/a.jpg", 10}, {"Photos/empty", 0}, {"Photos/b.txt", 6}, {"Other/deep/c", 4}});
    VirtualChunkWriteSession writer(map, temp.Path().string() + "/");
    // The trailing slash given above is kept as one slash and not doubled.
    EXPECT_EQ(writer.Root(), temp.Path().string() + "/");
    EXPECT_TRUE(fs::is_directory(temp / "Photos/2024"));
    EXPECT_TRUE(fs::is_directory(temp / "Other/deep"));
    EXPECT_FALSE(fs::exists(temp / "Photos/2024/a.jpg")); // files appear with their first byte

    // These 16 bytes fill a.jpg with the first ten and b.txt with the other six, stepping over the
    // empty file between them.
    writer.WriteChunk(0, Bytes(std::string("0123456789ABCDEF")), {});
    // Offset 3 lies in a.jpg, so "345" becomes "xyz" while the bytes on both sides stay.
    writer.WriteChunk(3, Bytes(std::string("xyz")), {}); // reopens the completed file, keeps the bytes in front
    // Offset 20 equals the total. The writer ignores it, whereas the reader throws for an offset
    // at the end.
    writer.WriteChunk(20, Bytes(std::string("beyond the end")), {}); // does nothing
    writer.Dispose();
    EXPECT_EQ(ReadBytes(temp / "Photos/2024/a.jpg"), "012xyz6789");
    EXPECT_EQ(ReadBytes(temp / "Photos/b.txt"), "ABCDEF");
    EXPECT_FALSE(fs::exists(temp / "Photos/empty"));
    // No byte of 16–20 was written, so the folder exists but the file does not.
    EXPECT_FALSE(fs::exists(temp / "Other/deep/c"));
}

TEST(ChunkSessionTests, CompletedTargetIsClosedAndCutToItsLength) {
    TempFolder temp;
    WriteBytes(temp / "a.bin", "stale bytes of an earlier, longer run");
    const auto map = ReceiverMap({{"a.bin", 5}, {"b.bin", 5}});
    VirtualChunkWriteSession writer(map, temp.Path().string());
    // Seven bytes complete a.bin (0–5) and put two into b.bin (5–10).
    writer.WriteChunk(0, Bytes(std::string("AAAAABB")), {});
    EXPECT_EQ(writer.OpenTargetCount(), 1u); // a.bin closed at once, b.bin still open
    // The writer is still alive here, so the stale tail must have been cut when the file was
    // completed and not at disposal.
    EXPECT_EQ(ReadBytes(temp / "a.bin"), "AAAAA");
    // Offset 7 is position 2 in b.bin; these three bytes complete it, which leaves no target open.
    writer.WriteChunk(7, Bytes(std::string("BBB")), {});
    EXPECT_EQ(writer.OpenTargetCount(), 0u);
    EXPECT_EQ(ReadBytes(temp / "b.bin"), "BBBBB");
}

// Each refused path stands between two harmless ones. The constructor works through the map in
// order, so the folder before the refused path exists afterwards and the one behind it does not.
TEST(ChunkSessionTests, TargetsOutsideTheRootAreRefused) {
    TempFolder temp;
    fs::create_directories(temp / "stage");
    struct Case {
        const char* name;
        std::string path;
        // The full path after joining with the root and resolving the dots, as it must appear in
        // both the exception and the log. For "a/../../x" under "stage", one ".." cancels "a" and
        // the other leaves "stage", which gives "x" beside it.
        std::string resolved;
    };
    const std::vector<Case> cases = {
        {"Traversal", "a/../../x", (temp / "x").string()},
        {"TraversalWithBackslashes", "a\\..\\..\\y", (temp / "y").string()},
        {"Absolute", "/etc/passwd", "/etc/passwd"},
        {"TheRootItself", "a/..", (temp / "stage").string() + "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps a warning from an earlier case from satisfying the
        // check.
        ScopedLogCapture log;
        const auto map = ReceiverMap({{"first/a", 1}, {c.path, 1}, {"later/b", 1}});
        try {
            VirtualChunkWriteSession writer(map, (temp / "stage").string());
            FAIL();
        } catch (const SecurityException& e) {
            EXPECT_EQ(std::string(e.what()), "Access denied to path '" + c.resolved + "'.");
        }
        EXPECT_TRUE(log->Contains(Log::Level::Warning, "[Security] Directory traversal attempt blocked! Path: " + c.resolved));
        EXPECT_TRUE(fs::exists(temp / "stage/first"));
        EXPECT_FALSE(fs::exists(temp / "stage/later"));
    }
}

// The moment of refusal depends on where the link sits. A linked folder or root is met while the
// constructor prepares the folders, but a linked file is met when its first byte is written.
TEST(ChunkSessionTests, LinksInAReusedStagingFolderAreNotFollowed) {
    TempFolder temp;
    fs::create_directories(temp / "stage");
    fs::create_directories(temp / "outside");
    WriteBytes(temp / "outside/target.txt", "keep me");
    fs::create_directory_symlink(temp / "outside", temp / "stage/linked");
    fs::create_symlink(temp / "outside/target.txt", temp / "stage/file-link");
    {
        SCOPED_TRACE("FolderLink");
        const auto map = ReceiverMap({{"linked/new.txt", 3}});
        EXPECT_THROW(VirtualChunkWriteSession(map, (temp / "stage").string()), SecurityException);
        EXPECT_FALSE(fs::exists(temp / "outside/new.txt"));
    }
    {
        SCOPED_TRACE("FileLink");
        const auto map = ReceiverMap({{"file-link", 3}});
        // Construction succeeds here because target files are not opened until a chunk reaches
        // them.
        VirtualChunkWriteSession writer(map, (temp / "stage").string());
        EXPECT_THROW(writer.WriteChunk(0, Bytes(std::string("bad")), {}), SecurityException);
        // The linked file must be neither emptied nor overwritten, so its old contents are
        // compared as well.
        EXPECT_EQ(ReadBytes(temp / "outside/target.txt"), "keep me");
    }
    {
        SCOPED_TRACE("RootIsALink");
        fs::create_directory_symlink(temp / "outside", temp / "stage-link");
        const auto map = ReceiverMap({{"x", 1}});
        // A root that is itself a link fails as an I/O error, unlike links below the root.
        EXPECT_THROW(VirtualChunkWriteSession(map, (temp / "stage-link").string()), IoException);
    }
}

TEST(ChunkSessionTests, WriteFailuresPassOn) {
    TempFolder temp;
    const auto map = ReceiverMap({{"a.bin", 10}, {"b.bin", 10}});
    {
        SCOPED_TRACE("DiskFull");
        auto faulty = std::make_shared<FaultyFileSystem>();
        faulty->WriteError = ENOSPC;
        // The budget is used up by the ten bytes of a.bin, so the first write to b.bin is the one
        // that fails. The log line checked below names that file.
        faulty->WriteBudget = 10;
        ScopedLogCapture log;
        VirtualChunkWriteSession writer(map, temp.Path().string(), faulty);
        try {
            writer.WriteChunk(0, Bytes(std::string(20, 'x')), {});
            FAIL();
        } catch (const IoException& e) {
            EXPECT_EQ(e.Code(), std::errc::no_space_on_device);
            EXPECT_FALSE(IsFileLockedException(e));
        }
        EXPECT_TRUE(log->Contains(Log::Level::Error, "[ChunkWriter] Failed to write to " + temp.Path().string() + "/b.bin"));
    }
    {
        SCOPED_TRACE("TargetLocked");
        // HeldLock needs an existing file. The section above left b.bin behind, because its open
        // succeeded before the write failed, so the order of these sections matters.
        HeldLock lock(temp / "b.bin");
        VirtualChunkWriteSession writer(map, temp.Path().string());
        try {
            writer.WriteChunk(10, Bytes(std::string(10, 'y')), {});
            FAIL();
        } catch (const IoException& e) {
            EXPECT_TRUE(IsFileLockedException(e));
        }
    }
    {
        SCOPED_TRACE("Cancelled");
        CancellationSource source;
        // The token is cancelled before the call starts, so the write must notice it without any
        // help from timing.
        source.Cancel();
        VirtualChunkWriteSession writer(map, temp.Path().string());
        EXPECT_THROW(writer.WriteChunk(0, Bytes(std::string(5, 'z')), source.Token()), OperationCanceledException);
    }
}

TEST(ChunkSessionTests, AsyncCallsRunOnTheFilePool) {
    TempFolder temp;
    auto batch = MakeSources(temp / "src", {"hello ", "world"});
    fs::create_directories(temp / "stage");
    // The captures live in the lambda object, not in the coroutine. Keeping the lambda in a named
    // variable keeps them valid while RunAsync drives the work.
    auto work = [&]() -> asio::awaitable<std::size_t> {
        VirtualChunkReadSession reader(batch.Map);
        auto writer = co_await VirtualChunkWriteSession::CreateAsync(batch.Map, (temp / "stage").string(), {});
        std::string buffer(64, '\0');
        const auto n = co_await reader.ReadChunkAsync(0, Bytes(buffer), {});
        // The buffer has 64 bytes but just 11 were read, so the span is limited to n; otherwise
        // the padding would be handed to the writer too.
        co_await writer->WriteChunkAsync(0, std::as_bytes(std::span(buffer.data(), n)), {});
        co_return n;
    };
    EXPECT_EQ(RunAsync(work()), 11u);
    EXPECT_EQ(ReadBytes(temp / "stage/set/f0.bin"), "hello ");
    EXPECT_EQ(ReadBytes(temp / "stage/set/f1.bin"), "world");
}

// A batch of many small files moves under a low limit of open descriptors: each target is closed as soon
// as it is complete, and the reader holds one source at a time.
TEST(ChunkSessionTests, ManySmallFilesUnderALowDescriptorLimit) {
    TempFolder temp;
    std::vector<std::string> contents;
    // File i has i % 300 bytes, so every 300th file, beginning with f0, is empty.
    for (int i = 0; i < 5000; ++i) contents.push_back(std::string(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26)));
    auto batch = MakeSources(temp / "src", contents);
    fs::create_directories(temp / "stage");

    // The lowered limit applies to the child process alone, so the parent and the tests after this
    // one keep theirs.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit {256, 256};
        // Exit code 2 means the limit could not be set, 1 that a transfer call threw, and 0
        // success. Leaving through _exit keeps the child from returning into the test framework
        // and running its remaining tests a second time.
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        try {
            VirtualChunkReadSession reader(batch.Map);
            VirtualChunkWriteSession writer(batch.Map, (temp / "stage").string());
            // The sources add up to 737,500 bytes, less than this buffer of 1,048,576, so a single
            // chunk can span all 5000 files. Keeping a descriptor open for each file touched would
            // soon exceed the limit of 256.
            std::string buffer(1 << 20, '\0');
            for (std::int64_t at = 0; at < batch.Map->TotalVirtualBytes();) {
                const auto n = reader.ReadChunk(at, Bytes(buffer), {});
                writer.WriteChunk(at, std::as_bytes(std::span(buffer.data(), n)), {});
                // Advancing by the count actually read keeps the loop correct when a read returns
                // less than the buffer holds.
                at += static_cast<std::int64_t>(n);
            }
            writer.Dispose();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended normally, so death by a signal is ruled
    // out first.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The samples come from the start, middle and end of the batch and have 1, 299, 100 and 199
    // bytes, so none of them is an empty file that would not exist.
    for (int i : {1, 299, 2500, 4999}) EXPECT_EQ(ReadBytes(temp / "stage/set" / ("f" + std::to_string(i) + ".bin")), contents[static_cast<std::size_t>(i)]);
}
