// What a stop waits for: the receive run, which holds the target files open (and locked) until it ends.
#include "Transfer/QuicPeer.h"

#include <exception>

#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"
#include "Foundation/Log.h"

namespace Merrowgate::Transfer {

asio::awaitable<void> QuicPeer::WaitForReceiveRunAsync(std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    // The run holds the gate from its start until its files are closed; a free gate means no run.
    if (auto free = receiveGate_.TryLock()) co_return;
    Log::Debug("[Peer] Waiting for the receive run to end.");
    CancellationSource timeout(limit);
    bool timedOut = false;
    try {
        auto gate = co_await receiveGate_.LockAsync(timeout.Token());
    } catch (const OperationCanceledException&) {
        timedOut = true;
    } catch (...) {
        Log::Debug(std::current_exception(), "[Peer] Waiting for the receive run failed.");
    }
    if (timedOut) Log::Warning("[Peer] The receive run was still running {Millis} ms after the stop.", limit.count());
}

} // namespace Merrowgate::Transfer
