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

#include <memory>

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

// Runs the operation on the current executor; when the token is cancelled the operation is cancelled
// through its slot and OperationCanceledException is thrown.
template <class T>
asio::awaitable<T> WithCancellation(asio::awaitable<T> operation, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    auto executor = co_await asio::this_coro::executor;
    if (!token.CanBeCanceled()) co_return co_await std::move(operation);
    CancellationBridge bridge(token, executor);
    try {
        co_return co_await asio::co_spawn(executor, std::move(operation),
                                          asio::bind_cancellation_slot(bridge.Slot(), asio::use_awaitable));
    } catch (const boost::system::system_error&) {
        if (token.IsCancellationRequested()) throw OperationCanceledException();
        throw;
    }
}

} // namespace Merrowgate

#pragma pop_macro("emit")
