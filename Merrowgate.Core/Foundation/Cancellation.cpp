/*
 * Implements cancellation around one shared state object that a source and its tokens hold
 * together, while registrations refer to it weakly. Registering queues a callback under the
 * state's mutex; cancelling sets the flag once and then drains the queue with the mutex released
 * around each call. Delays run on a single background thread that ends up in the same cancel path,
 * marked as a time-out. Linked sources are callbacks registered on other tokens, kept in the state
 * until it is disposed or destroyed.
 */
#include "Foundation/Cancellation.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Foundation/Errors.h"

namespace Merrowgate {
namespace Detail {

// One background thread runs every CancelAfter timer of the process.
class TimerService {
public:
    // The thread starts on the first use of a delay, so a process that never sets one has no timer
    // thread.
    static TimerService& Instance() {
        static TimerService service;
        return service;
    }
    boost::asio::io_context& Context() { return context_; }

private:
    // The work guard keeps run() from returning while no timer is pending. The thread is declared
    // last, so the context and the guard exist before it starts.
    TimerService() : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
    ~TimerService() {
        guard_.reset();
        // Stopping abandons timers still pending, so the join does not wait for long delays to
        // pass.
        context_.stop();
        if (thread_.joinable()) thread_.join();
    }
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// A timer belongs to the timer thread and is destroyed there (which ends its wait). The queued work owns it, so
// that a timer whose deletion never ran (the thread stopped first, at exit) still goes with the dropped work.
void DestroyOnTimerThread(std::unique_ptr<boost::asio::steady_timer> timer) {
    if (!timer) return;
    boost::asio::post(TimerService::Instance().Context(), [timer = std::move(timer)]() mutable { timer.reset(); });
}

class CancellationState : public std::enable_shared_from_this<CancellationState> {
public:
    bool IsCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // The flag is tested under the mutex that Cancel() holds when setting it, so a callback is
    // either queued for the drain or left with the caller through runNow, never lost or run twice.
    // Ids start at 1; 0 stands for no registration.
    std::uint64_t Add(std::function<void()>& callback, bool& runNow) {
        std::lock_guard lock(mutex_);
        if (IsCancelled()) {
            runNow = true;
            return 0;
        }
        runNow = false;
        auto id = ++nextId_;
        callbacks_.emplace_back(id, std::move(callback));
        return id;
    }

    void Remove(std::uint64_t id) {
        std::unique_lock lock(mutex_);
        std::erase_if(callbacks_, [id](const auto& c) { return c.first == id; });
        // Wait while the callback runs on another thread, so that it never outlives its registration.
        if (runningId_ == id && runningThread_ != std::this_thread::get_id()) {
            // A callback that drops its own registration is on runningThread_ and skips this wait,
            // which could otherwise never end.
            done_.wait(lock, [&] { return runningId_ != id; });
        }
    }

    void Cancel(bool byTimer) {
        std::unique_lock lock(mutex_);
        // The first call wins: later ones return at once, even if the first is still running
        // callbacks, and cannot change timedOut_.
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
        timedOut_ = byTimer;
        runningThread_ = std::this_thread::get_id();
        while (!callbacks_.empty()) {
            // The callback leaves the queue before the mutex is released, so Add() and Remove()
            // may be called while it runs. The queue is read afresh on each round because Remove()
            // may have shortened it.
            auto [id, callback] = std::move(callbacks_.front());
            callbacks_.erase(callbacks_.begin());
            runningId_ = id;
            lock.unlock();
            try {
                // An exception is swallowed so that the remaining callbacks still run.
                callback();
            } catch (...) {
            }
            lock.lock();
            runningId_ = 0;
            done_.notify_all();
        }
        if (timer_) timer_->cancel();
    }

    void CancelAfter(std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        if (IsCancelled()) return;
        if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(TimerService::Instance().Context());
        // Setting a new expiry cancels a wait still pending; its handler then gets an error code
        // and returns, which is how a later delay replaces an earlier one.
        timer_->expires_after(delay);
        // The handler holds the state weakly, so a long delay does not keep an abandoned source
        // alive.
        timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->Cancel(true);
        });
    }

    bool TimedOut() const noexcept {
        std::lock_guard lock(mutex_);
        return timedOut_;
    }

    void DisposeTimer() {
        std::unique_ptr<boost::asio::steady_timer> timer;
        {
            std::lock_guard lock(mutex_);
            // Taken out under the mutex, so that Cancel() and CancelAfter() see either a usable
            // timer or none.
            timer = std::move(timer_);
        }
        DestroyOnTimerThread(std::move(timer));
    }

    ~CancellationState() { DestroyOnTimerThread(std::move(timer_)); }

    // Registrations on the parent tokens of a linked source; destroying them ends the link.
    std::vector<CancellationRegistration> links;

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::atomic<bool> cancelled_{false};
    bool timedOut_ = false;
    std::uint64_t nextId_ = 0;
    // The id of the callback now running, or 0 between callbacks; Remove() waits on it.
    std::uint64_t runningId_ = 0;
    std::thread::id runningThread_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
    std::unique_ptr<boost::asio::steady_timer> timer_;
};

} // namespace Detail

bool CancellationToken::IsCancellationRequested() const noexcept { return state_ && state_->IsCancelled(); }

void CancellationToken::ThrowIfCancellationRequested() const {
    if (IsCancellationRequested()) throw OperationCanceledException();
}

CancellationRegistration CancellationToken::Register(std::function<void()> callback) const {
    // A token without a state can never be cancelled, so the callback is dropped and the
    // registration is empty.
    if (!state_) return {};
    bool runNow = false;
    auto id = state_->Add(callback, runNow);
    if (runNow) {
        // Already cancelled: Add() left the callback with us.
        try {
            callback();
        } catch (...) {
        }
        return {};
    }
    return CancellationRegistration(state_, id);
}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        // The old callback is unregistered first, which may wait for it to finish on another
        // thread.
        Dispose();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration() { Dispose(); }

void CancellationRegistration::Dispose() noexcept {
    if (id_ == 0) return;
    // If the state is gone, its callbacks went with it and nothing is left to remove.
    if (auto state = state_.lock()) {
        try {
            state->Remove(id_);
        } catch (...) {
        }
    }
    id_ = 0;
    state_.reset();
}

CancellationSource::CancellationSource() : state_(std::make_shared<Detail::CancellationState>()) {}

CancellationSource::CancellationSource(std::chrono::milliseconds cancelAfter) : CancellationSource() { CancelAfter(cancelAfter); }

CancellationSource::~CancellationSource() { Dispose(); }

CancellationSource CancellationSource::CreateLinked(const std::vector<CancellationToken>& tokens) {
    CancellationSource source;
    std::weak_ptr<Detail::CancellationState> weak = source.state_;
    for (const auto& token : tokens) {
        if (!token.CanBeCanceled()) continue;
        // One cancelled parent settles the result, so the remaining tokens need no link.
        if (token.IsCancellationRequested()) {
            source.Cancel();
            break;
        }
        // The parent's callback holds the new state weakly, so a long-lived parent does not keep
        // it alive. If the parent is cancelled just after the test above, Register() runs the
        // callback at once.
        source.state_->links.push_back(token.Register([weak] {
            if (auto state = weak.lock()) state->Cancel(false);
        }));
    }
    return source;
}

CancellationToken CancellationSource::Token() const { return CancellationToken(state_); }

bool CancellationSource::IsCancellationRequested() const noexcept { return state_ && state_->IsCancelled(); }

void CancellationSource::Cancel() {
    if (state_) state_->Cancel(false);
}

void CancellationSource::CancelAfter(std::chrono::milliseconds delay) {
    if (!state_) return;
    // A zero or negative delay cancels on the calling thread, before this returns, and counts as a
    // time-out.
    if (delay <= std::chrono::milliseconds::zero()) {
        state_->Cancel(true);
        return;
    }
    state_->CancelAfter(delay);
}

bool CancellationSource::TimedOut() const noexcept { return state_ && state_->TimedOut(); }

void CancellationSource::Dispose() noexcept {
    if (!state_) return;
    // Clearing the links may wait for a parent's callback running on another thread. The state
    // itself stays, so Cancel() still works afterwards.
    state_->links.clear();
    state_->DisposeTimer();
}

} // namespace Merrowgate
