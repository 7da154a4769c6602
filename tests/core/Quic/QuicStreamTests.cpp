#include <boost/asio/steady_timer.hpp>

#include "QuicTestSupport.h"

namespace Merrowgate::Quic::Testing {
namespace {

class QuicStreamTests : public QuicFixture {
protected:
    // A connected pair whose two sides use the given idle time-out and keep-alive interval (0: none).
    auto ConnectPairWithIdle(std::chrono::milliseconds idleTimeout, std::chrono::milliseconds keepAlive) {
        auto serverOptions = ServerOptions();
        auto clientOptions = ClientOptions();
        for (auto* options : {&serverOptions, &clientOptions}) {
            options->IdleTimeout = idleTimeout;
            options->KeepAliveInterval = keepAlive;
        }
        return ConnectPair(std::move(serverOptions), std::move(clientOptions));
    }
};

std::byte B(int value) { return static_cast<std::byte>(value); }

asio::awaitable<std::shared_ptr<QuicStream>> OpenTypedAsync(std::shared_ptr<QuicConnection> connection, int type) {
    auto stream = co_await connection->OpenStreamAsync({});
    const std::array<std::byte, 1> tag{B(type)};
    co_await stream->WriteAsync(tag, {});
    co_return stream;
}

asio::awaitable<std::pair<int, std::shared_ptr<QuicStream>>> AcceptTypedAsync(std::shared_ptr<QuicConnection> connection) {
    auto stream = co_await connection->AcceptStreamAsync({});
    std::array<std::byte, 1> tag{};
    co_await stream->ReadExactlyAsync(tag, {});
    co_return std::pair{std::to_integer<int>(tag[0]), stream};
}

TEST_F(QuicStreamTests, EchoesBytesBothWaysAndEndsWithFin) {
    auto [client, server] = ConnectPair();
    auto clientStream = Run(client->OpenStreamAsync({}));
    Run(clientStream->WriteAsync(AsBytes("hello"), {}));
    auto serverStream = Run(server->AcceptStreamAsync({}));
    std::array<std::byte, 5> buffer{};
    Run(serverStream->ReadExactlyAsync(buffer, {}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 5), "hello");
    Run(serverStream->WriteAsync(AsBytes("world"), {}));
    Run(serverStream->FinishAsync({}));
    Run(clientStream->ReadExactlyAsync(buffer, {}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 5), "world");
    EXPECT_EQ(Run(clientStream->ReadSomeAsync(buffer, {})), 0u);
    EXPECT_THROW(Run(clientStream->ReadExactlyAsync(buffer, {})), EndOfStreamException);
    EXPECT_THROW(Run(serverStream->WriteAsync(AsBytes("late"), {})), InvalidOperationException);
}

TEST_F(QuicStreamTests, TypedStreamsAreSortedAndReplacedFromEitherSide) {
    auto [client, server] = ConnectPair();
    std::vector<std::shared_ptr<QuicStream>> opened;
    for (int type : {1, 2, 3}) opened.push_back(Run(OpenTypedAsync(client, type)));
    std::map<int, std::shared_ptr<QuicStream>> sorted;
    for (int i = 0; i < 3; ++i) sorted.insert(Run(AcceptTypedAsync(server)));
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted.begin()->first, 1);
    EXPECT_EQ(sorted.rbegin()->first, 3);

    // Control traffic still flows on the sorted streams.
    Run(sorted[1]->WriteAsync(AsBytes("READY"), {}));
    std::array<std::byte, 5> ready{};
    Run(opened[0]->ReadExactlyAsync(ready, {}));

    // A replacement file stream from the listening side, then from the dialing side.
    auto fromServer = Run(OpenTypedAsync(server, 2));
    auto [typeAtClient, atClient] = Run(AcceptTypedAsync(client));
    EXPECT_EQ(typeAtClient, 2);
    auto fromClient = Run(OpenTypedAsync(client, 2));
    auto [typeAtServer, atServer] = Run(AcceptTypedAsync(server));
    EXPECT_EQ(typeAtServer, 2);
    Run(atServer->WriteAsync(AsBytes("x"), {}));
    std::array<std::byte, 1> x{};
    Run(fromClient->ReadExactlyAsync(x, {}));
}

// The first packet of an earlier stream can be lost or overtaken: the accepting side still sees
// the streams in the order they were opened, and one reset before any of its bytes arrived is
// skipped rather than waited for.
TEST_F(QuicStreamTests, StreamsAreAcceptedInTheOrderTheyWereOpenedWhateverArrivesFirst) {
    auto [client, server] = ConnectPair();
    auto first = Run(client->OpenStreamAsync({}));
    auto skipped = Run(client->OpenStreamAsync({}));
    auto second = Run(client->OpenStreamAsync({}));
    auto third = Run(client->OpenStreamAsync({}));
    Run(third->WriteAsync(std::array<std::byte, 1>{B(3)}, {}));
    Run(second->WriteAsync(std::array<std::byte, 1>{B(2)}, {}));
    auto acceptedFirst = Start(AcceptTypedAsync(server));
    EXPECT_EQ(acceptedFirst.wait_for(200ms), std::future_status::timeout) << "handed out a later stream first";
    skipped->Abort(10);
    Run(first->WriteAsync(std::array<std::byte, 1>{B(1)}, {}));
    std::vector<int> types;
    if (acceptedFirst.wait_for(10s) == std::future_status::ready) types.push_back(acceptedFirst.get().first);
    for (int i = 0; i < 2; ++i) types.push_back(Run(AcceptTypedAsync(server)).first);
    EXPECT_EQ(types, (std::vector<int>{1, 2, 3}));
}

// A writer that finishes a stream and lets go of it at once: the peer still reads every byte and the
// end, even though the release tells the peer to stop sending and the peer answers with a reset.
TEST_F(QuicStreamTests, ReleasingAFinishedStreamStillDeliversEveryByte) {
    auto [client, server] = ConnectPair();
    std::vector<std::byte> payload(4 << 20);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = B(static_cast<int>(i * 7 % 251));
    auto sendAndRelease = [client, &payload]() -> asio::awaitable<void> {
        auto stream = co_await client->OpenStreamAsync({});
        co_await stream->WriteAsync(payload, {});
        co_await stream->FinishAsync({});
        stream->Dispose();
    };
    Run(sendAndRelease());
    auto stream = Run(server->AcceptStreamAsync({}));
    std::this_thread::sleep_for(50ms); // the release and its answer cross before anything is read
    std::vector<std::byte> received(payload.size());
    Run(stream->ReadExactlyAsync(received, {}));
    EXPECT_TRUE(received == payload);
    std::array<std::byte, 1> more{};
    EXPECT_EQ(Run(stream->ReadSomeAsync(more, {})), 0u);
}

// Application error codes of each varint length; the layer carries them and gives them no meaning.
struct AbortCase {
    const char* Name;
    std::uint64_t Code;
};

class QuicAbortTests : public QuicFixture, public testing::WithParamInterface<std::tuple<AbortCase, bool>> {};

// A row prints as its name, so that test names stay short and the same from build to build.
void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.Name; }

// A writer that blocks: it sends more than the send buffer and flow control take.
asio::awaitable<std::optional<QuicException>> WriteUntilBlockedAsync(std::shared_ptr<QuicStream> stream) {
    std::vector<std::byte> chunk(4 << 20);
    try {
        for (;;) co_await stream->WriteAsync(chunk, {});
    } catch (const QuicException& e) {
        co_return e;
    }
}

asio::awaitable<std::optional<QuicException>> ReadUntilFailedAsync(std::shared_ptr<QuicStream> stream) {
    std::vector<std::byte> buffer(64 << 10);
    try {
        while (co_await stream->ReadSomeAsync(buffer, {}) > 0) {}
    } catch (const QuicException& e) {
        co_return e;
    }
    co_return std::nullopt;
}

TEST_P(QuicAbortTests, PendingReadAndWriteOfTheOtherSideSeeTheCode) {
    const auto& [c, clientAborts] = GetParam();
    auto [client, server] = ConnectPair();
    auto clientStream = Run(OpenTypedAsync(client, 2));
    auto serverStream = Run(AcceptTypedAsync(server)).second;
    auto& aborting = clientAborts ? clientStream : serverStream;
    auto& other = clientAborts ? serverStream : clientStream;
    auto& abortingConnection = clientAborts ? client : server;

    // The other side has a pending write (nobody reads it) and a pending read.
    auto write = Start(WriteUntilBlockedAsync(other));
    auto read = Start(ReadUntilFailedAsync(other));
    ASSERT_EQ(write.wait_for(300ms), std::future_status::timeout) << "the write did not block";

    aborting->Abort(c.Code);
    for (auto* pending : {&write, &read}) {
        ASSERT_EQ(pending->wait_for(10s), std::future_status::ready);
        auto error = pending->get();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->Kind(), QuicErrc::StreamAborted) << error->what();
        EXPECT_EQ(error->ApplicationErrorCode(), c.Code);
        EXPECT_TRUE(error->ByPeer());
    }
    // This side's own operations fail as aborted by itself.
    auto own = Run(CatchQuic(aborting->WriteAsync(AsBytes("x"), {})));
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->Kind(), QuicErrc::OperationAborted);
    EXPECT_FALSE(own->ByPeer());
    // The connection itself lives on.
    auto next = Run(OpenTypedAsync(abortingConnection, 2));
    EXPECT_TRUE(client->IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Codes, QuicAbortTests,
                         testing::Combine(testing::Values(AbortCase{"Zero", 0}, AbortCase{"OneByte", 18},
                                                          AbortCase{"TwoBytes", 4608}, AbortCase{"FourBytes", 1'000'000},
                                                          AbortCase{"EightBytes", (1ull << 62) - 1}),
                                          testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).Name) + (std::get<1>(info.param) ? "ByDialer" : "ByListener");
                         });

TEST_F(QuicStreamTests, AStreamAbortThenACloseReachThePeerWithTheirCodes) {
    auto [client, server] = ConnectPair();
    auto control = Run(OpenTypedAsync(client, 1));
    auto timeout = Run(OpenTypedAsync(client, 3));
    auto serverControl = Run(AcceptTypedAsync(server)).second;
    auto serverTimeout = Run(AcceptTypedAsync(server)).second;
    auto read = Start(ReadUntilFailedAsync(serverControl));

    control->Abort(18);
    Run(client->CloseAsync(4608));

    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto readError = read.get();
    ASSERT_TRUE(readError);
    EXPECT_EQ(readError->Kind(), QuicErrc::StreamAborted);
    EXPECT_EQ(readError->ApplicationErrorCode(), 18u);
    EXPECT_TRUE(readError->ByPeer());
    // A pending accept ends with the connection; then the liveness probe on the untouched stream
    // fails with the connection's close code.
    auto acceptError = Run(Capture(server->AcceptStreamAsync({}))).Error;
    ASSERT_TRUE(acceptError);
    EXPECT_EQ(acceptError->Kind(), QuicErrc::ConnectionClosed);
    EXPECT_EQ(acceptError->ApplicationErrorCode(), 4608u);
    auto probe = Run(CatchQuic(serverTimeout->WriteAsync({}, {})));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->Kind(), QuicErrc::ConnectionClosed);
    EXPECT_EQ(probe->ApplicationErrorCode(), 4608u);
    EXPECT_TRUE(probe->ByPeer());
    EXPECT_EQ(server->PeerCloseCode(), 4608u);
    EXPECT_FALSE(server->IsConnected());
    // The side that closed sees its own operations aborted.
    auto own = Run(CatchQuic(timeout->WriteAsync({}, {})));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->Kind(), QuicErrc::OperationAborted);
}

// The codes the layer sends when the application lets go: the options', 10 and 11 by default.
struct ReleaseCase {
    const char* Name;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> Configured; // stream, connection
    std::uint64_t StreamCode;
    std::uint64_t ConnectionCode;
};
class QuicReleaseTests : public QuicFixture, public testing::WithParamInterface<ReleaseCase> {};
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.Name; }

TEST_P(QuicReleaseTests, ReleasedConnectionAndStreamAreSeenWithTheReleaseCodes) {
    const auto& c = GetParam();
    auto clientOptions = ClientOptions();
    if (c.Configured) {
        clientOptions.StreamReleasedErrorCode = c.Configured->first;
        clientOptions.ConnectionReleasedErrorCode = c.Configured->second;
    }
    auto [client, server] = ConnectPair(ServerOptions(), std::move(clientOptions));
    auto first = Run(OpenTypedAsync(client, 2));
    auto second = Run(OpenTypedAsync(client, 3));
    auto serverFirst = Run(AcceptTypedAsync(server)).second;
    auto serverSecond = Run(AcceptTypedAsync(server)).second;

    auto firstRead = Start(ReadUntilFailedAsync(serverFirst));
    first.reset(); // released while open
    ASSERT_EQ(firstRead.wait_for(10s), std::future_status::ready);
    auto streamError = firstRead.get();
    ASSERT_TRUE(streamError);
    EXPECT_EQ(streamError->Kind(), QuicErrc::StreamAborted);
    EXPECT_EQ(streamError->ApplicationErrorCode(), c.StreamCode);

    auto secondRead = Start(ReadUntilFailedAsync(serverSecond));
    second.reset();
    client.reset(); // released while open
    ASSERT_EQ(secondRead.wait_for(10s), std::future_status::ready);
    auto error = secondRead.get();
    ASSERT_TRUE(error);
    // The stream's own release may arrive before the connection's close; both carry their codes.
    if (error->Kind() == QuicErrc::StreamAborted) {
        EXPECT_EQ(error->ApplicationErrorCode(), c.StreamCode);
        auto accept = Run(Capture(server->AcceptStreamAsync({})));
        ASSERT_TRUE(accept.Error);
        error = accept.Error;
    }
    EXPECT_EQ(error->Kind(), QuicErrc::ConnectionClosed);
    EXPECT_EQ(error->ApplicationErrorCode(), c.ConnectionCode);
    EXPECT_EQ(server->PeerCloseCode(), c.ConnectionCode);
}

INSTANTIATE_TEST_SUITE_P(Codes, QuicReleaseTests,
                         testing::Values(ReleaseCase{"Defaults", std::nullopt, 10, 11},
                                         ReleaseCase{"FromOptions", std::pair<std::uint64_t, std::uint64_t>{70, 4609}, 70, 4609}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Releasing a stream ends the operations parked on it (they hold the stream and the connection, and
// nothing else would wake them), as aborted by this side.
TEST_F(QuicStreamTests, ReleasingAStreamEndsTheOperationsParkedOnIt) {
    auto [client, server] = ConnectPair();
    auto clientStream = Run(OpenTypedAsync(client, 2));
    auto serverStream = Run(AcceptTypedAsync(server)).second; // never writes, never reads
    auto read = Start(ReadUntilFailedAsync(clientStream));
    auto write = Start(WriteUntilBlockedAsync(clientStream));
    ASSERT_EQ(write.wait_for(300ms), std::future_status::timeout) << "the write did not block";
    ASSERT_EQ(read.wait_for(0ms), std::future_status::timeout) << "the read did not wait";

    clientStream->Dispose();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto error = read.get();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Kind(), QuicErrc::OperationAborted) << error->what();
    EXPECT_FALSE(error->ByPeer());
    // The write ends too: aborted if it was parked, refused as disposed if acknowledgements had let it
    // return before the release reached the stream.
    ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
    try {
        auto writeError = write.get();
        ASSERT_TRUE(writeError.has_value());
        EXPECT_EQ(writeError->Kind(), QuicErrc::OperationAborted) << writeError->what();
    } catch (const ObjectDisposedException&) {
    }
}

TEST_F(QuicStreamTests, CancellingAPendingReadAbortsTheStreamWithTheReleaseCode) {
    auto [client, server] = ConnectPair();
    auto clientStream = Run(OpenTypedAsync(client, 2));
    auto serverStream = Run(AcceptTypedAsync(server)).second;
    CancellationSource cancel;
    std::vector<std::byte> buffer(16);
    auto cancelled = Start(clientStream->ReadSomeAsync(buffer, cancel.Token()));
    auto peerRead = Start(ReadUntilFailedAsync(serverStream));
    ASSERT_EQ(cancelled.wait_for(200ms), std::future_status::timeout) << "the read did not wait";
    cancel.Cancel();
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(cancelled.get(), OperationCanceledException);
    ASSERT_EQ(peerRead.wait_for(10s), std::future_status::ready);
    auto error = peerRead.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ApplicationErrorCode(), QuicEndpointOptions{}.StreamReleasedErrorCode);
}

// Stream credit comes back when replaced streams close: 300 replacements in each direction on one
// connection, far past the listening side's limit of 10 and the dialing side's limit of 100.
asio::awaitable<int> ReplaceStreamsAsync(std::shared_ptr<QuicConnection> opener, std::shared_ptr<QuicConnection> acceptor, int count) {
    std::shared_ptr<QuicStream> openerCurrent, acceptorCurrent;
    for (int i = 0; i < count; ++i) {
        auto next = co_await OpenTypedAsync(opener, 2);
        auto [type, accepted] = co_await AcceptTypedAsync(acceptor);
        if (type != 2) co_return i;
        openerCurrent = std::move(next); // the previous stream is released on both sides
        acceptorCurrent = std::move(accepted);
    }
    co_return count;
}

TEST_F(QuicStreamTests, ThreeHundredReplacementStreamsInEachDirection) {
    auto [client, server] = ConnectPair();
    EXPECT_EQ(Run(ReplaceStreamsAsync(client, server, 300), 60s), 300);
    EXPECT_EQ(Run(ReplaceStreamsAsync(server, client, 300), 60s), 300);
}

asio::awaitable<void> DelayAsync(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(QuicStreamTests, IdleTimeoutIsReportedAsSuch) {
    auto [client, server] = ConnectPairWithIdle(300ms, 0ms);
    auto error = Run(Capture(client->AcceptStreamAsync({})), 10s).Error;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Kind(), QuicErrc::IdleTimeout);
    EXPECT_FALSE(client->IsConnected());
}

TEST_F(QuicStreamTests, KeepAliveHoldsAnIdleConnectionOpen) {
    auto [client, server] = ConnectPairWithIdle(300ms, 50ms);
    auto stream = Run(OpenTypedAsync(client, 3));
    Run(DelayAsync(1500ms)); // five idle time-outs without application traffic
    EXPECT_TRUE(client->IsConnected());
    EXPECT_TRUE(server->IsConnected());
    EXPECT_NO_THROW(Run(stream->WriteAsync({}, {}))); // the liveness probe
    auto [type, accepted3] = Run(AcceptTypedAsync(server));
    EXPECT_EQ(type, 3);
}

} // namespace
} // namespace Merrowgate::Quic::Testing
