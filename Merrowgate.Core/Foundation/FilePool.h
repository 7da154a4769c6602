#pragma once
// The blocking-work pool: file open, read, write, rename and folder scans run here, never on an
// event loop or a strand. Callers await the work and resume on their own executor.
//
//   auto job = [path, token] { return Measure(path, token); };
//   auto length = co_await RunBlockingAsync(std::move(job), token);
//
// GCC 12 destroys an aggregate temporary twice (a lambda with captures, a brace-initialised struct) when
// it is passed by value to a coroutine inside a co_await expression. Build the job as a named local and
// move it in, as above.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"
#include "Foundation/OneShot.h"

namespace Merrowgate {

// The process-wide pool (four threads), created on first use.
asio::any_io_executor FilePoolExecutor();

namespace Detail {

template <class R>
struct BlockingSignature {
    using Type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
    using Type = void(std::exception_ptr);
};

template <class R>
struct BlockingInitiation {
    template <class Handler, class F>
    void operator()(Handler handler, F fn, CancellationToken token) const {
        // Keep the caller's executor busy while the job runs, so that its context does not run dry.
        auto callerExecutor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(FilePoolExecutor(), [handler = std::move(handler), callerExecutor = std::move(callerExecutor),
                                        fn = std::move(fn), token = std::move(token)]() mutable {
            std::exception_ptr error;
            if constexpr (std::is_void_v<R>) {
                try {
                    token.ThrowIfCancellationRequested();
                    fn();
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(callerExecutor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
            } else {
                std::optional<R> result;
                try {
                    token.ThrowIfCancellationRequested();
                    result.emplace(fn());
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(callerExecutor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
            }
        });
    }
};

} // namespace Detail

// Runs fn on the file pool and resumes the caller on its own executor with fn's result; an exception
// thrown by fn is rethrown to the caller. A token cancelled before fn starts fails the call with
// OperationCanceledException; once fn runs it runs to the end (fn may watch the token itself).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> RunBlockingAsync(F fn, CancellationToken token = {}) {
    using R = std::invoke_result_t<F&>;
    token.ThrowIfCancellationRequested();
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, typename Detail::BlockingSignature<R>::Type>(
            Detail::BlockingInitiation<R>{}, asio::use_awaitable, std::move(fn), std::move(token));
    } else {
        auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>, typename Detail::BlockingSignature<R>::Type>(
            Detail::BlockingInitiation<R>{}, asio::use_awaitable, std::move(fn), std::move(token));
        co_return std::move(*result);
    }
}

// A queue on the file pool: the jobs started through it run one at a time, in the order they were started.
inline asio::strand<asio::any_io_executor> MakeFilePoolQueue() { return asio::make_strand(FilePoolExecutor()); }

// One job started on the file pool now and awaited later, so that the caller does something else in the
// meantime (reads the next chunk from the network while the previous one is written):
//
//   PendingBlockingJob<void> write;
//   write.Start(executor, std::move(job), token);
//   ... other work ...
//   co_await write.WaitAsync(); // the job's result or its exception
//
// Jobs started with the same queue (MakeFilePoolQueue) run in the order they were started; otherwise
// anywhere on the pool. The wait cannot be cancelled: the job may use memory the caller owns, so the caller
// always awaits a started job before it lets go of that memory (the token given to Start is the job's to
// watch: once cancelled, a job that has not begun fails with OperationCanceledException). While the job
// runs, the caller's executor counts it as outstanding work.
template <class R>
class PendingBlockingJob {
public:
    template <class F>
    void Start(asio::any_io_executor caller, F fn, CancellationToken token = {},
               asio::any_io_executor queue = FilePoolExecutor()) {
        if (done_) throw InvalidOperationException("A job is already pending.");
        auto done = std::make_shared<OneShot<R>>();
        done_ = done;
        auto work = asio::prefer(std::move(caller), asio::execution::outstanding_work.tracked);
        asio::post(queue, [done = std::move(done), work = std::move(work), fn = std::move(fn),
                                        token = std::move(token)]() mutable {
            try {
                token.ThrowIfCancellationRequested();
                if constexpr (std::is_void_v<R>) {
                    fn();
                    done->TryComplete();
                } else {
                    done->TryComplete(fn());
                }
            } catch (...) {
                done->TrySetException(std::current_exception());
            }
        });
    }

    // A job was started and not yet awaited.
    bool Pending() const noexcept { return done_ != nullptr; }
    // The pending job has ended: WaitAsync returns without waiting.
    bool Finished() const { return done_ && done_->IsCompleted(); }

    // Waits for the job started last; afterwards nothing is pending.
    asio::awaitable<R> WaitAsync() {
        auto done = std::move(done_);
        done_.reset();
        if (!done) throw InvalidOperationException("No job is pending.");
        if constexpr (std::is_void_v<R>) {
            co_await done->WaitAsync();
        } else {
            co_return co_await done->WaitAsync();
        }
    }

private:
    std::shared_ptr<OneShot<R>> done_;
};

} // namespace Merrowgate
