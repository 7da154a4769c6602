/*
 * Posts each write of the settings to one strand over the file pool, which keeps them in order
 * without a lock. Save leaves its task to run alone and counts it until it ends. SaveNow and Flush
 * block the calling thread on a promise that their own task settles.
 */
#include "ViewModels/SettingsWriter.h"

#include <boost/asio/post.hpp>

#include <future>

#include "Foundation/FilePool.h"
#include "Foundation/Log.h"
#include "Ports/ISettingsStore.h"

namespace Merrowgate::Gui {

SettingsWriter::SettingsWriter(std::shared_ptr<ISettingsStore> store) : store_(std::move(store)), queue_(MakeFilePoolQueue()) {}

void SettingsWriter::Save(AppConfig config, std::string failureText) {
    if (!store_) return;
    // Counted before the post: counted after it, a quick task could take the number to -1, and a
    // Flush would not wait for this write.
    queued_->fetch_add(1, std::memory_order_acq_rel);
    asio::post(queue_, [store = store_, queued = queued_, config = std::move(config), failureText = std::move(failureText)] {
        try {
            store->Save(config);
        } catch (...) {
            Log::Warning(std::current_exception(), "[UI] {Failure}", failureText);
        }
        queued->fetch_sub(1, std::memory_order_acq_rel);
    });
}

void SettingsWriter::SaveNow(const AppConfig& config) {
    if (!store_) return;
    std::promise<void> written;
    auto done = written.get_future();
    // The task borrows config and the promise from this stack frame, so the wait below must stay.
    // Called from a task on queue_, this would wait for itself for ever.
    asio::post(queue_, [store = store_, &config, &written] {
        try {
            store->Save(config);
            written.set_value();
        } catch (...) {
            written.set_exception(std::current_exception());
        }
    });
    done.get();
}

void SettingsWriter::Flush() {
    // Nothing queued: the window closes without waiting for whatever else the file pool is busy with.
    if (!store_ || queued_->load(std::memory_order_acquire) == 0) return;
    std::promise<void> reached;
    auto done = reached.get_future();
    // An empty task as a marker: the strand reaches it only after the writes posted before it.
    asio::post(queue_, [&reached] { reached.set_value(); });
    done.get();
}

} // namespace Merrowgate::Gui
