#pragma once
// Framing of the control stream. Each control message is one frame: a 4-byte big-endian signed length N
// followed by N bytes holding one complete Brotli stream (quality 1, 22-bit window) whose content is the
// message text in UTF-8. A length of 0 stands for the empty text.
//
// Frames come from the peer, so the reader bounds both the compressed length and the decompressed size
// and fails with an IoException instead of allocating whatever the peer asks for.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/ByteStream.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"

namespace Merrowgate::Transfer {

// Largest compressed payload a frame may carry.
inline constexpr std::size_t MaxControlFrameBytes = 16u * 1024 * 1024;
// Largest message text a frame may decompress to.
inline constexpr std::size_t MaxControlMessageBytes = 64u * 1024 * 1024;
// Size of the length field in front of every payload.
inline constexpr std::size_t ControlFrameHeaderBytes = 4;

// A control message over MaxControlMessageBytes: a text too long to send, or a payload that decompresses past
// the limit (decoding stopped there). The frame itself was read whole, so the channel can go on with the next.
class ControlMessageTooLargeException : public IoException {
public:
    ControlMessageTooLargeException();
};

// Compresses a text into one complete Brotli stream (never empty, also for the empty text).
// Throws IoException when the text or its compressed form exceeds the limits above
// (ControlMessageTooLargeException for the text).
std::vector<std::byte> CompressControlMessage(std::string_view text);

// Decompresses one complete Brotli stream. An empty payload gives the empty text. Throws IoException
// when the payload is not exactly one valid, complete Brotli stream, and ControlMessageTooLargeException
// when it decompresses to more than MaxControlMessageBytes (decoding stops at the limit; memory stays bounded).
std::string DecompressControlMessage(std::span<const std::byte> payload);

// The whole frame (length field and payload) for a text.
std::vector<std::byte> EncodeControlFrame(std::string_view text);

// Reads one frame from the front of the buffer and advances the buffer past it. Returns nullopt when
// the buffer ends inside (or at the start of) the length field: the clean end of a stream. Throws
// IoException for a negative or oversized length, a buffer that ends inside the payload, and invalid
// Brotli data; after an error the buffer's position is unspecified (the channel is finished anyway).
std::optional<std::string> DecodeControlFrame(std::span<const std::byte>& input);

// Writes one frame (length field and payload in one write). The text is compressed at the call, so it
// need not outlive it; a text over the limits throws IoException there. The caller makes sure that only
// one writer uses the stream at a time.
asio::awaitable<void> WriteFrameAsync(IAsyncWriteStream& stream, std::string_view text, CancellationToken token);

// Reads one frame. nullopt means the peer ended the stream between frames (also inside the length
// field); the stream ending inside the payload, an invalid length and invalid Brotli data throw
// IoException.
asio::awaitable<std::optional<std::string>> ReadFrameAsync(IAsyncReadStream& stream, CancellationToken token);

} // namespace Merrowgate::Transfer
