#pragma once
// The one way to start work that nobody awaits. Whatever escapes the work is logged with the tag:
// cancellation (OperationCanceledException or Asio's operation_aborted) at Debug "{Tag} Cancelled",
// anything else at Error "{Tag} Failed. Reason: \"{Reason}\"" with the error attached.
//
//   FireAndForget(strand_, ControlLoopAsync(token), "[Control]");
#include <string>
#include <type_traits>
#include <utility>

#include "Foundation/AsioFwd.h"

namespace Merrowgate {

namespace Detail {
void SpawnLogged(const asio::any_io_executor& executor, asio::awaitable<void> work, std::string tag);

template <class T>
asio::awaitable<void> DiscardResult(asio::awaitable<T> work) {
    co_await std::move(work);
}
} // namespace Detail

template <class Executor, class T>
void FireAndForget(const Executor& executor, asio::awaitable<T> work, std::string tag) {
    if constexpr (std::is_void_v<T>) {
        Detail::SpawnLogged(asio::any_io_executor(executor), std::move(work), std::move(tag));
    } else {
        Detail::SpawnLogged(asio::any_io_executor(executor), Detail::DiscardResult(std::move(work)), std::move(tag));
    }
}

} // namespace Merrowgate
