#pragma once
// Every time-out and delay of the main window's flows, in one struct the view model takes at construction.
// The defaults are the program's; tests pass a copy with small values so that flows run in milliseconds.
// Flows read these fields and never write a duration of their own.
#include <chrono>

namespace Merrowgate::Gui {

struct ViewModelTimings {
    using ms = std::chrono::milliseconds;

    // Toasts disappear by themselves after this long.
    ms ToastExpiry{5000};

    // Hosting and joining.
    ms RoomExpiryTick{1000};             // the room countdown's step
    ms DisconnectGrace{2000};            // a closed coordination link is acted on after this pause
    ms CloseLinkAfterEnterRoom{4000};    // the coordination link stays open this long after entering the room
    ms DirectRaceBudget{3000};           // one QUIC race of the joining side
    ms RaceWonGrace{500};                // a race still running at its budget may finish opening its streams

    // Role swap and relay fallbacks.
    ms SwappedOfferWait{3000};           // joiner: the host's swapped offer
    ms SwappedAcceptWait{3000};          // joiner: acceptance of the swapped connection
    ms SwappedAnswerWait{3000};          // host: the joiner's swapped answer
    ms SwappedRaceBudget{3000};          // host: the swapped connection race
    ms RelayInfoPushedWait{3000};        // relay_info pushed by the coordination server
    ms RelayInfoRequestedWait{5000};     // relay_info after an explicit request
    ms RelayConnectWait{15000};          // the relay peer's connection

    // Shutdown: how long Dispose lets a connected peer say that it leaves before it is disposed.
    ms LeaveOnShutdown{500};
};

} // namespace Merrowgate::Gui
