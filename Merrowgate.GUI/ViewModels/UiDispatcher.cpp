#include "ViewModels/UiDispatcher.h"

#include <QCoreApplication>
#include <QThread>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/Errors.h"
#include "Foundation/Log.h"

namespace Merrowgate::Gui {

namespace Detail {
QEvent::Type UiTaskEvent::EventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}
void PostThrough(DispatcherLink& link, std::unique_ptr<UiTaskBase> task) {
    {
        std::lock_guard lock(link.Mutex);
        if (link.Target && !link.Detached.load(std::memory_order_acquire)) {
            // postEvent is thread-safe and keeps the order of posts to one thread; the queue owns the event.
            QCoreApplication::postEvent(link.Target, new UiTaskEvent(std::move(task)));
            return;
        }
    }
    // Dropped, outside the lock: destroying a coroutine's continuation may post again.
    task.reset();
}

} // namespace Detail

UiDispatcher::UiDispatcher(QObject* parent) : QObject(parent) {
    std::lock_guard lock(link_->Mutex);
    link_->Target = this;
}

UiDispatcher::~UiDispatcher() {
    Detach();
    {
        std::lock_guard lock(link_->Mutex);
        link_->Target = nullptr;
    }
    // The queued work is destroyed now, while this object is whole; what its destruction posts is dropped.
    QCoreApplication::removePostedEvents(this, Detail::UiTaskEvent::EventType());
}

bool UiDispatcher::IsUiThread() const noexcept { return QThread::currentThread() == thread(); }

bool UiDispatcher::event(QEvent* event) {
    if (event->type() != Detail::UiTaskEvent::EventType()) return QObject::event(event);
    auto* task = static_cast<Detail::UiTaskEvent*>(event);
    if (IsDetached() || !task->Task) return true;
    try {
        task->Task->Run();
    } catch (...) {
        // Nothing may escape into Qt's event loop.
        Log::Error(std::current_exception(), "[UI] Posted work failed");
    }
    return true;
}

void SpawnOnUi(const UiExecutor& executor, asio::awaitable<void> flow, std::string tag,
               std::function<void(std::exception_ptr)> onError) {
    asio::co_spawn(executor, std::move(flow),
                   [tag = std::move(tag), onError = std::move(onError)](std::exception_ptr error) {
                       if (!error) return;
                       if (IsCancellation(error)) {
                           Log::Debug("{Tag} Cancelled", tag);
                           return;
                       }
                       Log::Error(error, "{Tag} Failed. Reason: \"{Reason}\"", tag, ExceptionMessage(error));
                       if (onError) {
                           try {
                               onError(error);
                           } catch (...) {
                               Log::Error(std::current_exception(), "{Tag} Error report failed", tag);
                           }
                       }
                   });
}

} // namespace Merrowgate::Gui
