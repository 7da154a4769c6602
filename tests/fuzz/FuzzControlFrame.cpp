// Feeds arbitrary bytes to the control-frame reader, both the synchronous decoder and the asynchronous
// reader over a stream that hands out the bytes in small pieces. Both must agree, fail only with
// IoException, and every text they return must survive a round trip through the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/ByteStream.h"
#include "Foundation/Errors.h"
#include "Transfer/ControlFrame.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;

namespace {

// Hands out the input in pieces of at most `piece` bytes, then ends.
class PieceStream final : public IAsyncReadStream {
public:
    PieceStream(std::span<const std::byte> data, std::size_t piece) : data_(data), piece_(piece) {}
    asio::awaitable<std::size_t> ReadSomeAsync(std::span<std::byte> buffer, CancellationToken) override {
        const std::size_t n = std::min({buffer.size(), data_.size(), piece_});
        std::copy_n(data_.begin(), n, buffer.begin());
        data_ = data_.subspan(n);
        co_return n;
    }

private:
    std::span<const std::byte> data_;
    std::size_t piece_;
};

struct Outcome {
    std::vector<std::string> texts;
    bool failed = false;
    bool operator==(const Outcome&) const = default;
};

Outcome DecodeAll(std::span<const std::byte> input) {
    Outcome outcome;
    try {
        while (auto text = DecodeControlFrame(input)) outcome.texts.push_back(std::move(*text));
    } catch (const IoException&) {
        outcome.failed = true;
    }
    return outcome;
}

asio::awaitable<void> ReadAll(IAsyncReadStream& stream, Outcome& outcome) {
    try {
        while (auto text = co_await ReadFrameAsync(stream, CancellationToken::None()))
            outcome.texts.push_back(std::move(*text));
    } catch (const IoException&) {
        outcome.failed = true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data + 1), size - 1);

    const Outcome sync = DecodeAll(input);

    Outcome async;
    PieceStream stream(input, piece);
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(io, ReadAll(stream, async), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::abort(); // only IoException may escape the reader, and ReadAll catches it
    if (!(sync == async)) std::abort();

    for (const auto& text : sync.texts) {
        if (text.size() > (1u << 20)) continue; // keep runs fast; large texts are covered by the unit tests
        const auto frame = EncodeControlFrame(text);
        std::span<const std::byte> again(frame);
        const auto back = DecodeControlFrame(again);
        if (!back || *back != text || !again.empty()) std::abort();
    }
    return 0;
}
