#pragma once
// Waits for, and ends, a peer that a test started.
#include <gtest/gtest.h>

#include <chrono>

#include "Foundation/Errors.h"
#include "Transfer/QuicPeer.h"
#include "support/IoThread.h"

namespace Merrowgate::Testing {

// Stops the peer on `io`, then disposes it. What the stop throws is ignored: the test has its verdict already.
inline void StopAndDispose(IoThread& io, Transfer::QuicPeer& peer) {
    try {
        io.Run(peer.StopAsync());
    } catch (...) {
    }
    peer.Dispose();
}

// Whether the peer got connected within `limit` (a peer that never decides is a test failure, not a hang).
inline bool WaitConnected(IoThread& io, Transfer::QuicPeer& peer, std::chrono::milliseconds limit) {
    auto done = peer.GotConnectedToPeer();
    try {
        return io.Run(done->WaitAsync(limit), limit + std::chrono::seconds(5));
    } catch (const TimeoutException&) {
        ADD_FAILURE() << "GotConnectedToPeer did not complete";
        return false;
    }
}

} // namespace Merrowgate::Testing
