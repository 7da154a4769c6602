#pragma once
// The UI thread's work queue and the Asio executor over it.
//
// UiDispatcher is a QObject that lives on the UI thread. Post() may be called from any thread: the work runs
// on the UI thread, in the order it was posted (one FIFO with Qt's own queued calls of that thread), never
// inside the call that posted it. Work posted after Detach() or still queued at Detach() is dropped.
//
// UiExecutor is an Asio executor whose execute() posts to a dispatcher; its execution context is the core's
// io_context, so timers and sockets made with it run on the core's threads and complete on the UI thread.
// View-model flows are coroutines spawned on it (SpawnOnUi): they co_await core operations and resume on the
// UI thread.
//
// UiBridge is what core event handlers capture (by shared_ptr): it re-posts an event to the UI thread and,
// once detached (the view model's Dispose), drops every late event.
#include <QEvent>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include "Foundation/AsioFwd.h"

namespace Merrowgate::Gui {

namespace Detail {

struct UiTaskBase {
    virtual ~UiTaskBase() = default;
    virtual void Run() = 0;
};

template <class F>
struct UiTask final : UiTaskBase {
    explicit UiTask(F f) : Function(std::move(f)) {}
    void Run() override { Function(); }
    F Function;
};

class UiTaskEvent final : public QEvent {
public:
    static QEvent::Type EventType();
    explicit UiTaskEvent(std::unique_ptr<UiTaskBase> task) : QEvent(EventType()), Task(std::move(task)) {}
    std::unique_ptr<UiTaskBase> Task;
};

// What executors hold of a dispatcher: the dispatcher while it lives. Work posted after the dispatcher has gone
// (a coroutine frame destroyed with the core's io_context at exit posts its unwinding) or after Detach is dropped
// on the posting thread.
struct DispatcherLink {
    std::mutex Mutex;
    QObject* Target = nullptr; // guarded by Mutex; null once the dispatcher is being destroyed
    std::atomic<bool> Detached{false};
};

void PostThrough(DispatcherLink& link, std::unique_ptr<UiTaskBase> task);

} // namespace Detail

class UiDispatcher final : public QObject {
    Q_OBJECT
public:
    explicit UiDispatcher(QObject* parent = nullptr);
    // Drops what is still queued, while the dispatcher is whole (dropping a coroutine's continuation may post again).
    ~UiDispatcher() override;

    template <class F>
    void Post(F&& work) const {
        if (IsDetached()) return;
        Detail::PostThrough(*link_, std::make_unique<Detail::UiTask<std::decay_t<F>>>(std::forward<F>(work)));
    }

    // Drops queued and later work. Cannot be undone.
    void Detach() noexcept { link_->Detached.store(true, std::memory_order_release); }
    bool IsDetached() const noexcept { return link_->Detached.load(std::memory_order_acquire); }
    // True on the thread this dispatcher's work runs on.
    bool IsUiThread() const noexcept;
    const std::shared_ptr<Detail::DispatcherLink>& Link() const noexcept { return link_; }

protected:
    bool event(QEvent* event) override;

private:
    std::shared_ptr<Detail::DispatcherLink> link_ = std::make_shared<Detail::DispatcherLink>();
};

class UiExecutor {
public:
    UiExecutor(const UiDispatcher* dispatcher, asio::execution_context& context,
               std::shared_ptr<const std::atomic<bool>> closed = {}) noexcept
        : link_(dispatcher ? dispatcher->Link() : nullptr), context_(&context), closed_(std::move(closed)) {}
    // The same dispatcher and context with a scope's closed flag.
    UiExecutor(const UiExecutor& like, std::shared_ptr<const std::atomic<bool>> closed) noexcept
        : link_(like.link_), context_(like.context_), closed_(std::move(closed)) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    static constexpr asio::execution::relationship_t query(asio::execution::relationship_t) noexcept {
        return asio::execution::relationship.fork;
    }
    static constexpr asio::execution::outstanding_work_t query(asio::execution::outstanding_work_t) noexcept {
        return asio::execution::outstanding_work.untracked;
    }
    UiExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    UiExecutor prefer(asio::execution::blocking_t::possibly_t) const noexcept { return *this; }
    UiExecutor prefer(asio::execution::outstanding_work_t::tracked_t) const noexcept { return *this; }
    UiExecutor prefer(asio::execution::outstanding_work_t::untracked_t) const noexcept { return *this; }
    UiExecutor prefer(asio::execution::relationship_t::fork_t) const noexcept { return *this; }
    UiExecutor prefer(asio::execution::relationship_t::continuation_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& f) const {
        if (!link_ || link_->Detached.load(std::memory_order_acquire)) return;
        if (!closed_) {
            Detail::PostThrough(*link_, std::make_unique<Detail::UiTask<std::decay_t<F>>>(std::forward<F>(f)));
            return;
        }
        // Checked when the work's turn comes, on the UI thread: dropped work (a coroutine's continuation) is
        // destroyed there, never on the thread that handed it back.
        auto guarded = [closed = closed_, work = std::decay_t<F>(std::forward<F>(f))]() mutable {
            if (!closed->load(std::memory_order_acquire)) work();
        };
        Detail::PostThrough(*link_, std::make_unique<Detail::UiTask<decltype(guarded)>>(std::move(guarded)));
    }

    friend bool operator==(const UiExecutor& a, const UiExecutor& b) noexcept {
        return a.link_ == b.link_ && a.context_ == b.context_ && a.closed_ == b.closed_;
    }
    friend bool operator!=(const UiExecutor& a, const UiExecutor& b) noexcept { return !(a == b); }

private:
    std::shared_ptr<Detail::DispatcherLink> link_;
    asio::execution_context* context_;
    std::shared_ptr<const std::atomic<bool>> closed_;
};

// Starts a flow on the UI thread without awaiting it. Whatever escapes it is logged under the tag
// (a cancellation at Debug, anything else at Error) and, when onError is set, handed to it on the UI thread.
void SpawnOnUi(const UiExecutor& executor, asio::awaitable<void> flow, std::string tag,
               std::function<void(std::exception_ptr)> onError = {});

class UiBridge {
public:
    explicit UiBridge(const UiDispatcher* dispatcher) : dispatcher_(const_cast<UiDispatcher*>(dispatcher)) {}

    // Re-posts an event to the UI thread, unless detached (then, or if detached before it runs, it is dropped).
    template <class F>
    void Post(F&& work) {
        if (detached_.load(std::memory_order_acquire)) return;
        std::lock_guard lock(mutex_);
        if (!dispatcher_) return;
        auto flag = detachedFlag_;
        dispatcher_->Post([flag, work = std::forward<F>(work)]() mutable {
            if (!flag->load(std::memory_order_acquire)) work();
        });
    }
    void Detach() noexcept {
        detached_.store(true, std::memory_order_release);
        detachedFlag_->store(true, std::memory_order_release);
    }
    bool IsDetached() const noexcept { return detached_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    QPointer<UiDispatcher> dispatcher_;
    std::atomic<bool> detached_{false};
    std::shared_ptr<std::atomic<bool>> detachedFlag_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace Merrowgate::Gui
