#include "Transfer/ControlFrame.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "Foundation/Errors.h"

namespace Merrowgate::Transfer {

namespace {

constexpr int BrotliQuality = 1;
constexpr int BrotliWindowBits = 22;
// Output is produced in pieces of this size, so a payload that inflates far beyond the limit costs at
// most the limit plus one piece.
constexpr std::size_t DecodeChunkBytes = 64 * 1024;
// First size of the buffer a payload is read into; it doubles as the bytes arrive.
constexpr std::size_t PayloadStartBytes = 64 * 1024;

std::string SizeText(std::size_t bytes) { return std::to_string(bytes); }

[[noreturn]] void ThrowInvalidSize() { throw IoException("Invalid message size."); }

[[noreturn]] void ThrowFrameTooLarge(std::uint64_t length) {
    throw IoException("Control frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                      SizeText(MaxControlFrameBytes) + " bytes.");
}

[[noreturn]] void ThrowMessageTooLarge() { throw ControlMessageTooLargeException(); }

[[noreturn]] void ThrowTruncatedPayload() {
    throw IoException("The stream ended inside a control frame.");
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

// Checks the length field and returns the payload size.
std::size_t PayloadLength(std::span<const std::byte, ControlFrameHeaderBytes> header) {
    const std::uint32_t raw = (std::to_integer<std::uint32_t>(header[0]) << 24) |
                              (std::to_integer<std::uint32_t>(header[1]) << 16) |
                              (std::to_integer<std::uint32_t>(header[2]) << 8) |
                              std::to_integer<std::uint32_t>(header[3]);
    if (raw & 0x8000'0000u) ThrowInvalidSize();
    if (raw > MaxControlFrameBytes) ThrowFrameTooLarge(raw);
    return raw;
}

void WriteHeader(std::byte* out, std::size_t length) {
    const auto value = static_cast<std::uint32_t>(length);
    out[0] = static_cast<std::byte>(value >> 24);
    out[1] = static_cast<std::byte>(value >> 16);
    out[2] = static_cast<std::byte>(value >> 8);
    out[3] = static_cast<std::byte>(value);
}

// Compresses into a buffer that starts with `reserve` unused bytes (room for the length field).
std::vector<std::byte> Compress(std::string_view text, std::size_t reserve) {
    if (text.size() > MaxControlMessageBytes) ThrowMessageTooLarge();
    std::size_t capacity = BrotliEncoderMaxCompressedSize(text.size());
    if (capacity == 0) ThrowMessageTooLarge();
    std::vector<std::byte> out(reserve + capacity);
    std::size_t written = capacity;
    const auto ok = BrotliEncoderCompress(BrotliQuality, BrotliWindowBits, BROTLI_MODE_GENERIC, text.size(),
                                          reinterpret_cast<const std::uint8_t*>(text.data()), &written,
                                          reinterpret_cast<std::uint8_t*>(out.data() + reserve));
    if (ok != BROTLI_TRUE) throw IoException("Brotli compression of a control message failed.");
    if (written > MaxControlFrameBytes) ThrowFrameTooLarge(written);
    out.resize(reserve + written);
    return out;
}

std::vector<std::byte> EncodeFrame(std::string_view text) {
    auto frame = Compress(text, ControlFrameHeaderBytes);
    WriteHeader(frame.data(), frame.size() - ControlFrameHeaderBytes);
    return frame;
}

asio::awaitable<void> WriteEncodedFrameAsync(IAsyncWriteStream& stream, std::vector<std::byte> frame,
                                             CancellationToken token) {
    co_await stream.WriteAsync(frame, token);
}

// Fills the buffer unless the stream ends first; returns the bytes read.
asio::awaitable<std::size_t> ReadFullAsync(IAsyncReadStream& stream, std::span<std::byte> buffer,
                                           CancellationToken token) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        token.ThrowIfCancellationRequested();
        const auto n = co_await stream.ReadSomeAsync(buffer.subspan(filled), token);
        if (n == 0) break;
        filled += n;
    }
    co_return filled;
}

} // namespace

ControlMessageTooLargeException::ControlMessageTooLargeException()
    : IoException("Control message exceeds the limit of " + std::to_string(MaxControlMessageBytes) +
                  " bytes after decompression.") {}

std::vector<std::byte> CompressControlMessage(std::string_view text) { return Compress(text, 0); }

std::string DecompressControlMessage(std::span<const std::byte> payload) {
    if (payload.empty()) return {};
    if (payload.size() > MaxControlFrameBytes) ThrowFrameTooLarge(payload.size());

    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) throw IoException("Could not create a Brotli decoder.");

    std::string text;
    auto nextIn = reinterpret_cast<const std::uint8_t*>(payload.data());
    std::size_t availableIn = payload.size();
    for (;;) {
        // Never let the output grow past the limit: offer at most one byte beyond it, so that a
        // stream that would exceed the limit is caught without inflating it further.
        const std::size_t room = MaxControlMessageBytes + 1 - text.size();
        const std::size_t piece = std::min(DecodeChunkBytes, room);
        const std::size_t before = text.size();
        if (text.capacity() < before + piece) {
            // Grow geometrically but never beyond the limit (plus the one probe byte).
            text.reserve(std::min(std::max(text.capacity() * 2, before + piece), MaxControlMessageBytes + 1));
        }
        text.resize(before + piece);
        auto nextOut = reinterpret_cast<std::uint8_t*>(text.data() + before);
        std::size_t availableOut = piece;
        const auto result = BrotliDecoderDecompressStream(decoder.get(), &availableIn, &nextIn, &availableOut,
                                                          &nextOut, nullptr);
        text.resize(before + piece - availableOut);
        if (text.size() > MaxControlMessageBytes) ThrowMessageTooLarge();

        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (availableIn != 0) throw IoException("Control frame holds data after the end of its Brotli stream.");
            return text;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            throw IoException("Control frame holds an incomplete Brotli stream.");
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            throw IoException(std::string("Control frame holds invalid Brotli data: ") +
                              BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())) + ".");
        }
    }
}

std::vector<std::byte> EncodeControlFrame(std::string_view text) { return EncodeFrame(text); }

std::optional<std::string> DecodeControlFrame(std::span<const std::byte>& input) {
    if (input.size() < ControlFrameHeaderBytes) {
        input = input.subspan(input.size());
        return std::nullopt;
    }
    const std::size_t length = PayloadLength(input.first<ControlFrameHeaderBytes>());
    if (input.size() - ControlFrameHeaderBytes < length) {
        input = input.subspan(input.size());
        ThrowTruncatedPayload();
    }
    const auto payload = input.subspan(ControlFrameHeaderBytes, length);
    input = input.subspan(ControlFrameHeaderBytes + length);
    return DecompressControlMessage(payload);
}

asio::awaitable<void> WriteFrameAsync(IAsyncWriteStream& stream, std::string_view text, CancellationToken token) {
    // Compressed before the coroutine starts, so the text need not outlive this call.
    return WriteEncodedFrameAsync(stream, EncodeFrame(text), std::move(token));
}

asio::awaitable<std::optional<std::string>> ReadFrameAsync(IAsyncReadStream& stream, CancellationToken token) {
    std::array<std::byte, ControlFrameHeaderBytes> header{};
    if (co_await ReadFullAsync(stream, header, token) < header.size()) co_return std::nullopt;
    const std::size_t length = PayloadLength(header);
    if (length == 0) co_return std::string();

    // The buffer grows with the bytes that actually arrive, so a length field alone does not make this
    // side allocate the whole frame.
    std::vector<std::byte> payload;
    while (payload.size() < length) {
        const std::size_t filled = payload.size();
        payload.resize(std::min(length, std::max(PayloadStartBytes, filled * 2)));
        const auto n = co_await ReadFullAsync(stream, std::span(payload).subspan(filled), token);
        if (filled + n < payload.size()) ThrowTruncatedPayload();
    }
    co_return DecompressControlMessage(payload);
}

} // namespace Merrowgate::Transfer
