#pragma once
// Bridges CancellationToken to Asio's per-operation cancellation slots. Include only in .cpp files:
// it pulls in co_spawn.
//
// Qt defines `emit` as an empty macro; a desktop-program file that includes Qt's headers first would lose
// cancellation_signal::emit here (in a unity build any file of the unit may have done so).
#pragma push_macro("emit")
#undef emit
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"

namespace Merrowgate {

// Emits a terminal cancellation on the slot, on the given executor, when the token is cancelled.
// Keep it alive for the whole operation.
class CancellationBridge {
public:
    CancellationBridge(const CancellationToken& token, asio::any_io_executor executor)
        : signal_(std::make_shared<asio::cancellation_signal>()) {
        registration_ = token.Register([signal = signal_, executor]() mutable {
            asio::dispatch(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
        });
    }
    asio::cancellation_slot Slot() { return signal_->slot(); }

private:
    std::shared_ptr<asio::cancellation_signal> signal_;
    CancellationRegistration registration_;
};

namespace Detail {
// The body of the coroutine that WithCancellation spawns. Once the operation has ended, the spawned thread no
// longer throws at a co_await whose cancellation was requested: co_spawn's own entry point awaits a post after an
// operation that never switched context, and with the cancellation already emitted that await would throw outside
// any handler, out of the io_context's run() (std::terminate).
template <class T>
asio::awaitable<T> EndWithoutThrowingOnCancel(asio::awaitable<T> operation) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(operation);
        } catch (...) {
            error = std::current_exception();
        }
        co_await asio::this_coro::throw_if_cancelled(false);
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await std::move(operation));
        } catch (...) {
            error = std::current_exception();
        }
        co_await asio::this_coro::throw_if_cancelled(false);
        if (error) std::rethrow_exception(error);
        co_return std::move(*result);
    }
}
} // namespace Detail

// Runs the operation on the current executor; when the token is cancelled the operation is cancelled
// through its slot and OperationCanceledException is thrown.
template <class T>
asio::awaitable<T> WithCancellation(asio::awaitable<T> operation, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    auto executor = co_await asio::this_coro::executor;
    if (!token.CanBeCanceled()) co_return co_await std::move(operation);
    CancellationBridge bridge(token, executor);
    try {
        co_return co_await asio::co_spawn(executor, Detail::EndWithoutThrowingOnCancel(std::move(operation)),
                                          asio::bind_cancellation_slot(bridge.Slot(), asio::use_awaitable));
    } catch (const boost::system::system_error&) {
        if (token.IsCancellationRequested()) throw OperationCanceledException();
        throw;
    }
}

} // namespace Merrowgate

#pragma pop_macro("emit")
