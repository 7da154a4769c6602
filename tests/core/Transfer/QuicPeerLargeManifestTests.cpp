// A batch offer with a very large manifest: reading and checking it takes seconds, during which the
// receiving session still answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "QuicPeerTestSupport.h"
#include "Transfer/ControlCommand.h"
#include "Transfer/ControlFrame.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Testing {
namespace {

using namespace std::chrono_literals;

// A manifest of empty files "d/f0000000.bin" …
std::string ManyFileManifest(int files) {
    std::string text = R"({"BatchId":")" + std::string(64, 'a') + R"(","TotalVirtualBytes":0,"Files":[)";
    char entry[128];
    for (int i = 0; i < files; ++i) {
        std::snprintf(entry, sizeof entry, R"(%s{"RelativePath":"d/f%07d.bin","Length":0,"VirtualStartByte":0,"VirtualEndByte":0})",
                      i == 0 ? "" : ",", i);
        text += entry;
    }
    return text + "]}";
}

TEST(QuicPeerLargeManifestTests, TheSessionAnswersWhileALargeManifestIsRead) {
    ScopedLogCapture log;
    PeerPairOptions options;
    options.RawDialer = true;
    PeerPair pair(options);
    PeerWatch receiverWatch(pair.Listener);
    const auto offer = Transfer::ControlMessage::BatchOffer(ManyFileManifest(250'000));
    pair.Run(Transfer::WriteFrameAsync(*pair.Raw.Control, offer, {}), 60s);
    ASSERT_TRUE(receiverWatch.WaitFor([&] { return log->Contains(Log::Level::Debug, "[Control] IN BATCH_OFFER"); }, 60s));

    // A user operation on the receiving session, while the manifest is being read: it is answered at once,
    // not after the offer has been read.
    bool offeredFirst = true;
    pair.Run([&]() -> asio::awaitable<void> {
        co_await pair.Listener->CancelBatchOffer();
        offeredFirst = !receiverWatch.OfferedBatches().empty();
    }(), 60s);
    EXPECT_FALSE(offeredFirst) << "the session answered only after the manifest was read";

    ASSERT_TRUE(receiverWatch.WaitFor([&] { return !receiverWatch.OfferedBatches().empty(); }, 60s));
    EXPECT_EQ(receiverWatch.OfferedBatches().front(), std::string(64, 'a'));
}

} // namespace
} // namespace Merrowgate::Testing
