/*
 * Reads control frames so that one too large to accept costs only that message and not the
 * channel. The lower function reads the length field, then either drains an oversized payload or
 * reads and decompresses it, and reports which case occurred. The upper one turns that result into
 * a text, logging each dropped frame and returning a substitute for it. Both need to be the
 * stream's only reader, since each frame starts where the previous one ended.
 */
#include "Transfer/ControlFrameReader.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Transfer/ControlCommand.h"
#include "Transfer/ControlFrame.h"

namespace Merrowgate::Transfer {

namespace {

// Dropped bytes go through a buffer of this size.
constexpr std::size_t DiscardChunkBytes = 64 * 1024;
// First size of the buffer a payload is read into; it doubles as the bytes arrive.
constexpr std::size_t FirstPayloadBytes = 64 * 1024;

// Reads until the buffer is full or the stream ends; returns the bytes read.
asio::awaitable<std::size_t> ReadUntilFullAsync(IAsyncReadStream& stream, std::span<std::byte> buffer, const CancellationToken& token) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const auto n = co_await stream.ReadSomeAsync(buffer.subspan(filled), token);
        if (n == 0) break;
        filled += n;
    }
    co_return filled;
}

[[noreturn]] void ThrowTruncated() { throw IoException("The stream ended inside a control frame."); }

} // namespace

asio::awaitable<ControlFrameRead> ReadFrameOrSkipOversizedAsync(IAsyncReadStream& stream, CancellationToken token) {
    std::array<std::byte, ControlFrameHeaderBytes> header{};
    // A stream that ends before or inside the length field gives a default result, not an
    // exception.
    if (co_await ReadUntilFullAsync(stream, header, token) < header.size()) co_return ControlFrameRead{};
    const std::uint32_t length = (std::to_integer<std::uint32_t>(header[0]) << 24) | (std::to_integer<std::uint32_t>(header[1]) << 16) |
                                 (std::to_integer<std::uint32_t>(header[2]) << 8) | std::to_integer<std::uint32_t>(header[3]);
    // The length is signed on the wire, so a set top bit means a negative number. Checking it
    // first keeps 0xFFFFFFFF from being drained as a frame of almost 4 GiB.
    if (length & 0x8000'0000u) throw IoException("Invalid message size.");
    ControlFrameRead read;
    read.Length = length;
    if (length > MaxControlFrameBytes) {
        std::vector<std::byte> sink(DiscardChunkBytes);
        std::uint64_t left = length;
        while (left > 0) {
            // Never ask for more than is left of this payload: bytes beyond it belong to the next
            // frame's length field, and swallowing them would misalign every later read.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sink.size()));
            const auto n = co_await stream.ReadSomeAsync(std::span(sink).first(want), token);
            if (n == 0) ThrowTruncated();
            left -= n;
        }
        read.Result = ControlFrameRead::Kind::Oversized;
        co_return read;
    }
    read.Result = ControlFrameRead::Kind::Text;
    if (length == 0) co_return read;
    // The buffer grows with the bytes that actually arrive: a length field alone allocates nothing large.
    std::vector<std::byte> payload;
    while (payload.size() < length) {
        const std::size_t filled = payload.size();
        // For a length of 200000 the buffer grows to 65536, then 131072, then 200000 bytes, each
        // step only after the previous size has been filled.
        payload.resize(std::min<std::size_t>(length, std::max(FirstPayloadBytes, filled * 2)));
        const auto n = co_await ReadUntilFullAsync(stream, std::span(payload).subspan(filled), token);
        if (filled + n < payload.size()) ThrowTruncated();
    }
    try {
        read.Text = DecompressControlMessage(payload);
    } catch (const ControlMessageTooLargeException&) {
        // The payload has been read in full by now, so the stream already stands at the next
        // frame. Other decompression errors, such as invalid Brotli data, are not caught and reach
        // the caller.
        read.Result = ControlFrameRead::Kind::Inflating;
    }
    co_return read;
}

asio::awaitable<std::optional<std::string>> ReadControlFrameAsync(IAsyncReadStream& stream, CancellationToken token) {
    auto frame = co_await ReadFrameOrSkipOversizedAsync(stream, std::move(token));
    switch (frame.Result) {
    // nullopt is kept for the end of the stream, so a dropped frame has to return some text
    // instead.
    case ControlFrameRead::Kind::Ended: co_return std::nullopt;
    case ControlFrameRead::Kind::Text: co_return std::move(frame.Text);
    case ControlFrameRead::Kind::Oversized:
        Log::Warning("[Control] Dropped a control frame of {Bytes} bytes, over the limit of {Limit} bytes.", frame.Length,
                     MaxControlFrameBytes);
        break;
    case ControlFrameRead::Kind::Inflating:
        Log::Warning("[Control] Dropped a control frame of {Bytes} bytes that decompresses past the limit of {Limit} bytes.",
                     frame.Length, MaxControlMessageBytes);
        break;
    }
    // The substitute is "BATCH_OFFER:" with nothing after it, which ParseControlCommand reads as a
    // BatchOffer with an empty manifest, whatever kind of message was dropped.
    co_return ControlMessage::BatchOffer({});
}

} // namespace Merrowgate::Transfer
