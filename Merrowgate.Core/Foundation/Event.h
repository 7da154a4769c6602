#pragma once
// An event to which handlers are only ever added:
//
//   Event<std::string> OnDisconnected;
//   peer.OnDisconnected.Add([](const std::string& text) { … });
//   OnDisconnected.Raise("Your peer has left the session.");
//
// Raise calls the handlers synchronously on the raising thread, in the order they were added, without holding
// any lock (a handler may add another handler; that one is called from the next Raise on). A handler that
// throws is logged at Error level and the remaining handlers still run; nothing reaches the raiser.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Merrowgate {

namespace Detail {
void LogEventHandlerFailure(std::string_view eventName, std::exception_ptr error) noexcept;
}

template <class... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;

    Event() = default;
    // The name appears in the log line of a failing handler.
    explicit Event(std::string name) : name_(std::move(name)) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Add(Handler handler) {
        if (!handler) return;
        std::lock_guard lock(mutex_);
        // Copy on write: a Raise in progress keeps the list it started with.
        auto next = std::make_shared<std::vector<Handler>>(handlers_ ? *handlers_ : std::vector<Handler>{});
        next->push_back(std::move(handler));
        handlers_ = std::move(next);
    }
    Event& operator+=(Handler handler) {
        Add(std::move(handler));
        return *this;
    }

    bool HasHandlers() const {
        std::lock_guard lock(mutex_);
        return handlers_ && !handlers_->empty();
    }

    void Raise(const Args&... args) const {
        std::shared_ptr<const std::vector<Handler>> handlers;
        {
            std::lock_guard lock(mutex_);
            handlers = handlers_;
        }
        if (!handlers) return;
        for (const auto& handler : *handlers) {
            try {
                handler(args...);
            } catch (...) {
                Detail::LogEventHandlerFailure(name_, std::current_exception());
            }
        }
    }

private:
    std::string name_;
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<Handler>> handlers_;
};

} // namespace Merrowgate
