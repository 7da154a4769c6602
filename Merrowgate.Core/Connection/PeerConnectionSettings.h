#pragma once
// Timings and bounds of the dialing and listening sides' connection set-up. The defaults are the product's;
// tests shorten them.
#include <chrono>
#include <cstddef>

#include "Transfer/RelayLatch.h"

namespace Merrowgate::Connection {

struct PeerConnectionSettings {
    // The dialing side's race: every attempt gives up after this.
    std::chrono::milliseconds RaceTimeout{10'000};
    // Through the relay: the dialing side's connect limit and the listening side's accept window.
    std::chrono::milliseconds RelayConnectTimeout{10'000};
    std::chrono::milliseconds RelayAcceptTimeout{10'000};
    // Pause between the latch and QUIC on the relay path.
    std::chrono::milliseconds RelayPause{100};

    // QUIC profile (the peer protocol's values).
    std::chrono::milliseconds IdleTimeout{60'000};
    std::chrono::milliseconds KeepAliveInterval{2'000};
    std::chrono::milliseconds HandshakeTimeout{10'000};

    // Punching towards an offer: the offer comes from the other side, so its lists are bounded.
    std::size_t MaxPunchAddresses = 32;
    std::size_t MaxPunchPorts = 64;
    int PunchRepeats = 3;

    // Stopping waits this long at most for attempts of a lost race to release their ports.
    std::chrono::milliseconds AttemptDrainTimeout{2'000};

    Transfer::RelayLatchSettings Latch;
};

} // namespace Merrowgate::Connection
