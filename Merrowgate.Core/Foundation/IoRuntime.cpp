/*
 * Runs one io_context on a fixed number of worker threads and ends it in order. The constructor
 * starts the workers, waits until each has finished its threadStart call and rethrows the first
 * failure by worker index. A work guard keeps idle workers inside run() until Stop releases it,
 * waits for the drain, stops the context and joins. Mutex guards the counters and the Stopped
 * flag, and one condition variable serves both waits.
 */
#include "Foundation/IoRuntime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Foundation/Errors.h"

namespace Merrowgate {

struct IoRuntime::Impl {
    asio::io_context Context;
    // Declared after Context, which it is built from; optional so that Stop can release it early.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Guard{Context.get_executor()};
    std::vector<std::thread> Workers;
    std::mutex Mutex;
    std::condition_variable Finished;
    int Running = 0; // workers still inside run()
    bool Stopped = false;
};

IoRuntime::IoRuntime(int threads, std::function<void()> threadStart) : impl_(std::make_unique<Impl>()) {
    if (threads < 1) throw ArgumentException("An io runtime needs at least one thread.");
    std::vector<std::exception_ptr> startErrors(static_cast<std::size_t>(threads));
    int started = 0;
    {
        std::lock_guard lock(impl_->Mutex);
        // Set before the first thread starts, so that Running reaches 0 only when every worker has
        // left.
        impl_->Running = threads;
    }
    for (int i = 0; i < threads; ++i) {
        impl_->Workers.emplace_back([this, i, threadStart, &startErrors, &started] {
            auto& impl = *impl_;
            bool ok = true;
            try {
                if (threadStart) threadStart();
            } catch (...) {
                // Each worker writes its own slot, and the locked increment below publishes it to
                // the constructor.
                startErrors[static_cast<std::size_t>(i)] = std::current_exception();
                ok = false;
            }
            {
                std::lock_guard lock(impl.Mutex);
                // The last use of the constructor's locals, which stay alive until all workers
                // have counted themselves.
                ++started;
            }
            impl.Finished.notify_all();
            if (ok) impl.Context.run();
            {
                std::lock_guard lock(impl.Mutex);
                --impl.Running;
            }
            impl.Finished.notify_all();
        });
    }
    {
        std::unique_lock lock(impl_->Mutex);
        impl_->Finished.wait(lock, [&] { return started == threads; });
    }
    for (auto& error : startErrors) {
        if (error) {
            // A throwing constructor runs no destructor, so the workers must be joined here:
            // destroying a joinable std::thread terminates the process.
            Stop(std::chrono::milliseconds(0));
            std::rethrow_exception(error);
        }
    }
}

IoRuntime::~IoRuntime() { Stop(DefaultDrain); }

asio::any_io_executor IoRuntime::Executor() const { return impl_->Context.get_executor(); }

bool IoRuntime::Stop(std::chrono::milliseconds drain) {
    auto& impl = *impl_;
    {
        std::lock_guard lock(impl.Mutex);
        if (impl.Stopped) return true;
        impl.Stopped = true;
    }
    // Without the guard, run() returns in every worker once no work is left.
    impl.Guard.reset();
    bool drained = false;
    {
        std::unique_lock lock(impl.Mutex);
        drained = impl.Finished.wait_for(lock, drain, [&] { return impl.Running == 0; });
    }
    // Work still queued after the drain is abandoned here, so the joins wait at most for handlers
    // already running.
    impl.Context.stop();
    for (auto& worker : impl.Workers)
        if (worker.joinable()) worker.join();
    impl.Workers.clear();
    return drained;
}

} // namespace Merrowgate
