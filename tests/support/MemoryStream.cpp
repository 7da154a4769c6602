/*
 * Passes bytes from writers to an awaiting reader through a buffer guarded by one mutex.
 * ReadSomeAsync takes what is buffered or parks on a timer; Append, EndWrite, Fail and
 * cancellation wake it to look again. Everything appended is also kept in written_, whatever has
 * been read. Only one waiter is remembered, so at most one read may be parked at a time.
 */
#include "support/MemoryStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/Errors.h"

namespace Merrowgate::Testing {

// A reader parked until data, the end of the stream or cancellation arrives. Waking sets the timer's
// expiry into the past, which completes a pending wait and makes a wait that has not started yet
// complete at once.
struct MemoryStream::Waiter : std::enable_shared_from_this<Waiter> {
    explicit Waiter(asio::any_io_executor executor)
        : executor_(executor), timer_(executor, asio::steady_timer::time_point::max()) {}

    void Wake() {
        // Posting moves the timer change to the reader's executor, as a timer must not be used
        // from two threads at once. The captured pointer keeps the waiter alive until then.
        asio::post(executor_, [self = shared_from_this()] {
            self->timer_.expires_at(asio::steady_timer::time_point::min());
        });
    }

    asio::any_io_executor executor_;
    asio::steady_timer timer_;
};

// A piece size of 0 would make reads return 0, which means the end of the stream, so it is raised
// to 1.
MemoryStream::MemoryStream(std::size_t maxReadPiece) : maxReadPiece_(std::max<std::size_t>(maxReadPiece, 1)) {}

MemoryStream::~MemoryStream() = default;

asio::awaitable<std::size_t> MemoryStream::ReadSomeAsync(std::span<std::byte> buffer, CancellationToken token) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            const std::size_t available = buffer_.size() - readPosition_;
            // Buffered data comes before an error or the end, so a reader first drains what was
            // written. With 6 bytes available and a piece limit of 4, a large buffer gets 4, then
            // 2.
            if (available > 0 && !buffer.empty()) {
                const std::size_t n = std::min({buffer.size(), available, maxReadPiece_});
                std::memcpy(buffer.data(), buffer_.data() + readPosition_, n);
                readPosition_ += n;
                if (readPosition_ == buffer_.size()) {
                    buffer_.clear();
                    readPosition_ = 0;
                }
                ++readCount_;
                co_return n;
            }
            if (buffer.empty()) co_return 0;
            if (error_) std::rethrow_exception(error_);
            if (ended_) co_return 0;
            token.ThrowIfCancellationRequested();
            waiter = std::make_shared<Waiter>(executor);
            // Stored under the same lock as the check for data, so an Append in between cannot
            // miss the reader.
            waiter_ = waiter;
        }
        auto registration = token.Register([waiter] { waiter->Wake(); });
        // Moving the expiry cancels the wait with an error; as_tuple returns that as a value
        // instead of throwing.
        co_await waiter->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lock(mutex_);
            // A writer may already have taken this waiter, and another may stand in its place.
            if (waiter_ == waiter) waiter_.reset();
        }
        token.ThrowIfCancellationRequested();
    }
}

asio::awaitable<void> MemoryStream::WriteAsync(std::span<const std::byte> data, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    Append(data);
    co_return;
}

void MemoryStream::Append(std::span<const std::byte> data) {
    std::unique_lock lock(mutex_);
    if (ended_) throw InvalidOperationException("The memory stream's writing side has ended.");
    // Drops the read part once it is at least half the buffer: with 6 of 10 bytes read, 4 are
    // moved. A move thus costs no more than the bytes already read.
    if (readPosition_ > 0 && readPosition_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readPosition_));
        readPosition_ = 0;
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    written_.insert(written_.end(), data.begin(), data.end());
    WakeReader(lock);
}

void MemoryStream::Append(std::string_view text) { Append(std::as_bytes(std::span(text.data(), text.size()))); }

void MemoryStream::EndWrite() {
    std::unique_lock lock(mutex_);
    ended_ = true;
    WakeReader(lock);
}

void MemoryStream::Fail(std::exception_ptr error) {
    std::unique_lock lock(mutex_);
    error_ = std::move(error);
    WakeReader(lock);
}

std::vector<std::byte> MemoryStream::Written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::size_t MemoryStream::Buffered() const {
    std::lock_guard lock(mutex_);
    return buffer_.size() - readPosition_;
}

std::size_t MemoryStream::ReadCount() const {
    std::lock_guard lock(mutex_);
    return readCount_;
}

// Expects the lock held and returns with it released, so callers must not touch guarded state
// afterwards. Taking the waiter out means it is woken by one writer only.
void MemoryStream::WakeReader(std::unique_lock<std::mutex>& lock) {
    auto waiter = std::exchange(waiter_, nullptr);
    lock.unlock();
    if (waiter) waiter->Wake();
}

} // namespace Merrowgate::Testing
