#include "ViewModels/FlowScope.h"

#include "Foundation/Log.h"

namespace Merrowgate::Gui {

FlowScope::FlowScope(const UiDispatcher* dispatcher, asio::execution_context& context)
    : executor_(dispatcher, context, closed_) {}

FlowScope::FlowScope(const UiExecutor& like) : executor_(like, closed_) {}

FlowScope::~FlowScope() { Close(); }

void FlowScope::Spawn(asio::awaitable<void> flow, std::string tag, std::function<void(std::exception_ptr)> onError) {
    if (IsClosed()) {
        Log::Debug("{Tag} Not started: its owner has closed", tag);
        return;
    }
    // The error report runs only while the scope is open: after Close its owner may be gone.
    auto closed = closed_;
    std::function<void(std::exception_ptr)> report;
    if (onError) {
        report = [closed, onError = std::move(onError)](std::exception_ptr error) {
            if (!closed->load(std::memory_order_acquire)) onError(error);
        };
    }
    SpawnOnUi(executor_, std::move(flow), std::move(tag), std::move(report));
}

void FlowScope::Close() noexcept {
    if (closed_->exchange(true, std::memory_order_acq_rel)) return;
    // The cancellations post their continuations; closed already, they are dropped when their turn comes.
    try {
        cancellation_.Cancel();
    } catch (...) {
        Log::Error(std::current_exception(), "[UI] Cancelling a flow scope failed");
    }
}

} // namespace Merrowgate::Gui
