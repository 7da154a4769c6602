/*
 * Moves log writing off the calling threads by way of a queue and two locks. queueMutex_ guards
 * queue_ and closed_ and is held briefly; writeMutex_ lets one thread at a time write to the inner
 * sink. Where both are needed the write lock comes first, and Emit takes only the queue lock, so
 * it never waits for the file.
 */
#include "Shell/AsyncLogSink.h"

#include <utility>

namespace Merrowgate::Gui {

// A capacity of 0 becomes 1, as otherwise every event would be dropped. The thread starts in the
// body, once all members it uses exist.
AsyncLogSink::AsyncLogSink(std::shared_ptr<Log::ISink> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity == 0 ? 1 : capacity) {
    worker_ = std::thread([this] { Run(); });
}

AsyncLogSink::~AsyncLogSink() { Close(); }

void AsyncLogSink::Emit(const Log::Event& event) {
    {
        std::lock_guard lock(queueMutex_);
        if (closed_ || queue_.size() >= capacity_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        queue_.push_back(event);
    }
    ready_.notify_one();
}

void AsyncLogSink::Drain() {
    // The write lock is taken before the queue is swapped out, so batches reach the file in order.
    std::lock_guard write(writeMutex_);
    std::deque<Log::Event> batch;
    {
        std::lock_guard lock(queueMutex_);
        batch.swap(queue_);
    }
    for (const auto& event : batch) {
        // A failing event must not cost the rest of the batch, nor end the process by escaping the
        // writer thread.
        try {
            inner_->Emit(event);
        } catch (...) {
        }
    }
}

void AsyncLogSink::Run() {
    for (;;) {
        {
            std::unique_lock lock(queueMutex_);
            ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
            // Closing alone does not end the loop; events accepted before it are written first.
            if (closed_ && queue_.empty()) return;
        }
        Drain();
    }
}

void AsyncLogSink::Flush() {
    Drain();
    std::lock_guard write(writeMutex_);
    try {
        inner_->Flush();
    } catch (...) {
    }
}

void AsyncLogSink::Close() {
    {
        std::lock_guard lock(queueMutex_);
        if (closed_) return;
        closed_ = true;
    }
    ready_.notify_all();
    if (worker_.joinable()) {
        // A thread cannot join itself, so a Close running on the writer detaches it instead.
        if (worker_.get_id() == std::this_thread::get_id()) {
            worker_.detach();
        } else {
            worker_.join();
        }
    }
    // Run only drains, so this is what finally flushes the inner sink.
    Flush();
}

} // namespace Merrowgate::Gui
