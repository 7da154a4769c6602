// Buffers handed to a stream whole (WriteOwnedAsync) and chunks read in one go (ReadFullAsync): the stream
// lets go of every handed-over buffer exactly once, on every way a stream ends, while the application still
// holds the stream and the connection; and the bytes arrive as written. Received buffers handed to the reader
// (ReadBlocksAsync): their bytes stay as they were while the reader holds them, however much the stream
// receives meanwhile, and they go back once the stream has ended and the reader lets go of them.
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "QuicTestSupport.h"

namespace Merrowgate::Quic::Testing {
namespace {

constexpr std::size_t HandOverChunkBytes = 1 << 20;

// Counts the buffers made through it and their releases (a release may come after the test: the counts
// outlive this object).
class HandOverReleases {
public:
    // A chunk filled with its index's byte, released through this object.
    std::shared_ptr<const std::byte[]> MakeChunk(int index, std::size_t size) {
        auto* bytes = new std::byte[size];
        std::memset(bytes, std::to_integer<int>(HandOverByte(index)), size);
        {
            std::lock_guard lock(counts_->Mutex);
            ++counts_->Made;
        }
        return std::shared_ptr<const std::byte[]>(bytes, [counts = counts_](const std::byte* data) {
            delete[] data;
            std::lock_guard lock(counts->Mutex);
            ++counts->Released;
            counts->Changed.notify_all();
        });
    }
    static std::byte HandOverByte(int index) { return static_cast<std::byte>((index * 7 + 1) & 0xff); }

    // Waits (bounded) until every chunk made so far was released; true when each was released exactly once.
    bool WaitAllReleasedOnce() {
        std::unique_lock lock(counts_->Mutex);
        counts_->Changed.wait_for(lock, 10s, [&] { return counts_->Released >= counts_->Made; });
        return counts_->Made > 0 && counts_->Released == counts_->Made;
    }
    std::string Describe() {
        std::lock_guard lock(counts_->Mutex);
        return std::to_string(counts_->Released) + " of " + std::to_string(counts_->Made) + " released";
    }

private:
    struct Counts {
        std::mutex Mutex;
        std::condition_variable Changed;
        int Made = 0;
        int Released = 0;
    };
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

asio::awaitable<std::shared_ptr<QuicStream>> OpenForHandOverAsync(std::shared_ptr<QuicConnection> connection) {
    auto stream = co_await connection->OpenStreamAsync({});
    const std::array<std::byte, 1> tag{std::byte{2}};
    co_await stream->WriteAsync(tag, {}); // the peer sees the stream with its first bytes
    co_return stream;
}

asio::awaitable<std::shared_ptr<QuicStream>> AcceptForHandOverAsync(std::shared_ptr<QuicConnection> connection) {
    auto stream = co_await connection->AcceptStreamAsync({});
    std::array<std::byte, 1> tag{};
    co_await stream->ReadExactlyAsync(tag, {});
    co_return stream;
}

// Hands the chunks over one after another; stops at the first failure (none when all went in).
asio::awaitable<std::exception_ptr> HandOverChunksAsync(std::shared_ptr<QuicStream> stream, HandOverReleases& releases, int first,
                                                        int count, CancellationToken token, std::size_t size = HandOverChunkBytes) {
    try {
        for (int i = first; i < first + count; ++i) {
            auto chunk = releases.MakeChunk(i, size);
            co_await stream->WriteOwnedAsync(std::move(chunk), size, token);
        }
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

enum class HandOverEnding { Completion, PeerPause, Cancel, PeerGone };

struct HandOverCase {
    const char* Name;
    HandOverEnding Ending;
};

class QuicHandOverTests : public QuicFixture, public testing::WithParamInterface<HandOverCase> {};

// The writer hands over chunks; how the stream ends is the case. The writer keeps its stream and connection
// throughout: the buffers must go because the stream ended, not because their holders went away.
TEST_P(QuicHandOverTests, EveryHandedOverBufferIsReleasedOnceWhenTheStreamEnds) {
    auto [client, server] = ConnectPair();
    auto writer = Run(OpenForHandOverAsync(client));
    auto reader = Run(AcceptForHandOverAsync(server));
    switch (GetParam().Ending) {
    case HandOverEnding::Completion: {
        constexpr int Chunks = 6;
        HandOverReleases releases;
        ASSERT_EQ(Run(HandOverChunksAsync(writer, releases, 0, Chunks, {})), nullptr);
        Run(writer->FinishAsync({}));
        std::vector<std::byte> buffer(HandOverChunkBytes);
        for (int i = 0; i < Chunks; ++i) {
            ASSERT_EQ(Run(reader->ReadFullAsync(buffer, {})), HandOverChunkBytes) << "chunk " << i;
            for (std::size_t at = 0; at < HandOverChunkBytes; at += 4099)
                ASSERT_EQ(buffer[at], HandOverReleases::HandOverByte(i)) << "chunk " << i << " byte " << at;
        }
        EXPECT_EQ(Run(reader->ReadFullAsync(buffer, {})), 0u);
        EXPECT_TRUE(releases.WaitAllReleasedOnce()) << releases.Describe();
        break;
    }
    case HandOverEnding::PeerPause: {
        // The receiver stops the run by aborting its stream, as a pause does.
        constexpr int Chunks = 4;
        HandOverReleases releases;
        ASSERT_EQ(Run(HandOverChunksAsync(writer, releases, 0, Chunks, {})), nullptr);
        reader->Abort(77);
        EXPECT_TRUE(releases.WaitAllReleasedOnce()) << releases.Describe();
        break;
    }
    case HandOverEnding::Cancel: {
        // The reader takes nothing, so the peer acknowledges no more than its stream window (8 MiB): after a
        // 32 MiB chunk the send buffer stays past its limit and the next hand-over waits for room for good.
        // The run is then cancelled: the chunk queued and the one waiting both go.
        HandOverReleases releases;
        ASSERT_EQ(Run(HandOverChunksAsync(writer, releases, 0, 1, {}, 32 * HandOverChunkBytes)), nullptr);
        CancellationSource cancel;
        auto writing = Start(HandOverChunksAsync(writer, releases, 1, 1, cancel.Token()));
        ASSERT_EQ(writing.wait_for(500ms), std::future_status::timeout) << "the hand-over did not wait for room";
        cancel.Cancel();
        ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
        EXPECT_NE(writing.get(), nullptr);
        EXPECT_TRUE(releases.WaitAllReleasedOnce()) << releases.Describe();
        break;
    }
    case HandOverEnding::PeerGone: {
        constexpr int Chunks = 4;
        HandOverReleases releases;
        ASSERT_EQ(Run(HandOverChunksAsync(writer, releases, 0, Chunks, {})), nullptr);
        Run(server->CloseAsync(5));
        EXPECT_TRUE(releases.WaitAllReleasedOnce()) << releases.Describe();
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, QuicHandOverTests,
                         testing::Values(HandOverCase{"Completion", HandOverEnding::Completion},
                                         HandOverCase{"PeerPause", HandOverEnding::PeerPause},
                                         HandOverCase{"Cancel", HandOverEnding::Cancel},
                                         HandOverCase{"PeerGone", HandOverEnding::PeerGone}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- received buffers handed to the reader ----------------------------------------------------------

// The blocks a reader took, with where they start in the stream (counted after the tag byte).
struct TakenBlocks {
    std::vector<StreamBlock> Blocks;
    std::vector<std::weak_ptr<const std::byte[]>> Watched; // every block ever taken, to see it let go
    std::size_t Next = 0;                                 // the stream offset after the last block taken

    void Add(std::vector<StreamBlock> blocks) {
        for (auto& block : blocks) {
            Watched.push_back(block.Data);
            Blocks.push_back(std::move(block));
        }
    }
    std::size_t Bytes() const {
        std::size_t n = 0;
        for (const auto& block : Blocks) n += block.Size;
        return n;
    }
    // Every block still holds the bytes the writer put at its place in the stream (chunk i: its byte).
    ::testing::AssertionResult Intact() const {
        std::size_t at = 0;
        for (const auto& block : Blocks) {
            const auto wrong = [&](std::size_t k) {
                return block.Data[k] != HandOverReleases::HandOverByte(static_cast<int>((at + k) / HandOverChunkBytes));
            };
            for (std::size_t k = 0; k < block.Size; k += 997)
                if (wrong(k)) return ::testing::AssertionFailure() << "stream byte " << at + k << " changed while the reader held it";
            if (block.Size > 0 && wrong(block.Size - 1))
                return ::testing::AssertionFailure() << "stream byte " << at + block.Size - 1 << " changed while the reader held it";
            at += block.Size;
        }
        return ::testing::AssertionSuccess();
    }
    // Lets go of the blocks and waits (bounded) until nobody holds any block that was taken.
    bool LetGoAndWaitAllReturned() {
        Blocks.clear();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            bool held = false;
            for (const auto& watched : Watched) held = held || !watched.expired();
            if (!held) return !Watched.empty();
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
};

asio::awaitable<std::exception_ptr> TakeBlocksAsync(std::shared_ptr<QuicStream> stream, TakenBlocks& taken, std::size_t max,
                                                    CancellationToken token) {
    try {
        auto blocks = co_await stream->ReadBlocksAsync(max, token);
        taken.Add(std::move(blocks));
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

using QuicReceiveHandOverTests = QuicHandOverTests;

// The reader takes a first stretch of blocks (starting inside the first buffer, behind the tag byte, and ending
// inside a later one, which the stream goes on filling) and holds them while the stream goes on; how the stream
// ends is the case.
TEST_P(QuicReceiveHandOverTests, HandedOverBlocksStayIntactWhileHeldAndGoBackAfterTheStreamEnded) {
    auto [client, server] = ConnectPair();
    auto writer = Run(OpenForHandOverAsync(client));
    auto reader = Run(AcceptForHandOverAsync(server));
    constexpr int Chunks = 6;
    HandOverReleases releases;
    ASSERT_EQ(Run(HandOverChunksAsync(writer, releases, 0, Chunks, {})), nullptr);
    TakenBlocks taken;
    constexpr std::size_t First = HandOverChunkBytes + 12345;
    ASSERT_EQ(Run(TakeBlocksAsync(reader, taken, First, {})), nullptr);
    ASSERT_EQ(taken.Bytes(), First);
    switch (GetParam().Ending) {
    case HandOverEnding::Completion: {
        Run(writer->FinishAsync({}));
        // Uneven reads: blocks are cut inside buffers and the pool turns over while the first ones are held.
        for (;;) {
            const std::size_t before = taken.Bytes();
            ASSERT_EQ(Run(TakeBlocksAsync(reader, taken, 300'001, {})), nullptr);
            if (taken.Bytes() == before) break;
        }
        EXPECT_EQ(taken.Bytes(), Chunks * HandOverChunkBytes);
        EXPECT_TRUE(taken.Intact());
        reader->Dispose(); // the stream's side of the last, partly taken buffer goes with the stream
        break;
    }
    case HandOverEnding::PeerPause:
        // This side stops the run by aborting its stream, as a pause does.
        reader->Abort(77);
        EXPECT_TRUE(taken.Intact());
        break;
    case HandOverEnding::Cancel: {
        // A read that waits for more than will come is cancelled: what it had taken goes with it.
        CancellationSource cancel;
        auto reading = Start(TakeBlocksAsync(reader, taken, 64 * HandOverChunkBytes, cancel.Token()));
        ASSERT_EQ(reading.wait_for(500ms), std::future_status::timeout) << "the read did not wait for more";
        cancel.Cancel();
        ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
        EXPECT_NE(reading.get(), nullptr);
        EXPECT_TRUE(taken.Intact());
        break;
    }
    case HandOverEnding::PeerGone:
        Run(client->CloseAsync(5));
        // What had arrived can still be taken; then the read fails and the application lets go of the stream.
        while (Run(TakeBlocksAsync(reader, taken, HandOverChunkBytes, {})) == nullptr) {
        }
        EXPECT_TRUE(taken.Intact());
        reader->Dispose();
        break;
    }
    EXPECT_TRUE(taken.LetGoAndWaitAllReturned()) << "a taken block is still held after the stream ended";
    EXPECT_TRUE(releases.WaitAllReleasedOnce()) << releases.Describe();
}

INSTANTIATE_TEST_SUITE_P(Endings, QuicReceiveHandOverTests,
                         testing::Values(HandOverCase{"Completion", HandOverEnding::Completion},
                                         HandOverCase{"PeerPause", HandOverEnding::PeerPause},
                                         HandOverCase{"Cancel", HandOverEnding::Cancel},
                                         HandOverCase{"PeerGone", HandOverEnding::PeerGone}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
} // namespace Merrowgate::Quic::Testing
