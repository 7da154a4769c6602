#pragma once
// Small pieces shared by the QUIC layer's internals: the strand type, the clock, failure records and
// a strand-bound signal that coroutines wait on. Only for Quic/*.cpp.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"
#include "Quic/QuicErrc.h"

namespace Merrowgate::Quic::Detail {

using Strand = asio::strand<asio::any_io_executor>;

// ngtcp2 timestamps: steady-clock nanoseconds.
inline std::uint64_t Now() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
inline std::chrono::steady_clock::time_point FromTimestamp(std::uint64_t ts) noexcept {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

// Why an operation failed: the kind, the application code if any and who caused it.
struct Failure {
    Failure() = default;
    Failure(QuicErrc kind, std::optional<std::uint64_t> code, bool byPeer, std::optional<CertificatePin> pinMismatch = std::nullopt)
        : Kind(kind), Code(code), ByPeer(byPeer), PinMismatch(std::move(pinMismatch)) {}

    QuicErrc Kind = QuicErrc::TransportError;
    std::optional<std::uint64_t> Code;
    bool ByPeer = false;
    std::optional<CertificatePin> PinMismatch; // AuthenticationFailed by our pin check

    [[noreturn]] void Throw() const;
    std::string Describe() const;

    // The peer aborted a stream with the code.
    static Failure PeerStreamAbort(std::uint64_t code) {
        return {QuicErrc::StreamAborted, code, true};
    }
    // This side aborted, closed or released.
    static Failure Local(std::uint64_t code) { return {QuicErrc::OperationAborted, code, false}; }
};

// A level-triggered wake-up for coroutines on one strand: waiters re-check their condition after
// every NotifyAll. Touched only on the strand, so no wake-up is lost between test and wait. Waiters
// are parked completion handlers, not timers: a timer wait can reprogram the kernel timer, and
// bulk transfers wait and wake thousands of times a second.
class Signal {
public:
    explicit Signal(const Strand& strand) : strand_(strand) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    asio::awaitable<void> WaitAsync() {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) { waiters_.emplace_back(std::move(handler)); }, asio::use_awaitable);
    }
    void NotifyAll() {
        if (waiters_.empty()) return;
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto& waiter : waiters) asio::post(strand_, std::move(waiter));
    }
    // Drops the waiters without resuming them, for an executor that is going away: Asio then destroys
    // their coroutine frames instead of leaving them suspended.
    void Abandon() noexcept { waiters_.clear(); }

private:
    Strand strand_;
    std::vector<asio::any_completion_handler<void()>> waiters_;
};

// Waits on the signal once; wakes early when the token is cancelled. The owner keeps the signal alive
// for the cancellation callback. Returns false when the token was cancelled.
template <class Owner>
asio::awaitable<bool> WaitOrCancelAsync(Signal& signal, const std::shared_ptr<Owner>& owner, const Strand& strand,
                                        const CancellationToken& token) {
    if (token.IsCancellationRequested()) co_return false;
    CancellationRegistration registration;
    if (token.CanBeCanceled()) {
        registration = token.Register([owner, &signal, strand] { asio::post(strand, [owner, &signal] { signal.NotifyAll(); }); });
    }
    co_await signal.WaitAsync();
    co_return !token.IsCancellationRequested();
}

} // namespace Merrowgate::Quic::Detail
