#pragma once
// One host or join attempt of the main window, and the two waiting helpers its flows use.
//
// The view model keeps the current attempt; every handler and flow step that changes view-model state first
// checks that its attempt is still the current one and not cancelled, and otherwise ends without a word.
// Everything here is used on the UI thread only, except the cancellation source (thread-safe).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"
#include "Foundation/OneShot.h"
#include "Transfer/PeerTypes.h"
#include "Ports/ICoordinationClient.h"
#include "Ports/IOfferAnswerBuilder.h"
#include "Ports/IPeerSession.h"

namespace Merrowgate::Gui {

// How one role-swap try ended.
enum class SwapOutcome : int { Connected, Failed, CertificateMismatch };

struct ConnectionAttempt {
    Connection::Role Side = Connection::Role::Server;
    std::uint64_t Generation = 0;
    std::shared_ptr<CancellationSource> Cancellation = std::make_shared<CancellationSource>();
    CancellationToken Token() const { return Cancellation->Token(); }
    bool IsCancelled() const { return Cancellation->IsCancellationRequested(); }
    void Cancel() const { Cancellation->Cancel(); }

    // Owned by the attempt; the builders are shared because an abandoned builder task may still run after
    // the flow has disposed them.
    std::shared_ptr<ICoordinationClient> Signaling;
    std::shared_ptr<IOfferAnswerBuilder> Builder;
    std::shared_ptr<IOfferAnswerBuilder> SwapBuilder;
    // The session certificate, shared by every peer of the attempt, and its thumbprint.
    SessionCertificatePtr Certificate;
    std::string OwnThumbprint;
    // The other side's certificate thumbprint from the first offer/answer exchange: every later peer of the
    // attempt (swap, relay) must present the same certificate.
    std::string PeerThumbprint;

    // The code typed by the joiner (normalised) or assigned to the host.
    std::string RoomCode;

    bool SwapHandled = false;   // host: only the first swap_roles of the attempt counts
    bool SwapRequested = false; // joiner: the request goes out at most once
    // The joiner's coordination-disconnect handler hands the close description to the flow.
    std::shared_ptr<OneShot<std::string>> CloseReason = std::make_shared<OneShot<std::string>>();

    // Peer disconnects are ignored during the role swap and after an abandoned race; coordination
    // disconnects once the fallbacks run (their waits time out instead). Cleared by the flow's closing step.
    bool SuppressPeerDisconnect = false;
    bool SuppressSignalingDisconnect = false;
    // The flow has run its closing step.
    bool Finished = false;
};

// ---- Waiting helpers ----

// Runs a core operation on the core's executor (a worker task) and hands back its result through a one-shot
// that the UI flow awaits; the operation keeps running when the flow stops waiting for it.
template <class T>
std::shared_ptr<OneShot<T>> StartWorker(const asio::any_io_executor& core, asio::awaitable<T> operation) {
    auto result = std::make_shared<OneShot<T>>();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(core, std::move(operation), [result](std::exception_ptr error) {
            if (error) result->TrySetException(error);
            else result->TryComplete();
        });
    } else {
        asio::co_spawn(core, std::move(operation), [result](std::exception_ptr error, T value) {
            if (error) result->TrySetException(error);
            else result->TryComplete(std::move(value));
        });
    }
    return result;
}

// Awaits a core operation run as a worker task; throws OperationCanceledException as soon as the token fires
// (the operation is then abandoned), or what the operation threw.
template <class T>
asio::awaitable<T> OnCore(asio::any_io_executor core, asio::awaitable<T> operation, CancellationToken token = {}) {
    auto worker = StartWorker(core, std::move(operation));
    co_return co_await worker->WaitAsync(token);
}

namespace Detail {
template <class T>
asio::awaitable<void> WaitAndMark(std::shared_ptr<OneShot<T>> source, std::shared_ptr<OneShot<int>> winner, int index,
                                  CancellationToken token) {
    try {
        co_await source->WaitAsync(token);
    } catch (const OperationCanceledException&) {
        co_return;
    } catch (...) {
        // A failed source still decides the race; the caller reads its error from the source.
    }
    winner->TryComplete(index);
}

inline asio::awaitable<void> DelayAndMark(std::chrono::milliseconds delay, std::shared_ptr<OneShot<int>> winner,
                                          int index, CancellationToken token) {
    OneShot<void> never;
    try {
        co_await never.WaitAsync(delay, token);
    } catch (const TimeoutException&) {
        winner->TryComplete(index);
    } catch (const OperationCanceledException&) {
    }
}
} // namespace Detail

// Waits on the current executor; throws OperationCanceledException when the token fires first. Built on a
// one-shot's time-out, not on an Asio timer bound to a cancellation slot: with the UI executor (which never runs
// work inline) a slot's cancellation can be delivered after the timer's operation has ended.
inline asio::awaitable<void> Pause(std::chrono::milliseconds delay, CancellationToken token = {}) {
    OneShot<void> never;
    try {
        co_await never.WaitAsync(delay, token);
    } catch (const TimeoutException&) {
    }
}

// One contender of FirstOf: a one-shot to wait for, or a delay.
class Contender {
public:
    template <class T>
    static Contender Of(std::shared_ptr<OneShot<T>> source) {
        Contender c;
        c.start_ = [source](std::shared_ptr<OneShot<int>> winner, int index, CancellationToken token) {
            return Detail::WaitAndMark<T>(source, std::move(winner), index, std::move(token));
        };
        return c;
    }
    // A one-shot owned by another object: `owner` keeps it alive while the wait runs.
    template <class T>
    static Contender Of(std::shared_ptr<void> owner, OneShot<T>& source) {
        return Of(std::shared_ptr<OneShot<T>>(std::move(owner), &source));
    }
    static Contender Delay(std::chrono::milliseconds delay) {
        Contender c;
        c.start_ = [delay](std::shared_ptr<OneShot<int>> winner, int index, CancellationToken token) {
            return Detail::DelayAndMark(delay, std::move(winner), index, std::move(token));
        };
        return c;
    }
    asio::awaitable<void> Start(std::shared_ptr<OneShot<int>> winner, int index, CancellationToken token) const {
        return start_(std::move(winner), index, std::move(token));
    }

private:
    std::function<asio::awaitable<void>(std::shared_ptr<OneShot<int>>, int, CancellationToken)> start_;
};

// Awaits whichever contender finishes first (a failed one-shot counts as finished) and returns its index;
// the other waits are stopped. Throws OperationCanceledException when the token fires first.
asio::awaitable<int> FirstOf(std::vector<Contender> contenders, CancellationToken token);

// Equal ignoring ASCII case (certificate thumbprints in hexadecimal).
bool SameThumbprint(const std::string& a, const std::string& b);

// Text from outside for a log line: control and non-ASCII bytes escaped (\xNN), cut to `limit` characters.
std::string LogSafe(const std::string& text, std::size_t limit = 200);

} // namespace Merrowgate::Gui
