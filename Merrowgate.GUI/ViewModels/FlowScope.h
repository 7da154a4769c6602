#pragma once
// The coroutines one owner (a view model, or one of its flows) starts on the UI thread, and the executor they
// resume on.
//
// Every continuation of a coroutine spawned in the scope runs through Executor(): work posted to the UI thread
// that, when its turn comes, first checks that the scope is still open. Close() (idempotent, UI thread; also run
// by the destructor) cancels the scope's token and closes it. From then on nothing of the scope resumes: a
// continuation that a core wait, a timer or the file pool hands back later is dropped on the UI thread, and the
// coroutine's frames are destroyed there without running further. So an owner closes its scope before any of
// its members goes away, and its coroutines never touch a destroyed object, whatever wait they were parked on.
//
// Frames are destroyed, not resumed: a local whose destructor touches the owner must check a QPointer (or the
// scope) first.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "ViewModels/UiDispatcher.h"

namespace Merrowgate::Gui {

class FlowScope {
public:
    FlowScope(const UiDispatcher* dispatcher, asio::execution_context& context);
    // A scope of its own on the dispatcher and execution context of another UI executor.
    explicit FlowScope(const UiExecutor& like);
    ~FlowScope();
    FlowScope(const FlowScope&) = delete;
    FlowScope& operator=(const FlowScope&) = delete;

    // The executor of the scope's coroutines (and of commands whose runs belong to the scope).
    const UiExecutor& Executor() const noexcept { return executor_; }
    // Cancelled by Close.
    CancellationToken Token() const { return cancellation_.Token(); }
    bool IsClosed() const noexcept { return closed_->load(std::memory_order_acquire); }

    // Starts a coroutine in the scope (not awaited). Whatever escapes it is logged under the tag and, while the
    // scope is open, handed to onError on the UI thread. Nothing starts once the scope is closed.
    void Spawn(asio::awaitable<void> flow, std::string tag, std::function<void(std::exception_ptr)> onError = {});

    // Cancels the token, then closes the scope: no coroutine of it resumes after this call.
    void Close() noexcept;

private:
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    UiExecutor executor_;
    CancellationSource cancellation_;
};

} // namespace Merrowgate::Gui
