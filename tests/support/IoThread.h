#pragma once
// An io_context served by background threads (Foundation's IoRuntime), and a way to run a coroutine on it from a
// test and wait for its result with a time-out.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>

#include "Foundation/AsioFwd.h"
#include "Foundation/IoRuntime.h"

namespace Merrowgate::Testing {

class IoThread {
public:
    explicit IoThread(int threads = 2) : IoThread(threads, nullptr) {}
    // Each thread first calls setUp (e.g. to enter a network namespace); the constructor waits for all of them and
    // passes on the first error, after stopping the threads.
    IoThread(int threads, std::function<void()> setUp) : runtime_(threads, std::move(setUp)) {}
    // A test disposes what it started; what is still in flight then (a blocking job that keeps a session alive, a
    // closing connection) finishes while the io_context exists, for up to the drain; the rest is cut off.
    ~IoThread() { runtime_.Stop(Drain); }

    static constexpr std::chrono::milliseconds Drain{2'000};
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;
    asio::any_io_executor Executor() { return runtime_.Executor(); }

    template <class T>
    std::future<T> Start(asio::awaitable<T> work) {
        return asio::co_spawn(runtime_.Executor(), std::move(work), asio::use_future);
    }

    // Runs the coroutine and returns its result (rethrowing its error); throws when it takes longer than the limit.
    template <class T>
    T Run(asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto future = Start(std::move(work));
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("The operation did not finish in time.");
        return future.get();
    }

private:
    IoRuntime runtime_;
};

} // namespace Merrowgate::Testing
