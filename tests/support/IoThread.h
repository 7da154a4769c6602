#pragma once
// An io_context served by a background thread, and a way to run a coroutine on it from a test and wait for its
// result with a time-out.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Foundation/AsioFwd.h"

namespace Merrowgate::Testing {

class IoThread {
public:
    explicit IoThread(int threads = 2) : IoThread(threads, nullptr) {}
    // Each thread first calls setUp (e.g. to enter a network namespace); the constructor waits for all of them and
    // passes on the first error, after stopping the threads.
    IoThread(int threads, std::function<void()> setUp) : guard_(context_.get_executor()) {
        std::vector<std::future<void>> ready;
        for (int i = 0; i < threads; ++i) {
            std::promise<void> promise;
            ready.push_back(promise.get_future());
            threads_.emplace_back([this, setUp, promise = std::move(promise)]() mutable {
                try {
                    if (setUp) setUp();
                } catch (...) {
                    promise.set_exception(std::current_exception());
                    return;
                }
                promise.set_value();
                context_.run();
            });
        }
        try {
            for (auto& future : ready) future.get();
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~IoThread() { Stop(); }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;
    asio::any_io_executor Executor() { return context_.get_executor(); }

    template <class T>
    std::future<T> Start(asio::awaitable<T> work) {
        return asio::co_spawn(context_, std::move(work), asio::use_future);
    }

    // Runs the coroutine and returns its result (rethrowing its error); throws when it takes longer than the limit.
    template <class T>
    T Run(asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto future = Start(std::move(work));
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("The operation did not finish in time.");
        return future.get();
    }

private:
    void Stop() {
        guard_.reset();
        context_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

} // namespace Merrowgate::Testing
