#pragma once
// Runs a coroutine to its end on a private single-threaded io_context and passes on its result or what escaped
// it. For code whose every wait ends on its own (a manual clock, work on the file pool).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "Foundation/AsioFwd.h"

namespace Merrowgate::Testing {

template <class T>
T RunToEnd(asio::awaitable<T> work) {
    asio::io_context context;
    std::exception_ptr error;
    std::optional<T> result;
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
    });
    context.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void RunToEnd(asio::awaitable<void> work) {
    asio::io_context context;
    std::exception_ptr error;
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr e) { error = e; });
    context.run();
    if (error) std::rethrow_exception(error);
}

} // namespace Merrowgate::Testing
