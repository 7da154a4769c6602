// A receiver whose staging folder was prepared by someone else before the batch arrives (a planted hard
// link, stale files, a link instead of the folder, a FIFO at a target), over loopback QUIC. Each case ends in
// a clear outcome on both sides, nothing outside the save folder changes, and the session stays up for the
// next batch.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QuicPeerTestSupport.h"
#include "Transfer/ControlCommand.h"
#include "Transfer/ControlFrame.h"
#include "Transfer/QuicPeer.h"
#include "ZeroBomb.h"
#include "support/TempFolder.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Testing {
namespace {

namespace fs = std::filesystem;
using Transfer::QuicPeer;
using namespace std::chrono_literals;

// Every entry below the folder (links not followed) with its kind, size and contents' digest.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto relative = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            entries[relative] = "link:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            entries[relative] = "file:" + std::to_string(entry.file_size()) + ":" + Sha256File(entry.path().string());
        } else {
            entries[relative] = entry.is_directory() ? "folder" : "other";
        }
    }
    return entries;
}

// The save folder's entries other than staging folders.
std::vector<std::string> Delivered(const fs::path& save) {
    std::vector<std::string> names;
    for (const auto& entry : SavedEntries(save)) {
        const auto name = entry.filename().string();
        if (!name.starts_with(".tk_part_")) names.push_back(name);
    }
    return names;
}

struct HostileCase {
    const char* Name;
    // Prepares the staging folder (which may not exist yet) with the help of a folder outside the save folder.
    std::function<void(const fs::path& staging, const fs::path& outside)> Plant;
    bool Completes;                 // the batch is delivered; otherwise it is refused on the receiver
    std::string ReceiverLogText;    // what the receiver's log says about it (empty: nothing asked)
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.Name; }

class QuicPeerHostileSenderTests : public testing::TestWithParam<HostileCase> {};

const HostileCase Cases[] = {
    {"PlantedHardLink",
     [](const fs::path& staging, const fs::path& outside) {
         fs::create_directories(staging);
         ASSERT_EQ(::link((outside / "victim.txt").c_str(), (staging / "a.txt").c_str()), 0);
     },
     false, "has other hard links"},
    {"StaleStagingContent",
     [](const fs::path& staging, const fs::path& outside) {
         fs::create_directories(staging / "old");
         std::ofstream(staging / "stale.sh") << "#!/bin/sh\necho stale\n";
         std::ofstream(staging / "old/more.txt") << "left over";
         fs::create_symlink(outside / "victim.txt", staging / "victim-link");
     },
     true, "is not part of the batch"},
    {"SymbolicLinkStagingFolder",
     [](const fs::path& staging, const fs::path& outside) {
         fs::create_directories(outside / "elsewhere");
         fs::create_directory_symlink(outside / "elsewhere", staging);
     },
     false, "leads through a symbolic link"},
    {"FifoTarget",
     [](const fs::path& staging, const fs::path&) {
         fs::create_directories(staging);
         ASSERT_EQ(::mkfifo((staging / "a.txt").c_str(), 0600), 0);
     },
     false, "is not a regular file"},
};

TEST_P(QuicPeerHostileSenderTests, APreparedStagingFolderChangesNothingOutsideAndEndsClearly) {
    const auto& c = GetParam();
    ScopedLogCapture log;
    TempFolder source, save, outside;
    WriteFile(source / "a.txt", 70'000, 7);
    WriteFile(source / "next.bin", 5000, 8);
    WriteFile(outside / "victim.txt", 1234, 9);

    PeerPair pair;
    auto& sender = *pair.Dialer;
    auto& receiver = *pair.Listener;
    PeerWatch senderWatch(pair.Dialer), receiverWatch(pair.Listener);
    Offer(pair, sender, {(source / "a.txt").string()});
    ASSERT_TRUE(receiverWatch.WaitFor([&] { return !receiverWatch.OfferedBatches().empty(); }));
    const auto staging = save / QuicPeer::StagingFolderName(receiverWatch.OfferedBatches().front());
    c.Plant(staging, outside.Path());
    const auto before = Snapshot(outside.Path());
    receiver.OfferDecision()->TryComplete(AcceptInto(save.Path()));

    if (c.Completes) {
        EXPECT_EQ(pair.Outcome(sender), FileTransferStatus::Completed);
        EXPECT_EQ(pair.Outcome(receiver), FileTransferStatus::Completed);
        // Exactly the offered file, nothing that was left in the staging folder.
        ASSERT_EQ(Delivered(save.Path()), std::vector<std::string>{"a.txt"});
        EXPECT_EQ(Sha256File((save / "a.txt").string()), Sha256File((source / "a.txt").string()));
    } else {
        EXPECT_EQ(pair.Outcome(sender), FileTransferStatus::Cancelled);
        EXPECT_EQ(pair.Outcome(receiver), FileTransferStatus::Etc);
        EXPECT_TRUE(Delivered(save.Path()).empty());
        EXPECT_TRUE(receiverWatch.ReceivedPaths().empty());
    }
    if (!c.ReceiverLogText.empty()) {
        EXPECT_TRUE(log->Contains(Log::Level::Error, c.ReceiverLogText) ||
                    log->Contains(Log::Level::Warning, c.ReceiverLogText) ||
                    [&] {
                        for (const auto& e : log->Events())
                            if (e.Exception.find(c.ReceiverLogText) != std::string::npos) return true;
                        return false;
                    }())
            << c.ReceiverLogText;
    }
    EXPECT_EQ(Snapshot(outside.Path()), before);
    const auto settled = c.Completes ? PeerState::Completed : PeerState::Idle;
    EXPECT_TRUE(senderWatch.WaitForState(settled));
    EXPECT_TRUE(receiverWatch.WaitForState(settled));
    EXPECT_TRUE(senderWatch.Disconnects().empty());
    EXPECT_TRUE(receiverWatch.Disconnects().empty());

    // The session stays up: the next batch goes through.
    receiverWatch.AutoDecide(AcceptInto(save.Path()));
    Offer(pair, sender, {(source / "next.bin").string()});
    EXPECT_EQ(pair.Outcome(sender), FileTransferStatus::Completed);
    EXPECT_EQ(pair.Outcome(receiver), FileTransferStatus::Completed);
    EXPECT_EQ(Sha256File((save / "next.bin").string()), Sha256File((source / "next.bin").string()));
    EXPECT_EQ(Snapshot(outside.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, QuicPeerHostileSenderTests, testing::ValuesIn(Cases), [](const auto& info) { return std::string(info.param.Name); });

// Frames that a sender builds by hand to get past the receiver's limits: one longer than the frame limit,
// one within it that inflates past the message limit.
struct OversizedOffer {
    const char* Name;
    std::function<std::vector<std::byte>()> Frame;
    std::string ReceiverWarning; // a part of the receiver's Warning line
};

void PrintTo(const OversizedOffer& c, std::ostream* os) { *os << c.Name; }

std::vector<std::byte> WithLengthField(std::vector<std::byte> payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    const std::byte header[] = {std::byte(length >> 24), std::byte(length >> 16), std::byte(length >> 8), std::byte(length)};
    payload.insert(payload.begin(), std::begin(header), std::end(header));
    return payload;
}

const OversizedOffer OversizedOffers[] = {
    {"OverTheFrameLimit",
     [] { return WithLengthField(std::vector<std::byte>(Transfer::MaxControlFrameBytes + 1, std::byte{0x5a})); },
     "[Control] Dropped a control frame of " + std::to_string(Transfer::MaxControlFrameBytes + 1) + " bytes, over the limit"},
    {"InflatingPastTheMessageLimit", [] { return WithLengthField(ZeroBomb(Transfer::MaxControlMessageBytes + 1)); },
     "bytes that decompresses past the limit of " + std::to_string(Transfer::MaxControlMessageBytes) + " bytes."},
};

class QuicPeerOversizedOfferTests : public testing::TestWithParam<OversizedOffer> {};

// A sender that offers a batch over the limits anyway (the program itself refuses such a batch before
// offering it): the receiver drops the frame without holding it, answers as for a malformed manifest, and
// the session goes on with the next offer.
TEST_P(QuicPeerOversizedOfferTests, AnOversizedOfferIsDroppedAndAnsweredAsMalformed) {
    const auto& c = GetParam();
    ScopedLogCapture log;
    PeerPairOptions options;
    options.RawDialer = true;
    PeerPair pair(options);
    PeerWatch receiverWatch(pair.Listener);
    receiverWatch.AutoDecide(std::nullopt);

    const auto frame = c.Frame();
    pair.Run(pair.Raw.Control->WriteAsync(frame, {}), 60s);
    EXPECT_EQ(pair.Run(Transfer::ReadFrameAsync(*pair.Raw.Control, {})),
              std::optional<std::string>(Transfer::ControlMessage::Rejected(Transfer::RejectReason::MalformedManifest)));
    EXPECT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::RejectedMalformed);
    EXPECT_TRUE(log->Contains(Log::Level::Warning, c.ReceiverWarning)) << c.ReceiverWarning;
    EXPECT_TRUE(receiverWatch.Disconnects().empty());

    // The session is still up: a proper offer is taken.
    const std::string manifest = R"({"BatchId":")" + std::string(64, 'c') +
                                 R"(","TotalVirtualBytes":1,"Files":[{"RelativePath":"a.txt","Length":1,"VirtualStartByte":0,"VirtualEndByte":1}]})";
    pair.Run(Transfer::WriteFrameAsync(*pair.Raw.Control, Transfer::ControlMessage::BatchOffer(manifest), {}));
    ASSERT_TRUE(receiverWatch.WaitFor([&] { return !receiverWatch.OfferedBatches().empty(); }));
    EXPECT_EQ(receiverWatch.OfferedBatches().front(), std::string(64, 'c'));
    EXPECT_EQ(pair.Listener->State(), PeerState::Negotiating);
}

INSTANTIATE_TEST_SUITE_P(Rows, QuicPeerOversizedOfferTests, testing::ValuesIn(OversizedOffers),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
} // namespace Merrowgate::Testing
