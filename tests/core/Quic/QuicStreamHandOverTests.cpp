// Buffers handed to a stream whole (WriteOwnedAsync) and chunks read in one go (ReadFullAsync): the stream
// lets go of every handed-over buffer exactly once, on every way a stream ends, while the application still
// holds the stream and the connection; and the bytes arrive as written.
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>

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

} // namespace
} // namespace Merrowgate::Quic::Testing
