#pragma once
// Hands log events to one background writer through a bounded queue. Emit never waits: when the queue
// is full the incoming (newest) event is dropped and counted, so the events already queued — the ones
// that lead up to a failure — survive. Flush writes everything queued so far on the calling thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "Foundation/Log.h"

namespace Merrowgate::Gui {

class AsyncLogSink : public Log::ISink {
public:
    static constexpr std::size_t DefaultCapacity = 10'000;

    explicit AsyncLogSink(std::shared_ptr<Log::ISink> inner, std::size_t capacity = DefaultCapacity);
    ~AsyncLogSink() override; // stops the writer after writing what is queued
    AsyncLogSink(const AsyncLogSink&) = delete;
    AsyncLogSink& operator=(const AsyncLogSink&) = delete;

    void Emit(const Log::Event& event) override;
    // Writes every queued event now, on this thread, then flushes the inner sink. Safe from a terminate
    // handler while the writer thread is busy: the two take turns on one write lock.
    void Flush() override;
    // Writes what is queued and stops the writer; later events are dropped. Idempotent.
    void Close();

    std::uint64_t DroppedCount() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    void Run();
    void Drain();

    std::shared_ptr<Log::ISink> inner_;
    const std::size_t capacity_;
    std::mutex queueMutex_;
    std::condition_variable ready_;
    std::deque<Log::Event> queue_;
    bool closed_ = false;
    std::recursive_mutex writeMutex_;
    std::atomic<std::uint64_t> dropped_{0};
    std::thread worker_;
};

} // namespace Merrowgate::Gui
