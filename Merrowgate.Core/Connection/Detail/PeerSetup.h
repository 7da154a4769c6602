#pragma once
// What the dialing and listening sides share while they set a connection up. Only for Connection/*.cpp.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Connection/PeerConnectionSettings.h"
#include "Foundation/AsioFwd.h"
#include "Foundation/FireAndForget.h"
#include "Quic/QuicEndpointOptions.h"
#include "Quic/SessionCertificate.h"

namespace Merrowgate::Connection::Detail {

// The name of an error's type for relay failure reasons ("exception: " + name + ": " + message).
std::string ErrorTypeName(const std::exception_ptr& error);
// Our own cancellation, a request time-out of the latch, a QUIC handshake time-out: the relay reason "timeout".
bool IsTimeoutOrCancellation(const std::exception_ptr& error);
bool IsAuthenticationFailure(const std::exception_ptr& error);

// The lines one side logs for a failed relay attempt. A side without a line for authentication failures
// reports them like any other error.
struct RelayFailureLines {
    std::string_view TimedOut;             // Warning
    std::string_view Failed;               // Error, with the error attached
    std::string_view AuthenticationFailed; // Error, with the error attached; empty: not told apart
};

// Logs "[Peer] Certificate mismatch! Actual: … Expected: …" (relay: "[Peer] Relay certificate mismatch! …") when
// the error is the QUIC layer's authentication failure for a certificate that did not match the pin; nothing else.
void LogPinMismatch(const std::exception_ptr& error, bool relay);

// Logs a failed relay attempt and returns the reason it leaves: "timeout" for a time-out or cancellation,
// "auth_exception: " + message for an authentication failure (where the side tells those apart), otherwise
// "exception: " + type name + ": " + message.
std::string LogRelayFailure(const std::exception_ptr& error, const RelayFailureLines& lines);

// The peer protocol's profile with the settings' time-outs.
Quic::QuicEndpointOptions DialingOptions(std::shared_ptr<const Quic::SessionCertificate> certificate,
                                         std::string expectedThumbprint, const PeerConnectionSettings& settings);
Quic::QuicEndpointOptions ListeningOptions(std::shared_ptr<const Quic::SessionCertificate> certificate,
                                           std::string expectedThumbprint, const PeerConnectionSettings& settings);

// The fixed-port message for a refused local port.
std::string FixedPortMessage(int port);

// Runs work on the strand and waits for it.
template <class Strand>
asio::awaitable<void> OnStrandAsync(const Strand& strand, std::function<void()> work) {
    auto run = [work = std::move(work)]() -> asio::awaitable<void> {
        work();
        co_return;
    };
    co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

// Starts a session loop that keeps its peer alive until it ends.
template <class Peer, class Strand>
void StartLoop(const Strand& strand, std::shared_ptr<Peer> self, asio::awaitable<void> loop, std::string tag) {
    auto keep = [](std::shared_ptr<Peer> peer, asio::awaitable<void> work) -> asio::awaitable<void> {
        co_await std::move(work);
        peer.reset();
    };
    FireAndForget(strand, keep(std::move(self), std::move(loop)), std::move(tag));
}

} // namespace Merrowgate::Connection::Detail
