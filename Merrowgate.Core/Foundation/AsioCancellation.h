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
#include <boost/asio/strand.hpp>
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

namespace Detail {
// The body of the coroutine that WithCancellation spawns on a strand of its own. The token's callback is registered
// here, once the thread runs on that strand, and it emits through the same strand: a cancel from any thread reaches
// the operation between two of its steps, never while co_spawn sets the thread up or while the operation starts (on
// an io_context served by several threads the emission used to run beside either: a lost cancellation, or an
// exception thrown from co_spawn's own first await, out of run()).
// Once the operation has ended, the thread no longer throws at a co_await whose cancellation was requested:
// co_spawn's entry point awaits a post after an operation that never switched context, and with the cancellation
// already emitted that await would throw outside any handler, out of run() (std::terminate).
template <class T>
asio::awaitable<T> RunCancellable(asio::awaitable<T> operation, CancellationToken token,
                                  std::shared_ptr<asio::cancellation_signal> signal) {
    auto strand = co_await asio::this_coro::executor;
    auto registration = [&] {
        return token.Register([signal, strand] {
            asio::dispatch(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        });
    };
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        try {
            auto registered = registration();
            co_await std::move(operation);
        } catch (...) {
            error = std::current_exception();
        }
        co_await asio::this_coro::throw_if_cancelled(false);
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        try {
            auto registered = registration();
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

// Runs the operation; when the token is cancelled the operation is cancelled through its slot and
// OperationCanceledException is thrown. The operation runs on a strand over the current executor, so what it
// awaits completes there, serialised with the caller's own strand if it has one.
template <class T>
asio::awaitable<T> WithCancellation(asio::awaitable<T> operation, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    auto executor = co_await asio::this_coro::executor;
    if (!token.CanBeCanceled()) co_return co_await std::move(operation);
    auto strand = asio::any_io_executor(asio::make_strand(executor));
    auto signal = std::make_shared<asio::cancellation_signal>();
    try {
        co_return co_await asio::co_spawn(strand, Detail::RunCancellable(std::move(operation), token, signal),
                                          asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    } catch (const boost::system::system_error&) {
        if (token.IsCancellationRequested()) throw OperationCanceledException();
        throw;
    }
}

} // namespace Merrowgate

#pragma pop_macro("emit")
