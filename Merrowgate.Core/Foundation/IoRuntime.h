#pragma once
// The core's io_context served by a small thread pool, with an orderly end.
//
// Everything bound to the io_context (strands, sockets, timers, and so every peer session, connection and
// endpoint) must be gone before it is destroyed: an object that outlives it touches freed memory when it is
// destroyed. Two rules follow for the program that owns the runtime:
//   - Create the runtime before, and destroy it after, everything that holds core objects (the window's logic,
//     view models, services): declare it first.
//   - End it with Stop(drain) after the sessions were stopped and disposed. Work still in flight then finishes
//     while the io_context exists: a session's loops end, closing connections send their close, and a job on the
//     blocking pool (which keeps its caller's coroutine, and so the session, alive) returns and resumes its
//     caller. Only what is still queued after the drain is destroyed unrun.
#include <chrono>
#include <functional>
#include <memory>

#include "Foundation/AsioFwd.h"

namespace Merrowgate {

class IoRuntime {
public:
    // threads ≥ 1 workers run the io_context; each first calls threadStart (when given). A threadStart that
    // throws stops the runtime and the constructor rethrows the first error.
    explicit IoRuntime(int threads = 2, std::function<void()> threadStart = {});
    // Stop(DefaultDrain).
    ~IoRuntime();
    IoRuntime(const IoRuntime&) = delete;
    IoRuntime& operator=(const IoRuntime&) = delete;

    static constexpr std::chrono::milliseconds DefaultDrain{2'000};

    asio::any_io_executor Executor() const;
    // Lets the work in flight finish for up to `drain` (zero: none), then stops and joins the workers.
    // Returns whether the work ran out within the drain. Idempotent; never from a worker thread.
    bool Stop(std::chrono::milliseconds drain = DefaultDrain);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Merrowgate
