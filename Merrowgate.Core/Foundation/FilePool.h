#pragma once
// The blocking-work pool: file open, read, write, rename and folder scans run here, never on an
// event loop or a strand. Callers await the work and resume on their own executor. A job never outlives the
// execution context it reports to: when that context ends (its destructor), the jobs that have not begun are
// dropped unrun and the context waits for the ones that run, whose outcomes are then destroyed with its queue.
//
//   auto job = [path, token] { return Measure(path, token); };
//   auto length = co_await RunBlockingAsync(std::move(job), token);
//
// GCC 12 destroys an aggregate temporary twice (a lambda with captures, a brace-initialised struct) when
// it is passed by value to a coroutine inside a co_await expression. Build the job as a named local and
// move it in, as above.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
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

// The process-wide pool, created on first use.
inline constexpr int FilePoolThreads = 4;
asio::any_io_executor FilePoolExecutor();

namespace Detail {

// One job on the file pool as the execution context it reports to keeps track of it. A context that ends
// (its destructor) first takes back the jobs that have not begun (Abandon, on the ending thread) and then
// waits for those that run, so that no job posts its outcome into, or releases work of, a context that is
// gone. Both calls leave the job holding nothing of the caller's (work, outcome, handler, the work's captures).
class FilePoolJob {
public:
    virtual ~FilePoolJob() = default;
    // On the pool: runs the work and delivers its outcome to the caller.
    virtual void Run() noexcept = 0;
    // On the thread that ends the caller's context, for a job that has not begun: delivers
    // OperationCanceledException without running the work.
    virtual void Abandon() noexcept = 0;
};

// Queues job on queue (the file pool or one of its queues) and has callerContext keep track of it; on a
// context that is ending the job is abandoned at once.
void SubmitFilePoolJob(asio::execution_context& callerContext, const asio::any_io_executor& queue,
                       std::shared_ptr<FilePoolJob> job);

template <class R>
struct BlockingSignature {
    using Type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
    using Type = void(std::exception_ptr);
};

template <class R, class Handler, class F>
class BlockingJob final : public FilePoolJob {
public:
    using WorkExecutor = std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                                            asio::execution::outstanding_work.tracked))>;

    BlockingJob(Handler handler, F fn, CancellationToken token, WorkExecutor caller)
        : handler_(std::move(handler)), fn_(std::move(fn)), token_(std::move(token)), caller_(std::move(caller)) {}

    void Run() noexcept override {
        std::exception_ptr error;
        if constexpr (std::is_void_v<R>) {
            try {
                token_.ThrowIfCancellationRequested();
                (*fn_)();
            } catch (...) {
                error = std::current_exception();
            }
            Deliver(error);
        } else {
            std::optional<R> result;
            try {
                token_.ThrowIfCancellationRequested();
                result.emplace((*fn_)());
            } catch (...) {
                error = std::current_exception();
            }
            Deliver(error, std::move(result));
        }
    }

    void Abandon() noexcept override {
        if constexpr (std::is_void_v<R>) {
            Deliver(std::make_exception_ptr(OperationCanceledException()));
        } else {
            Deliver(std::make_exception_ptr(OperationCanceledException()), std::optional<R>());
        }
    }

private:
    // Posts the outcome to the caller's executor, lets go of the work's captures and then of the caller's
    // work: the context never runs dry in between, and the captures are gone when it does.
    template <class... Outcome>
    void Deliver(Outcome... outcome) noexcept {
        asio::post(*caller_, [handler = std::move(*handler_), ... outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome)...);
        });
        handler_.reset();
        fn_.reset();
        caller_.reset();
    }

    std::optional<Handler> handler_;
    std::optional<F> fn_;
    CancellationToken token_;
    std::optional<WorkExecutor> caller_; // keeps the caller's context busy while the job is queued or runs
};

template <class R>
struct BlockingInitiation {
    template <class Handler, class F>
    void operator()(Handler handler, F fn, CancellationToken token) const {
        auto callerExecutor = asio::get_associated_executor(handler);
        auto& context = asio::query(callerExecutor, asio::execution::context);
        auto work = asio::prefer(std::move(callerExecutor), asio::execution::outstanding_work.tracked);
        auto job = std::make_shared<BlockingJob<R, Handler, F>>(std::move(handler), std::move(fn), std::move(token),
                                                                 std::move(work));
        SubmitFilePoolJob(context, FilePoolExecutor(), std::move(job));
    }
};

template <class R, class F>
class PendingJob final : public FilePoolJob {
public:
    PendingJob(std::shared_ptr<OneShot<R>> done, F fn, CancellationToken token, asio::any_io_executor caller)
        : done_(std::move(done)), fn_(std::move(fn)), token_(std::move(token)), caller_(std::move(caller)) {}

    void Run() noexcept override {
        try {
            token_.ThrowIfCancellationRequested();
            if constexpr (std::is_void_v<R>) {
                (*fn_)();
                done_->TryComplete();
            } else {
                done_->TryComplete((*fn_)());
            }
        } catch (...) {
            done_->TrySetException(std::current_exception());
        }
        Release();
    }

    void Abandon() noexcept override {
        done_->TrySetException(std::make_exception_ptr(OperationCanceledException()));
        Release();
    }

private:
    // The captures before the caller's work: they are gone when its context runs dry.
    void Release() noexcept {
        fn_.reset();
        caller_ = nullptr;
        done_.reset();
    }

    std::shared_ptr<OneShot<R>> done_;
    std::optional<F> fn_;
    CancellationToken token_;
    asio::any_io_executor caller_; // tracked work: keeps the caller's context busy while the job is pending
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
        auto& context = asio::query(caller, asio::execution::context);
        auto work = asio::prefer(std::move(caller), asio::execution::outstanding_work.tracked);
        Detail::SubmitFilePoolJob(context, queue,
                                  std::make_shared<Detail::PendingJob<R, F>>(std::move(done), std::move(fn),
                                                                             std::move(token), std::move(work)));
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
