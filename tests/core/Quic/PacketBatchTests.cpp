#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Quic/Detail/PacketBatch.h"

namespace Merrowgate::Quic::Detail {
namespace {

// Writes a packet of `size` bytes, each byte `fill`, where the batch takes the next packet.
void Write(PacketBatch& batch, std::size_t size, std::uint8_t fill) { std::memset(batch.Next(), fill, size); }

// A GSO send splits the buffer into segments of the first packet's size; only the last may be shorter.
// The batch must end where the kernel would cut a packet in two or glue two together.
TEST(PacketBatchTests, EndsWhereAGsoSendWouldSplitThePacketsWrongly) {
    struct Case {
        const char* name;
        std::vector<std::size_t> packets;
        std::size_t completesAt; // index of the packet whose Add completes the batch; packets.size(): none does
    };
    const Case cases[] = {
        {"FullAtMaxPackets", {1200, 1200, 1200, 1200}, 3},
        {"ShorterPacketEndsIt", {1200, 1200, 700, 1200}, 2},
        {"FirstPacketSetsTheSegment", {700, 700, 300}, 2},
        {"EqualPacketsBelowMax", {1200, 1200}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketBatch batch;
        batch.Prepare(1200, 4);
        std::size_t completed = c.packets.size();
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            ASSERT_TRUE(batch.Fits(c.packets[i]));
            Write(batch, c.packets[i], static_cast<std::uint8_t>(i));
            bytes += c.packets[i];
            if (batch.Add(c.packets[i])) {
                completed = i;
                break;
            }
        }
        EXPECT_EQ(completed, c.completesAt);
        EXPECT_EQ(batch.Size(), bytes);
        EXPECT_EQ(batch.Segment(), c.packets.front());
    }
}

TEST(PacketBatchTests, ALargerPacketStartsTheNextBatchWithItsBytes) {
    PacketBatch batch;
    batch.Prepare(1500, 8);
    Write(batch, 1000, 0xaa);
    ASSERT_FALSE(batch.Add(1000));
    Write(batch, 1400, 0xbb); // written after the first packet, too large for its segment
    ASSERT_FALSE(batch.Fits(1400));
    EXPECT_EQ(batch.Size(), 1000u);

    batch.Clear(1400); // the first packet was sent
    EXPECT_TRUE(batch.Empty());
    EXPECT_FALSE(batch.Add(1400));
    EXPECT_EQ(batch.Size(), 1400u);
    EXPECT_EQ(batch.Segment(), 1400u);
    const std::vector<std::uint8_t> expected(1400, 0xbb);
    EXPECT_EQ(std::memcmp(batch.Data(), expected.data(), expected.size()), 0);

    // Prepare keeps nothing of the last batch, also when the packet size shrinks.
    batch.Prepare(1200, 2);
    EXPECT_TRUE(batch.Empty());
    EXPECT_EQ(batch.Next(), batch.Data());
}

} // namespace
} // namespace Merrowgate::Quic::Detail
