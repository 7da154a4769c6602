#pragma once
// A Brotli stream that inflates to far more than it weighs, for the control-frame readers' tests.
#include <brotli/encode.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Merrowgate::Testing {

// A Brotli stream of `size` zero bytes, produced piece by piece so that the test never holds the
// plain text: a small payload that inflates to far more than it weighs.
inline std::vector<std::byte> ZeroBomb(std::size_t size) {
    BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 1);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LGWIN, 24);
    const std::vector<std::uint8_t> zeros(1 << 20);
    std::vector<std::byte> out;
    std::uint8_t buffer[1 << 16];
    std::size_t remaining = size;
    for (;;) {
        const std::size_t piece = std::min(remaining, zeros.size());
        const auto op = piece == remaining ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        std::size_t availableIn = piece;
        const std::uint8_t* nextIn = zeros.data();
        do {
            std::size_t availableOut = sizeof buffer;
            std::uint8_t* nextOut = buffer;
            if (!BrotliEncoderCompressStream(encoder, op, &availableIn, &nextIn, &availableOut, &nextOut, nullptr))
                throw std::runtime_error("Brotli encoder failed.");
            const auto produced = sizeof buffer - availableOut;
            const auto* bytes = reinterpret_cast<const std::byte*>(buffer);
            out.insert(out.end(), bytes, bytes + produced);
        } while (availableIn > 0 || BrotliEncoderHasMoreOutput(encoder) ||
                 (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(encoder)));
        remaining -= piece;
        if (op == BROTLI_OPERATION_FINISH) break;
    }
    BrotliEncoderDestroyInstance(encoder);
    return out;
}

} // namespace Merrowgate::Testing
