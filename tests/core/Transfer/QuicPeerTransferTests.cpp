// Complete batches between two peers over real loopback QUIC: what ends up on disk, the outcomes and the
// final states of both sides.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "QuicPeerTestSupport.h"
#include "support/TempFolder.h"

namespace Merrowgate::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Transfer::QuicPeer;

// Sends real batches through a PeerPair and compares the save folder with the source folder. One
// test walks the table of cases: Make writes the files and returns the paths to offer, both peers
// run the batch to its outcome, and Check then gets both folders and the final path the receiver
// reported. The other two tests keep one pair alive over several offers, to cover taken file names
// and stream reuse. The receiver's AutoDecide is set before Offer, so that an offer finds its
// decision in place.
struct CompleteCase {
    const char* Name;
    // True sends from the dialer to the listener, false the other way; the test picks both peers
    // and their watches from it.
    bool DialerSends;
    // Creates the selection below the source folder and returns the selected paths.
    std::function<std::vector<std::string>(const fs::path&)> Make;
    // Checks the save folder against the source folder.
    std::function<void(const fs::path& source, const fs::path& save, const std::string& finalPath)> Check;
};

std::vector<CompleteCase> CompleteCases() {
    return {
        {"OneFile", true,
         [](const fs::path& src) {
             // 3 MiB is 48 of WriteFile's 64 KiB blocks, so the 17 extra bytes end the file in a
             // short, uneven piece.
             WriteFile(src / "movie.bin", 3 * 1024 * 1024 + 17, 7);
             return std::vector<std::string>{(src / "movie.bin").string()};
         },
         [](const fs::path& src, const fs::path& save, const std::string& finalPath) {
             EXPECT_EQ(fs::path(finalPath), save / "movie.bin");
             EXPECT_EQ(Sha256File((save / "movie.bin").string()), Sha256File((src / "movie.bin").string()));
             // SavedEntries counts whatever lies directly in the save folder, so a leftover
             // staging folder would make this 2.
             EXPECT_EQ(SavedEntries(save).size(), 1u); // the staging folder is gone
         }},
        {"OneFileListenerSends", false,
         [](const fs::path& src) {
             WriteFile(src / "a.txt", 1000, 3);
             return std::vector<std::string>{(src / "a.txt").string()};
         },
         [](const fs::path& src, const fs::path& save, const std::string&) {
             EXPECT_EQ(Sha256File((save / "a.txt").string()), Sha256File((src / "a.txt").string()));
         }},
        {"NestedFoldersWithEmptyFiles", true,
         [](const fs::path& src) {
             WriteFile(src / "Photos/2024/a.jpg", 200'000, 1);
             // An empty file adds no bytes to the batch, so the receiver has to create it without
             // any data arriving for it.
             WriteFile(src / "Photos/2024/empty.txt", 0);
             WriteFile(src / "Photos/deep/er/still/b.bin", 1'500'000, 2);
             WriteFile(src / "Photos/c.bin", 1, 3);
             WriteFile(src / "Photos/zero/nothing.dat", 0);
             fs::create_directories(src / "Photos/emptyfolder");
             return std::vector<std::string>{(src / "Photos").string()};
         },
         [](const fs::path& src, const fs::path& save, const std::string& finalPath) {
             EXPECT_EQ(fs::path(finalPath), save / "Photos");
             // Compares regular files only, in both directions by count; folders without files
             // need the separate check below.
             ExpectSameTree(src / "Photos", save / "Photos");
             EXPECT_TRUE(fs::is_regular_file(save / "Photos/2024/empty.txt"));
             EXPECT_TRUE(fs::is_regular_file(save / "Photos/zero/nothing.dat"));
             // An empty folder holds no file, so it is not part of the batch.
             EXPECT_FALSE(fs::exists(save / "Photos/emptyfolder"));
         }},
        {"ZeroByteBatch", true,
         [](const fs::path& src) {
             WriteFile(src / "one.txt", 0);
             WriteFile(src / "two.txt", 0);
             return std::vector<std::string>{(src / "one.txt").string(), (src / "two.txt").string()};
         },
         [](const fs::path&, const fs::path& save, const std::string& finalPath) {
             // Two selected files share no parent name to save under, so the final path is a new
             // folder that holds both. Only the start of its name is fixed: rfind from position 0
             // returns 0 just for a match at the very beginning.
             const fs::path folder(finalPath);
             EXPECT_EQ(folder.parent_path(), save);
             EXPECT_EQ(folder.filename().string().rfind("Tallowick_transfer_", 0), 0u) << folder;
             EXPECT_TRUE(fs::is_regular_file(folder / "one.txt"));
             EXPECT_TRUE(fs::is_regular_file(folder / "two.txt"));
             EXPECT_EQ(SavedEntries(save).size(), 1u);
         }},
        {"FiveThousandSmallFiles", true,
         [](const fs::path& src) {
             // Spreads the files over 50 folders of 100 each, with sizes from 100 to 999 bytes.
             // Files 0 and 900 both land in d0 with 100 bytes; their different seeds let the hash
             // comparison notice a swap.
             for (int i = 0; i < 5000; ++i)
                 WriteFile(src / "many" / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".bin"), 100 + i % 900,
                           static_cast<std::uint32_t>(i));
             return std::vector<std::string>{(src / "many").string()};
         },
         [](const fs::path& src, const fs::path& save, const std::string&) { ExpectSameTree(src / "many", save / "many"); }},
    };
}

TEST(QuicPeerTransferTests, CompletesBatchesOnBothSides) {
    for (const auto& c : CompleteCases()) {
        SCOPED_TRACE(c.Name);
        // New folders and a new pair for each case, so no file or session state carries over. The
        // folders are declared first and therefore outlive the pair that works in them.
        TempFolder source, save;
        PeerPair pair;
        auto& sender = c.DialerSends ? *pair.Dialer : *pair.Listener;
        auto& receiver = c.DialerSends ? *pair.Listener : *pair.Dialer;
        PeerWatch senderWatch(c.DialerSends ? pair.Dialer : pair.Listener);
        PeerWatch receiverWatch(c.DialerSends ? pair.Listener : pair.Dialer);
        receiverWatch.AutoDecide(AcceptInto(save.Path()));

        // Make runs while the arguments are evaluated, so the files exist before sending starts.
        Offer(pair, sender, c.Make(source.Path()));

        EXPECT_EQ(pair.Outcome(sender, 60s), FileTransferStatus::Completed);
        EXPECT_EQ(pair.Outcome(receiver, 60s), FileTransferStatus::Completed);
        ASSERT_TRUE(senderWatch.WaitForState(PeerState::Completed));
        ASSERT_TRUE(receiverWatch.WaitForState(PeerState::Completed));
        // A batch reports one final path however many files it holds, 5000 included. The assertion
        // also guards the front() call below.
        ASSERT_EQ(receiverWatch.ReceivedPaths().size(), 1u);
        EXPECT_EQ(senderWatch.AcceptedBatches().size(), 1u);
        EXPECT_FALSE(sender.IsSending());
        c.Check(source.Path(), save.Path(), receiverWatch.ReceivedPaths().front());
        const auto progress = receiverWatch.Progress();
        ASSERT_FALSE(progress.empty());
        // This holds for the zero-byte batch too: it still has to report a final progress, with 0
        // of 0 bytes done.
        EXPECT_TRUE(progress.back().IsFinal());
        EXPECT_EQ(progress.back().BytesDone(), progress.back().BytesTotal());
    }
}

TEST(QuicPeerTransferTests, FinalNamesNeverReplaceExistingFiles) {
    TempFolder source, save;
    WriteFile(source / "report.pdf", 5000, 9);
    // With the plain name and "(1)" both taken, the first round must land on "(2)" and the second,
    // finding that one taken as well, on "(3)".
    WriteFile(save / "report.pdf", 10, 1);
    WriteFile(save / "report (1).pdf", 10, 2);
    const auto before = Sha256File((save / "report.pdf").string());
    PeerPair pair;
    PeerWatch receiverWatch(pair.Listener);
    receiverWatch.AutoDecide(AcceptInto(save.Path()));

    for (int round = 0; round < 2; ++round) {
        Offer(pair, *pair.Dialer, {(source / "report.pdf").string()});
        // Both sides must finish before the next round offers the same file again, or the order of
        // the received paths would not be certain.
        ASSERT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::Completed);
        ASSERT_EQ(pair.Outcome(*pair.Dialer), FileTransferStatus::Completed);
    }
    const auto received = receiverWatch.ReceivedPaths();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(fs::path(received[0]), save / "report (2).pdf");
    EXPECT_EQ(fs::path(received[1]), save / "report (3).pdf");
    EXPECT_EQ(Sha256File((save / "report.pdf").string()), before);
}

// Every batch travels on a new stream, and the listening side grants the dialing side only a few streams at
// a time: streams of finished batches must give their credit back, or a later batch never gets a stream.
TEST(QuicPeerTransferTests, ManyBatchesInOneSession) {
    TempFolder source, save;
    PeerPair pair;
    PeerWatch receiverWatch(pair.Listener);
    receiverWatch.AutoDecide(AcceptInto(save.Path()));
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        // A distinct name per batch keeps the saved file under its own name, without a number
        // added, so the hash check can find it.
        const auto name = "batch" + std::to_string(i) + ".bin";
        WriteFile(source / name, 2000 + i, static_cast<std::uint32_t>(i));
        Offer(pair, *pair.Dialer, {(source / name).string()});
        // Waiting for both sides keeps the batches strictly one after another; the first one that
        // does not complete ends the test, with its index in the trace.
        ASSERT_EQ(pair.Outcome(*pair.Dialer), FileTransferStatus::Completed);
        ASSERT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::Completed);
        ASSERT_EQ(Sha256File((save / name).string()), Sha256File((source / name).string()));
    }
}

} // namespace
} // namespace Merrowgate::Testing
