#pragma once
// Ends a peer that a test started, in whatever state the test left it.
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

} // namespace Merrowgate::Testing
