/*
 * Tests how control texts are compressed with Brotli, put behind a four-byte big-endian length and
 * read back, through an asynchronous stream and through a decoder over a byte span. Helpers run
 * one coroutine at a time to its end and build frames by hand, so that a length or payload can be
 * wrong on purpose. Input that ends before a full length is a normal end, while broken or
 * oversized frames must raise an IoException. The last test decodes in a child process because it
 * lowers a process-wide memory limit.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/Errors.h"
#include "Transfer/ControlFrame.h"
#include "ZeroBomb.h"
#include "support/MemoryStream.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;
using Merrowgate::Testing::MemoryStream;
using Merrowgate::Testing::ZeroBomb;

namespace {

// Runs a coroutine to its end on a private io_context; fails the test if it does not end in time.
template <class T>
T AwaitResult(asio::awaitable<T> operation) {
    asio::io_context io;
    std::exception_ptr error;
    std::optional<T> result;
    bool done = false;
    // On an exception the value passed beside it has no meaning, so only the error is kept. It is
    // rethrown after the loop, where the calling test can catch it.
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
        done = true;
    });
    // Only a guard against a hang: frames of 64 MiB take a while on a loaded build machine.
    io.run_for(std::chrono::seconds(120));
    if (!done) throw std::runtime_error("The operation did not end in time.");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// The void form needs its own function, as its completion handler gets only the exception and
// there is no value to store.
void AwaitDone(asio::awaitable<void> operation) {
    asio::io_context io;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    io.run_for(std::chrono::seconds(120));
    if (!done) throw std::runtime_error("The operation did not end in time.");
    if (error) std::rethrow_exception(error);
}

std::optional<std::string> ReadOne(MemoryStream& stream) {
    return AwaitResult(ReadFrameAsync(stream, CancellationToken::None()));
}

// Writes the length with its highest byte first; each conversion to std::byte keeps the low eight
// bits. 258 becomes 00 00 01 02.
std::vector<std::byte> Header(std::uint32_t length) {
    return {std::byte(length >> 24), std::byte(length >> 16), std::byte(length >> 8), std::byte(length)};
}

std::vector<std::byte> TextBytes(std::string_view text) {
    const auto span = std::as_bytes(std::span(text.data(), text.size()));
    return {span.begin(), span.end()};
}

std::vector<std::byte> Concat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes the length from the payload, so these frames are complete and reach the decompressor.
// Tests that need a wrong length call Header directly.
std::vector<std::byte> FrameOf(const std::vector<std::byte>& payload) {
    return Concat(Header(static_cast<std::uint32_t>(payload.size())), payload);
}

// mt19937 yields the same numbers for a given seed everywhere, so a failure can be repeated. Such
// bytes hardly compress, which keeps the frame about as large as the text.
std::string RandomText(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (auto& c : text) c = static_cast<char>(random());
    return text;
}

// Also catches types derived from IoException; other exceptions pass through to the test. Without
// an exception it records a failure and returns an empty string, so the caller's search for a
// message part fails too.
template <class F>
std::string IoErrorOf(F&& action) {
    try {
        action();
    } catch (const IoException& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected an IoException";
    return {};
}

// Decodes in a process whose address space has room for the size limit but not much more, then exits:
// 0 when the frame was refused for its size, 2 for any other I/O error, 3 when memory ran out.
[[noreturn]] void DecodeWithLimitedAddressSpace(const std::vector<std::byte>& frame) {
    // The first number in statm is the virtual size in pages. The limit is that size plus 256 MiB:
    // 50,000 pages of 4096 bytes would give 204,800,000 + 268,435,456 = 473,235,456 bytes.
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t headroom = rlim_t{256} << 20;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    // Stays 1 if decoding returns normally, so a bomb that was accepted has its own exit code.
    int code = 1;
    try {
        std::span<const std::byte> input(frame);
        DecodeControlFrame(input);
    } catch (const IoException& e) {
        code = std::strstr(e.what(), "after decompression") ? 0 : 2;
    } catch (const std::bad_alloc&) {
        code = 3;
    }
    // Ends the child without running destructors or exit handlers, which were set up for the
    // parent test program.
    std::_Exit(code);
}

} // namespace

TEST(ControlFrameTests, TextsSurviveTheRoundTripThroughAStreamReadInSmallPieces) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"Empty", ""},
        {"Command", "PAUSE"},
        {"NonAscii", "BATCH_OFFER:{\"Name\":\"Größe – ファイル 📁\"}"},
        {"EmbeddedNul", std::string("A\0B", 3)},
        {"LargeIncompressible", RandomText(3 * 1024 * 1024 + 17, 7)},
        {"LargeRepetitive", std::string(20 * 1024 * 1024, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pieces of 3 bytes split even the four-byte header. The large texts use 64 KiB to keep
        // the number of reads low.
        MemoryStream stream(c.text.size() > 1024 ? 64 * 1024 : 3);
        AwaitDone(WriteFrameAsync(stream, c.text, CancellationToken::None()));

        const auto written = stream.Written();
        ASSERT_GT(written.size(), ControlFrameHeaderBytes); // a Brotli stream is never empty
        std::span<const std::byte> header(written.data(), ControlFrameHeaderBytes);
        // Each byte is widened before shifting, since a std::byte shifted left stays eight bits
        // wide and would lose its value.
        const std::uint32_t length = (std::to_integer<std::uint32_t>(header[0]) << 24) |
                                     (std::to_integer<std::uint32_t>(header[1]) << 16) |
                                     (std::to_integer<std::uint32_t>(header[2]) << 8) |
                                     std::to_integer<std::uint32_t>(header[3]);
        EXPECT_EQ(length, written.size() - ControlFrameHeaderBytes);
        EXPECT_EQ(written, EncodeControlFrame(c.text));

        // Without this the second read below would wait for another frame instead of reporting the
        // end.
        stream.EndWrite();
        EXPECT_EQ(ReadOne(stream), c.text);
        EXPECT_EQ(ReadOne(stream), std::nullopt);
    }
}

TEST(ControlFrameTests, FramesFollowEachOtherAndAZeroLengthIsTheEmptyText) {
    MemoryStream stream(5);
    AwaitDone(WriteFrameAsync(stream, "READY:42", CancellationToken::None()));
    // The writer does not produce this form: an empty text still compresses to some bytes. The
    // reader must accept both as the empty text.
    stream.Append(Header(0));
    AwaitDone(WriteFrameAsync(stream, "PAUSE", CancellationToken::None()));
    stream.EndWrite();

    EXPECT_EQ(ReadOne(stream), "READY:42");
    EXPECT_EQ(ReadOne(stream), "");
    EXPECT_EQ(ReadOne(stream), "PAUSE");
    EXPECT_EQ(ReadOne(stream), std::nullopt);

    // The same through the synchronous decoder.
    const auto all = stream.Written();
    // The decoder takes the span by reference and moves it past each frame, so repeated calls walk
    // through the buffer. At its end the result is nullopt, which differs from the empty text.
    std::span<const std::byte> input(all);
    EXPECT_EQ(DecodeControlFrame(input), "READY:42");
    EXPECT_EQ(DecodeControlFrame(input), "");
    EXPECT_EQ(DecodeControlFrame(input), "PAUSE");
    EXPECT_TRUE(input.empty());
    EXPECT_EQ(DecodeControlFrame(input), std::nullopt);
}

TEST(ControlFrameTests, ReaderWaitsForAFrameThatArrivesLater) {
    asio::io_context io;
    MemoryStream stream;
    // The outer optional tells whether the read has finished, the inner one holds its result. A
    // single optional could not tell a waiting reader from an ended stream.
    std::optional<std::optional<std::string>> result;
    asio::co_spawn(io, ReadFrameAsync(stream, CancellationToken::None()),
                   [&](std::exception_ptr, std::optional<std::string> text) { result = std::move(text); });
    io.poll();
    ASSERT_FALSE(result.has_value());
    const auto frame = EncodeControlFrame("RESUME_REQUEST");
    // Two bytes are half of the length field, so the reader must keep them and go on waiting.
    stream.Append(std::span(frame).first(2));
    io.poll();
    ASSERT_FALSE(result.has_value());
    stream.Append(std::span(frame).subspan(2));
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "RESUME_REQUEST");
}

TEST(ControlFrameTests, StreamEndingInsideTheLengthFieldIsACleanEnd) {
    // Tries 0 to 3 header bytes. With all four, the length 5 would be known and a missing payload
    // would be an error.
    for (std::size_t n = 0; n < ControlFrameHeaderBytes; ++n) {
        SCOPED_TRACE(n);
        const auto bytes = Header(5);
        MemoryStream stream(1);
        stream.Append(std::span(bytes).first(n));
        stream.EndWrite();
        EXPECT_EQ(ReadOne(stream), std::nullopt);

        std::span<const std::byte> input(bytes.data(), n);
        EXPECT_EQ(DecodeControlFrame(input), std::nullopt);
    }
}

TEST(ControlFrameTests, BadFramesFailWithAnIoError) {
    const auto valid = CompressControlMessage("CANCELLED:FILES_CHANGED");
    auto truncatedBrotli = valid;
    truncatedBrotli.pop_back();
    auto corrupted = valid;
    corrupted[0] = std::byte{0xFF}; // an invalid window-size code

    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        std::string message; // a part of the error message
    };
    // The top bit is checked before the limit: 0x80000005 is also over the limit but must give the
    // invalid size message. 0x7FFFFFFF has that bit clear and gets the limit message.
    const std::vector<Case> cases = {
        {"TopBitSet", Header(0x8000'0000u), "Invalid message size."},
        {"AllBitsSet", Header(0xFFFF'FFFFu), "Invalid message size."},
        {"TopBitSetWithPayload", Concat(Header(0x8000'0005u), TextBytes("PAUSE")), "Invalid message size."},
        {"LengthOverLimit", Header(static_cast<std::uint32_t>(MaxControlFrameBytes + 1)), "exceeds the limit"},
        {"LargestPositiveLength", Header(0x7FFF'FFFFu), "exceeds the limit"},
        {"PayloadTruncated", Concat(Header(static_cast<std::uint32_t>(valid.size())),
                                    std::vector(valid.begin(), valid.end() - 1)),
         "ended inside a control frame"},
        {"PayloadMissing", Header(10), "ended inside a control frame"},
        {"NotBrotli", FrameOf(TextBytes("PAUSE")), "Brotli"},
        {"CorruptedBrotli", FrameOf(corrupted), "Brotli"},
        {"IncompleteBrotli", FrameOf(truncatedBrotli), "incomplete Brotli"},
        {"DataAfterBrotliStream", FrameOf(Concat(valid, TextBytes("X"))), "after the end"},
        {"TwoBrotliStreams", FrameOf(Concat(valid, valid)), "after the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream stays open: a reader that tried to read an over-limit payload would wait and time out.
        const bool keepOpen = c.message != "ended inside a control frame";
        MemoryStream stream(7);
        stream.Append(c.bytes);
        // The two truncated rows need the end of the stream, as nothing else tells the reader that
        // the missing bytes will not come.
        if (!keepOpen) stream.EndWrite();
        EXPECT_NE(IoErrorOf([&] { ReadOne(stream); }).find(c.message), std::string::npos);

        std::span<const std::byte> input(c.bytes);
        EXPECT_NE(IoErrorOf([&] { DecodeControlFrame(input); }).find(c.message), std::string::npos);
    }
}

TEST(ControlFrameTests, MessagesUpToTheLimitPassAndLargerOnesAreRefused) {
    const std::string overLimit(MaxControlMessageBytes + 1, 'a');
    const std::string_view atLimit = std::string_view(overLimit).substr(0, MaxControlMessageBytes);
    EXPECT_EQ(DecompressControlMessage(CompressControlMessage(atLimit)).size(), MaxControlMessageBytes);

    EXPECT_NE(IoErrorOf([&] { CompressControlMessage(overLimit); }).find("exceeds the limit"), std::string::npos);
    // The size is checked before anything is written, so a refused message leaves no partial frame
    // on the stream.
    MemoryStream unused;
    EXPECT_NE(IoErrorOf([&] { AwaitDone(WriteFrameAsync(unused, overLimit, CancellationToken::None())); })
                  .find("exceeds the limit"),
              std::string::npos);
    EXPECT_TRUE(unused.Written().empty());

    EXPECT_THROW(CompressControlMessage(overLimit), ControlMessageTooLargeException);

    // A peer that sends one byte more than the limit is refused by the reader, with an error of its own type
    // (the frame was read whole); invalid Brotli data is not taken for it.
    MemoryStream incoming;
    // The same open stream serves all three frames. Each refused frame must be consumed whole, or
    // the next read would start inside its payload.
    incoming.Append(FrameOf(ZeroBomb(MaxControlMessageBytes + 1)));
    EXPECT_NE(IoErrorOf([&] { ReadOne(incoming); }).find("after decompression"), std::string::npos);
    incoming.Append(FrameOf(ZeroBomb(MaxControlMessageBytes + 1)));
    EXPECT_THROW(ReadOne(incoming), ControlMessageTooLargeException);
    // Half the limit rules out size as the cause, so only the missing last byte can make the read
    // fail.
    auto truncated = ZeroBomb(MaxControlMessageBytes / 2);
    truncated.pop_back();
    incoming.Append(FrameOf(truncated));
    try {
        ReadOne(incoming);
        ADD_FAILURE() << "an incomplete stream was read";
    } catch (const ControlMessageTooLargeException&) {
        ADD_FAILURE() << "an incomplete stream was taken for an over-limit message";
    } catch (const IoException& e) {
        EXPECT_NE(std::string(e.what()).find("incomplete Brotli"), std::string::npos) << e.what();
    }
}

// A small frame that inflates to 512 MiB. The reader stops at the limit; to show that memory stays
// bounded, the decoding runs in a child whose address space leaves room for the limit, not the bomb.
TEST(ControlFrameTests, BrotliBombIsRefusedWithBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit this test sets";
#endif
    const auto bomb = FrameOf(ZeroBomb(std::size_t{512} << 20));
    // A frame over the limit would be refused by its length alone, and decompression would not be
    // tested.
    ASSERT_LT(bomb.size(), MaxControlFrameBytes);
    // The statement runs in a child process, so the lowered limit and the exit do not reach the
    // other tests. The child has 256 MiB of headroom, half of what the full text needs.
    EXPECT_EXIT(DecodeWithLimitedAddressSpace(bomb), testing::ExitedWithCode(0), "");
}
