#pragma once
// Reading the peer's control frames so that one frame over the size limits costs the session nothing: its
// bytes are read and dropped (never held), and the channel goes on with the next frame.
#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/AsioFwd.h"
#include "Foundation/ByteStream.h"
#include "Foundation/Cancellation.h"

namespace Merrowgate::Transfer {

struct ControlFrameRead {
    enum class Kind {
        Text,      // a frame within the limits: Text holds its message
        Oversized, // a frame longer than MaxControlFrameBytes: Length bytes were read and dropped
        Inflating, // a frame within MaxControlFrameBytes whose message decompresses past MaxControlMessageBytes:
                   // read whole, decoded up to the limit and dropped
        Ended,     // the peer ended the stream between frames
    };
    Kind Result = Kind::Ended;
    std::string Text;
    std::uint64_t Length = 0;
};

// As ReadFrameAsync, except that a frame whose length field is over MaxControlFrameBytes is skipped and
// reported as Oversized, and one whose message decompresses past MaxControlMessageBytes is dropped and
// reported as Inflating. A negative length, the stream ending inside a frame and an unreadable payload
// (invalid or incomplete Brotli data) still throw IoException (after those the channel cannot be trusted).
asio::awaitable<ControlFrameRead> ReadFrameOrSkipOversizedAsync(IAsyncReadStream& stream, CancellationToken token);

// The control channel's reader: as ReadFrameAsync, except that a frame over either limit is dropped (with a
// Warning line) and stands for what alone grows that large, a batch offer, whose manifest cannot be read: the
// text is "BATCH_OFFER:" with nothing after it, which is answered as a malformed manifest.
asio::awaitable<std::optional<std::string>> ReadControlFrameAsync(IAsyncReadStream& stream, CancellationToken token);

} // namespace Merrowgate::Transfer
