#pragma once
// An in-memory pipe that implements both byte-stream interfaces: what is written can be read back.
// Reads can be limited to small pieces (to exercise partial reads), the writing side can be ended
// (reads then return 0 once the data is used up) or failed (reads then throw).
//
// Use it from one io_context thread (or one strand): a reader waiting for data is woken through its
// own executor.
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "Foundation/ByteStream.h"

namespace Merrowgate::Testing {

class MemoryStream final : public IAsyncReadStream, public IAsyncWriteStream {
public:
    // Each read returns at most maxReadPiece bytes.
    explicit MemoryStream(std::size_t maxReadPiece = std::numeric_limits<std::size_t>::max());
    ~MemoryStream() override;

    asio::awaitable<std::size_t> ReadSomeAsync(std::span<std::byte> buffer, CancellationToken token) override;
    asio::awaitable<void> WriteAsync(std::span<const std::byte> data, CancellationToken token) override;

    // Synchronous feeding, e.g. for hand-made frames.
    void Append(std::span<const std::byte> data);
    void Append(std::string_view text);
    // Ends the writing side: readers get 0 once the buffered data is used up.
    void EndWrite();
    // Fails the stream: the next read (after buffered data) throws this error.
    void Fail(std::exception_ptr error);

    // Everything written so far, in order, including what readers already took.
    std::vector<std::byte> Written() const;
    // Bytes written but not read yet.
    std::size_t Buffered() const;
    // Number of ReadSomeAsync calls that returned data.
    std::size_t ReadCount() const;

private:
    struct Waiter;
    void WakeReader(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::size_t maxReadPiece_;
    std::vector<std::byte> buffer_; // unread bytes start at readPosition_
    std::size_t readPosition_ = 0;
    std::vector<std::byte> written_;
    bool ended_ = false;
    std::exception_ptr error_;
    std::size_t readCount_ = 0;
    std::shared_ptr<Waiter> waiter_;
};

} // namespace Merrowgate::Testing
