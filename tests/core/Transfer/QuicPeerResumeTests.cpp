// A transfer stopped part-way with both programs gone, resumed by new peers from the bytes already staged,
// with the sessions kept in the resumable-session store.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QuicPeerTestSupport.h"
#include "Transfer/CoreRecords.h"
#include "Transfer/FileSystem.h"
#include "Transfer/ManifestValidation.h"
#include "Transfer/TransferSessionManager.h"
#include "Transfer/VirtualBatchMap.h"
#include "support/ByteSizes.h"
#include "support/TempFolder.h"

namespace Merrowgate::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Transfer::PendingReceiveTransfer;
using Transfer::PendingSendTransfer;
using Transfer::QuicPeer;
using Transfer::TransferSessionManager;


TEST(QuicPeerResumeTests, ARestartedTransferResumesFromTheStagedBytes) {
    TempFolder source, save, senderData, receiverData;
    const fs::path set = source / "album";
    WriteFile(set / "one.bin", 2 * MiB, 1);
    WriteFile(set / "two.bin", 3 * MiB + 123, 2);
    WriteFile(set / "sub/three.bin", 2 * MiB, 3);
    WriteFile(set / "sub/empty.txt", 0);
    TransferSessionManager senderStore(Transfer::TransferSessionManagerOptions{senderData.Path(), nullptr});
    TransferSessionManager receiverStore(Transfer::TransferSessionManagerOptions{receiverData.Path(), nullptr});
    std::mutex mutex;
    std::optional<PendingSendTransfer> sendRecord;
    std::optional<PendingReceiveTransfer> receiveRecord;

    // The machine the first programs ran on stays up for the whole test, as a real one does when its programs
    // exit: what its network layer still holds of them is let go while its io_context runs.
    PeerPair firstPair;
    {
        // The first run: each side notes its session the way the main window does; then both programs go
        // away in the middle of the second file.
        PeerPair& pair = firstPair;
        auto& sender = *pair.Dialer;
        auto& receiver = *pair.Listener;
        PeerWatch receiverWatch(pair.Listener);
        receiverWatch.AutoDecide(AcceptInto(save.Path()));
        sender.OnBatchScanned.Add([&](const std::string& id, std::int64_t bytes, const std::vector<std::string>& paths) {
            PendingSendTransfer record;
            record.BatchId = id;
            record.TotalBytes = bytes;
            record.Paths = paths;
            record.Timestamp = "2025-05-01 08:30:05";
            std::lock_guard lock(mutex);
            sendRecord = record;
        });
        receiver.OnBatchOffered.Add([&](const std::string& id, std::int32_t files, std::int64_t bytes, const std::string& manifest) {
            PendingReceiveTransfer record;
            record.BatchId = id;
            record.SaveFolder = save.Path().string();
            record.StagingFolderPath = (save.Path() / TransferSessionManager::StagingFolderName(id)).string();
            record.TotalBytes = bytes;
            record.FileCount = files;
            record.Timestamp = "2025-05-01 08:30:05";
            record.ManifestJson = manifest;
            std::lock_guard lock(mutex);
            receiveRecord = record;
        });
        sender.UploadLimit.Set(2 * MiB);
        Offer(pair, sender, {set.string()});
        ASSERT_TRUE(receiverWatch.WaitFor([&] {
            const auto progress = receiverWatch.Progress();
            return !progress.empty() && progress.back().BytesDone() >= 3 * MiB;
        }));
        // The batch stops here however slowly this thread goes on (a loaded machine may keep it from the steps
        // below for longer than the rest of the batch takes).
        pair.Run(sender.PauseTransfer());
        std::lock_guard lock(mutex);
        ASSERT_TRUE(sendRecord && receiveRecord);
        pair.Run(senderStore.SaveSendSessionAsync(*sendRecord));
        pair.Run(receiverStore.SaveReceiveSessionAsync(*receiveRecord));
        // The receive run may still be writing its last chunks into the staging files when the programs go;
        // the new peers below must find them closed, as after a real exit.
        StopAndRelease(pair);
    }
    EXPECT_FALSE(fs::exists(save / "album"));

    // The second run: new peers, and what the stores kept.
    PeerPair pair;
    const auto sends = pair.Run(senderStore.LoadAllSendSessionsAsync());
    ASSERT_EQ(sends.size(), 1u);
    const auto receiving = pair.Run(receiverStore.LoadReceiveSessionAsync(*sends.front().BatchId));
    ASSERT_TRUE(receiving.has_value());
    const auto map = Transfer::DeserializeManifest(*receiving->ManifestJson);
    const std::int64_t staged = QuicPeer::CalculateStagedBytes(map, *receiving->SaveFolder, *Transfer::DefaultFileSystem());
    EXPECT_GE(staged, 3 * MiB);
    EXPECT_LT(staged, receiving->TotalBytes);

    PeerWatch senderWatch(pair.Dialer), receiverWatch(pair.Listener);
    receiverWatch.AutoDecide(AcceptInto(*receiving->SaveFolder, staged));
    pair.Dialer->SetSendPaths(*sends.front().Paths);
    pair.Dialer->SetIsSending(true);
    pair.Run(pair.Dialer->StartSending(sends.front().BatchId));
    EXPECT_EQ(pair.Outcome(*pair.Dialer), FileTransferStatus::Completed);
    EXPECT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::Completed);
    ExpectSameTree(set, save / "album");
    EXPECT_TRUE(fs::is_regular_file(save / "album/sub/empty.txt"));
    // Only the missing range travelled.
    const auto progress = senderWatch.Progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_GE(progress.front().BytesDone(), staged);
    EXPECT_FALSE(fs::exists(*receiving->StagingFolderPath));
}

} // namespace
} // namespace Merrowgate::Testing
