// Batches that fail part-way between two peers over loopback QUIC (a source changed, locked or deleted, the
// receiver's disk full or a target locked, the file stream ending early) and how the end of a session is
// reported (the peer left, the peer vanished).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "QuicPeerTestSupport.h"
#include "Transfer/ControlFrame.h"
#include "Transfer/CoreJsonContext.h"
#include "Transfer/FileSystem.h"
#include "Transfer/VirtualBatchMap.h"
#include "Transfer/VirtualBatchScanner.h"
#include "support/ByteSizes.h"
#include "support/TempFolder.h"

namespace Merrowgate::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Transfer::QuicPeer;


struct FaultCase {
    const char* Name;
    // Runs once the receiver has its first bytes (the sender is then pacing before the second file).
    std::function<void(const fs::path& set, PeerFaultFileSystem& senderFs, PeerFaultFileSystem& receiverFs)> Act;
    FileTransferStatus SenderOutcome;
    FileTransferStatus ReceiverOutcome;
    bool SenderKeepsDetail; // the sender's failure detail names the source file
};

// Whatever fails, both sides end the batch with an outcome, return to Idle, finalise nothing, and the next
// batch goes through.
TEST(QuicPeerFaultTests, FailuresPartWayGiveBothSidesAnOutcome) {
    const std::vector<FaultCase> cases = {
        {"SourceChanged",
         [](const fs::path& set, PeerFaultFileSystem&, PeerFaultFileSystem&) {
             std::ofstream(set / "b.bin", std::ios::binary | std::ios::app) << "more";
         },
         FileTransferStatus::CancelledFilesChanged, FileTransferStatus::CancelledFilesChanged, true},
        {"SourceLocked",
         // The scan keeps the folder's order, so which file comes next is not known: every later open fails.
         [](const fs::path&, PeerFaultFileSystem& senderFs, PeerFaultFileSystem&) { senderFs.FailOpenRead("*", EAGAIN); },
         FileTransferStatus::CancelledSenderFileLocked, FileTransferStatus::CancelledSenderFileLocked, true},
        {"SourceDeleted", [](const fs::path& set, PeerFaultFileSystem&, PeerFaultFileSystem&) { fs::remove(set / "b.bin"); },
         FileTransferStatus::CancelledFilesChanged, FileTransferStatus::CancelledFilesChanged, true},
        {"ReceiverDiskFull",
         [](const fs::path&, PeerFaultFileSystem&, PeerFaultFileSystem& receiverFs) { receiverFs.FailWrites(ENOSPC); },
         FileTransferStatus::Cancelled, FileTransferStatus::Etc, false},
        {"ReceiverTargetLocked",
         [](const fs::path&, PeerFaultFileSystem&, PeerFaultFileSystem& receiverFs) { receiverFs.FailOpenWrite("*", EAGAIN); },
         FileTransferStatus::CancelledReceiverFileLocked, FileTransferStatus::CancelledReceiverFileLocked, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempFolder source, save;
        const fs::path set = source / "set";
        WriteFile(set / "a.bin", MiB, 1);
        WriteFile(set / "b.bin", 3 * MiB, 2);
        WriteFile(set / "c.bin", MiB, 3);
        WriteFile(source / "next.bin", 5000, 4);
        auto senderFs = std::make_shared<PeerFaultFileSystem>();
        auto receiverFs = std::make_shared<PeerFaultFileSystem>();
        PeerPairOptions options;
        options.Dialing.FileSystem = senderFs;
        options.Listening.FileSystem = receiverFs;
        PeerPair pair(options);
        auto& sender = *pair.Dialer;
        auto& receiver = *pair.Listener;
        PeerWatch senderWatch(pair.Dialer), receiverWatch(pair.Listener);
        receiverWatch.AutoDecide(AcceptInto(save.Path()));
        // The first chunk is all of a.bin; the pacing after it leaves time to break b.bin.
        sender.UploadLimit.Set(2 * MiB);
        Offer(pair, sender, {set.string()});
        ASSERT_TRUE(receiverWatch.WaitFor([&] { return HasProgress(receiverWatch); }));
        c.Act(set, *senderFs, *receiverFs);

        EXPECT_EQ(pair.Outcome(sender), c.SenderOutcome);
        EXPECT_EQ(pair.Outcome(receiver), c.ReceiverOutcome);
        EXPECT_TRUE(senderWatch.WaitForState(PeerState::Idle));
        EXPECT_TRUE(receiverWatch.WaitForState(PeerState::Idle));
        EXPECT_FALSE(sender.IsSending());
        EXPECT_FALSE(fs::exists(save / "set"));
        EXPECT_TRUE(receiverWatch.ReceivedPaths().empty());
        EXPECT_TRUE(senderWatch.Disconnects().empty());
        EXPECT_TRUE(receiverWatch.Disconnects().empty());
        if (c.SenderKeepsDetail) {
            // Shown to the user with the outcome: which file, and what happened to it.
            const auto detail = sender.TransferFailureDetail();
            ASSERT_TRUE(detail.has_value());
            EXPECT_EQ(detail->rfind("set/", 0), 0u) << *detail;
            EXPECT_NE(detail->find(".bin: file "), std::string::npos) << *detail;
        }

        senderFs->Heal();
        receiverFs->Heal();
        sender.UploadLimit.Set(std::nullopt);
        Offer(pair, sender, {(source / "next.bin").string()});
        EXPECT_EQ(pair.Outcome(sender), FileTransferStatus::Completed);
        EXPECT_EQ(pair.Outcome(receiver), FileTransferStatus::Completed);
        EXPECT_EQ(Sha256File((save / "next.bin").string()), Sha256File((source / "next.bin").string()));
    }
}

// Writes `size` bytes of other contents at the offset of an existing file, in place.
void OverwriteInPlace(const fs::path& path, std::int64_t offset, std::int64_t size) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offset);
    const std::vector<char> other(static_cast<std::size_t>(size), 'Z');
    file.write(other.data(), static_cast<std::streamsize>(other.size()));
}

// Puts the file's access and last-write times back to those of `times`, as copy and backup tools do.
void PutTimesBack(const fs::path& path, const struct stat& times) {
    const struct timespec both[2] = {times.st_atim, times.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
}

struct InPlaceChange {
    const char* Name;
    bool AtTheLastRead; // else at the first read after the start of the file
    std::function<void(const fs::path& file)> Change;
};

// A source changed while it is being sent, also where size and last-write time are put back as they were:
// neither side reports the batch complete, and nothing is delivered.
TEST(QuicPeerFaultTests, ASourceChangedInPlaceDuringTheSendIsNeverCompleted) {
    constexpr std::int64_t Size = 3 * MiB;
    auto rewrite = [](std::int64_t offset, std::int64_t size) {
        return [offset, size](const fs::path& file) {
            struct stat before {};
            ASSERT_EQ(::stat(file.c_str(), &before), 0);
            OverwriteInPlace(file, offset, size);
            PutTimesBack(file, before);
        };
    };
    const std::vector<InPlaceChange> cases = {
        {"SameSizeBehindTimePutBack", false, rewrite(0, 64 * 1024)},
        {"SameSizeAheadTimePutBack", false, rewrite(Size - 64 * 1024, 64 * 1024)},
        {"SameSizeBothTimePutBack", false, rewrite(0, Size)},
        {"AheadDuringTheLastReadTimePutBack", true, rewrite(Size - 64 * 1024, 64 * 1024)},
        {"Truncated", false, [](const fs::path& file) { fs::resize_file(file, Size / 2); }},
        {"Appended", false, [](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::app) << "more"; }},
        {"ReplacedByRenameTimePutBack", false,
         [](const fs::path& file) {
             struct stat before {};
             ASSERT_EQ(::stat(file.c_str(), &before), 0);
             const auto replacement = file.parent_path() / "replacement.tmp";
             WriteFile(replacement, Size, 99);
             PutTimesBack(replacement, before);
             fs::rename(replacement, file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempFolder source, save;
        const auto file = source / "b.bin";
        WriteFile(file, Size, 2);
        auto senderFs = std::make_shared<PeerFaultFileSystem>();
        std::atomic<bool> changed{false};
        senderFs->BeforeRead([&](const std::string& name, std::int64_t offset, std::size_t size) {
            const bool now = name == "b.bin" && (c.AtTheLastRead ? offset + static_cast<std::int64_t>(size) >= Size : offset > 0);
            if (!now) return false;
            c.Change(file);
            changed = true;
            return true;
        });
        PeerPairOptions options;
        options.Dialing.FileSystem = senderFs;
        PeerPair pair(options);
        PeerWatch senderWatch(pair.Dialer), receiverWatch(pair.Listener);
        receiverWatch.AutoDecide(AcceptInto(save.Path()));
        Offer(pair, *pair.Dialer, {file.string()});

        EXPECT_EQ(pair.Outcome(*pair.Dialer), FileTransferStatus::CancelledFilesChanged);
        EXPECT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::CancelledFilesChanged);
        EXPECT_TRUE(changed.load());
        EXPECT_TRUE(receiverWatch.ReceivedPaths().empty());
        EXPECT_FALSE(fs::exists(save / "b.bin"));
    }
}

// The check of the sources when the receiver accepts covers every file (here several threads share a large
// batch) and names the first changed file in the batch's order.
TEST(QuicPeerFaultTests, TheSourceCheckNamesTheFirstChangedFile) {
    TempFolder source, save;
    char name[32];
    for (int i = 0; i < 2000; ++i) {
        std::snprintf(name, sizeof name, "f%04d.bin", i);
        WriteFile(source / "many" / name, 100, static_cast<std::uint32_t>(i));
    }
    PeerPair pair;
    PeerWatch sender(pair.Dialer), receiver(pair.Listener);
    Offer(pair, *pair.Dialer, {(source / "many").string()});
    ASSERT_TRUE(receiver.WaitFor([&] { return !receiver.OfferedBatches().empty(); }));
    for (const char* changed : {"f1500.bin", "f0700.bin", "f1999.bin"})
        std::ofstream(source / "many" / changed, std::ios::binary | std::ios::app) << "x";
    pair.Listener->OfferDecision()->TryComplete(AcceptInto(save.Path()));

    EXPECT_EQ(pair.Outcome(*pair.Dialer), FileTransferStatus::CancelledFilesChanged);
    EXPECT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::CancelledFilesChanged);
    EXPECT_EQ(pair.Dialer->TransferFailureDetail(),
              std::optional<std::string>("many/f0700.bin: file size changed after manifest creation."));
    EXPECT_TRUE(sender.AcceptedBatches().empty());
    EXPECT_TRUE(receiver.WaitForState(PeerState::Idle));
}

// A sender that ends its file stream before the batch's last byte: nothing is finalised or reported
// Completed; the receiver treats it as a lost connection and keeps the staged bytes for a resume.
TEST(QuicPeerFaultTests, AFileStreamEndingEarlyIsNotCompleted) {
    TempFolder source, save;
    WriteFile(source / "doc.bin", 100'000, 3);
    PeerPairOptions options;
    options.RawDialer = true;
    PeerPair pair(options);
    PeerWatch receiver(pair.Listener);
    receiver.AutoDecide(AcceptInto(save.Path()));

    auto items = Transfer::VirtualBatchScanner::ScanSelection({(source / "doc.bin").string()}, {},
                                                              *Transfer::DefaultFileSystem());
    const auto id = Transfer::VirtualBatchScanner::GenerateBatchId(items);
    const auto map = Transfer::VirtualMapper::CreateMap(id, items);
    const std::string manifest = Transfer::CoreJsonContext::Write(map.GetNetworkManifest());
    pair.Run(Transfer::WriteFrameAsync(*pair.Raw.Control, "BATCH_OFFER:" + manifest, {}));
    ASSERT_EQ(pair.Run(Transfer::ReadFrameAsync(*pair.Raw.Control, {})), std::optional<std::string>("READY"));

    std::vector<char> bytes(40'000);
    std::ifstream(source / "doc.bin", std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto connection = pair.Raw.Connection;
    auto sendPart = [connection, &bytes]() -> asio::awaitable<int> {
        auto stream = co_await connection->OpenStreamAsync({});
        const std::byte type{2};
        co_await stream->WriteAsync(std::span<const std::byte>(&type, 1), {});
        co_await stream->WriteAsync(std::as_bytes(std::span<const char>(bytes)), {});
        co_await stream->FinishAsync({});
        co_return 0;
    };
    pair.Run(sendPart());

    EXPECT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::Cancelled);
    ASSERT_TRUE(receiver.WaitFor([&] { return !receiver.Disconnects().empty(); }));
    EXPECT_EQ(receiver.Disconnects().front(), "Connection lost during transfer.");
    EXPECT_TRUE(receiver.ReceivedPaths().empty());
    EXPECT_FALSE(fs::exists(save / "doc.bin"));
    EXPECT_EQ(QuicPeer::CalculateStagedBytes(map, save.Path().string(), *Transfer::DefaultFileSystem()), 40'000);
}

// A receive into a full disk (a small tmpfs as the save folder): the receiver ends the batch with the reason
// as its failure detail (the window shows it as "Transfer Failed"), the staged bytes stay, and once the disk
// has room a resume from them completes with identical bytes.
TEST(QuicPeerFaultTests, AFullDiskEndsWithItsReasonAndResumesOnceThereIsRoom) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempFolder source, save;
    WriteFile(source / "big.bin", 12 * MiB, 6);
    if (::mount("tmpfs", save.Path().c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    struct Unmount {
        std::string Path;
        ~Unmount() { ::umount2(Path.c_str(), MNT_DETACH); }
    } unmount{save.Path().string()};

    PeerPair pair;
    PeerWatch senderWatch(pair.Dialer), receiverWatch(pair.Listener);
    receiverWatch.AutoDecide(AcceptInto(save.Path()));
    Offer(pair, *pair.Dialer, {(source / "big.bin").string()});
    EXPECT_EQ(pair.Outcome(*pair.Dialer), FileTransferStatus::Cancelled);
    EXPECT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::Etc);
    const auto detail = pair.Listener->TransferFailureDetail();
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(detail->rfind("There is not enough space on the disk", 0), 0u) << *detail;
    EXPECT_TRUE(senderWatch.WaitForState(PeerState::Idle));
    EXPECT_TRUE(receiverWatch.WaitForState(PeerState::Idle));

    auto items = Transfer::VirtualBatchScanner::ScanSelection({(source / "big.bin").string()}, {});
    const auto map = Transfer::VirtualMapper::CreateMap(Transfer::VirtualBatchScanner::GenerateBatchId(items), items);
    const std::int64_t staged = QuicPeer::CalculateStagedBytes(map, save.Path().string(), *Transfer::DefaultFileSystem());
    EXPECT_GT(staged, 0);
    EXPECT_LT(staged, 12 * MiB);

    ASSERT_EQ(::mount("tmpfs", save.Path().c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
    receiverWatch.AutoDecide(AcceptInto(save.Path(), staged));
    Offer(pair, *pair.Dialer, {(source / "big.bin").string()});
    EXPECT_EQ(pair.Outcome(*pair.Dialer), FileTransferStatus::Completed);
    EXPECT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::Completed);
    EXPECT_EQ(Sha256File((save / "big.bin").string()), Sha256File((source / "big.bin").string()));
    StopAndRelease(pair);
}

// A stream of the peer that never sends its type byte, opened ahead of the file stream, holds nothing up:
// the file stream behind it is taken in and the batch completes.
TEST(QuicPeerFaultTests, ASilentStreamAheadOfTheFileStreamDoesNotStallTheBatch) {
    TempFolder source, save;
    WriteFile(source / "doc.bin", 100'000, 3);
    PeerPairOptions options;
    options.RawDialer = true;
    options.Listening.StreamTypeDeadline = 300ms;
    PeerPair pair(options);
    PeerWatch receiver(pair.Listener);
    receiver.AutoDecide(AcceptInto(save.Path()));

    auto items = Transfer::VirtualBatchScanner::ScanSelection({(source / "doc.bin").string()}, {},
                                                              *Transfer::DefaultFileSystem());
    const auto map = Transfer::VirtualMapper::CreateMap(Transfer::VirtualBatchScanner::GenerateBatchId(items), items);
    pair.Run(Transfer::WriteFrameAsync(*pair.Raw.Control, "BATCH_OFFER:" + Transfer::CoreJsonContext::Write(map.GetNetworkManifest()), {}));
    ASSERT_EQ(pair.Run(Transfer::ReadFrameAsync(*pair.Raw.Control, {})), std::optional<std::string>("READY"));

    std::vector<char> bytes(100'000);
    std::ifstream(source / "doc.bin", std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto connection = pair.Raw.Connection;
    std::shared_ptr<Quic::QuicStream> silent;
    auto send = [connection, &bytes, &silent]() -> asio::awaitable<int> {
        silent = co_await connection->OpenStreamAsync({});
        co_await silent->WriteAsync({}, {});
        auto stream = co_await connection->OpenStreamAsync({});
        const std::byte type{2};
        co_await stream->WriteAsync(std::span<const std::byte>(&type, 1), {});
        co_await stream->WriteAsync(std::as_bytes(std::span<const char>(bytes)), {});
        co_await stream->FinishAsync({});
        co_return 0;
    };
    pair.Run(send());

    EXPECT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::Completed);
    EXPECT_EQ(Sha256File((save / "doc.bin").string()), Sha256File((source / "doc.bin").string()));
}

// The peer that leaves closes with the room-exit codes: the other side says it left. A peer that vanishes
// (its packets stop) is noticed at the idle time-out: the other side says the connection was lost. The side
// that leaves reports nothing.
TEST(QuicPeerFaultTests, APeerLeavingAndAPeerVanishingAreToldApart) {
    struct Case {
        const char* Name;
        bool Vanish;
        bool WhileTransferring;
        const char* Text;
    };
    const std::vector<Case> cases = {
        {"LeavesWhileIdle", false, false, "Your peer has left the session."},
        {"LeavesWhileTransferring", false, true, "Your peer has left the session."},
        {"Vanishes", true, false, "You got disconnected from your peer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempFolder source, save;
        WriteFile(source / "big.bin", 6 * MiB, 5);
        PeerPairOptions options;
        options.ThroughForwarder = c.Vanish;
        options.IdleTimeout = c.Vanish ? 1500ms : 60'000ms;
        options.KeepAlive = c.Vanish ? 250ms : 2'000ms;
        PeerPair pair(options);
        PeerWatch dialer(pair.Dialer), listener(pair.Listener);
        listener.AutoDecide(AcceptInto(save.Path()));
        if (c.WhileTransferring) {
            pair.Dialer->UploadLimit.Set(2 * MiB);
            Offer(pair, *pair.Dialer, {(source / "big.bin").string()});
            ASSERT_TRUE(listener.WaitFor([&] { return HasProgress(listener); }));
        }
        if (c.Vanish) {
            pair.Forwarder->Cut();
        } else {
            pair.Run(pair.Dialer->LeaveRoomAsync());
        }

        ASSERT_TRUE(listener.WaitFor([&] { return !listener.Disconnects().empty(); }, 10s));
        EXPECT_EQ(listener.Disconnects(), std::vector<std::string>{c.Text}); // reported once
        EXPECT_TRUE(listener.WaitForState(PeerState::Disconnected));
        if (c.WhileTransferring) {
            EXPECT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::Cancelled);
        }
        if (c.Vanish) {
            ASSERT_TRUE(dialer.WaitFor([&] { return !dialer.Disconnects().empty(); }, 10s));
            EXPECT_EQ(dialer.Disconnects(), std::vector<std::string>{c.Text});
        } else {
            // The leaving side's probe finds its own closed connection and stops the session silently.
            ASSERT_TRUE(dialer.WaitFor([&] { return pair.Dialer->StopCount() > 0; }, 10s));
            EXPECT_TRUE(dialer.Disconnects().empty());
            EXPECT_EQ(pair.Dialer->State(), PeerState::Disconnected);
        }
    }
}

} // namespace
} // namespace Merrowgate::Testing
