#pragma once
// Helpers for driving coroutines in the Foundation tests.
#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "Foundation/AsioFwd.h"

namespace Merrowgate::Testing {

// Starts a coroutine on the executor; its result (or error) arrives in the future.
template <class ExecutorOrContext, class T>
std::future<T> Start(ExecutorOrContext&& executor, asio::awaitable<T> work) {
    return asio::co_spawn(std::forward<ExecutorOrContext>(executor), std::move(work), asio::use_future);
}

// The future's result, failing the test instead of hanging when it does not arrive.
template <class T>
T Await(std::future<T>& future, std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("The result did not arrive in time.");
    return future.get();
}

template <class T>
bool IsReady(const std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs the ready handlers of a single-threaded context until none is left.
inline void Drain(asio::io_context& context) {
    context.restart();
    while (context.poll() > 0) {
    }
}

} // namespace Merrowgate::Testing
