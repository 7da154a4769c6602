/*
 * Gets one QUIC connection to the other peer, either by racing several address and port pairs or
 * by dialling a relay, and hands it to the session with three opened streams. Both start methods
 * call BeginSession first, then find a connection, park it in pendingConnection_ and pass it to
 * OpenStreamsAsync. The lists of races and the pending connection are touched on the session's
 * strand, while the dialling itself runs on executor_. StopAsync cancels the session, disposes
 * whatever was connected and waits a bounded time for race attempts still under way.
 */
#include "Connection/Client.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cassert>
#include <cstddef>
#include <exception>
#include <functional>
#include <utility>

#include "Connection/Detail/PeerSetup.h"
#include "Foundation/AsioCancellation.h"
#include "Foundation/AsyncQueue.h"
#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Foundation/OneShot.h"
#include "Quic/QuicClient.h"
#include "Quic/QuicConnection.h"
#include "Quic/QuicErrc.h"
#include "Quic/QuicStream.h"
#include "Net/UdpSocket.h"
#include "Transfer/RelayLatch.h"

namespace Merrowgate::Connection {

using Detail::OnStrandAsync;

// One race; touched only on the session's strand (the attempts' completions are bound to it).
struct Client::RaceState {
    // Decides where a finished attempt goes: into Results while false, straight to disposal once
    // true.
    bool Decided = false;
    // Attempts spawned whose completion has not run yet; the completion that brings this to zero
    // completes AllDone.
    std::size_t Outstanding = 0;
    AsyncQueue<std::shared_ptr<Quic::QuicConnection>> Results; // one per finished attempt; none when it failed
    // Can complete well after the winner was chosen, since losing attempts still have to unwind;
    // StopAsync waits on this, not on Decided.
    OneShot<void> AllDone;
    // Linked to the session token, so a stop, the race timeout and the choice of a winner all
    // reach the attempts through one token.
    std::shared_ptr<CancellationSource> Source;
};

namespace {

// The one-byte array lives in this coroutine's frame, so the buffer stays valid until the write
// has finished.
asio::awaitable<void> WriteTypeByteAsync(Quic::QuicStream& stream, std::uint8_t type, CancellationToken token) {
    const std::array<std::byte, 1> header{static_cast<std::byte>(type)};
    co_await stream.WriteAsync(header, token);
}

// The timer is a local of the coroutine and therefore outlives the wait on it; the token can end
// the wait early.
asio::awaitable<void> DelayAsync(std::chrono::milliseconds delay, CancellationToken token) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await WithCancellation(std::move(wait), token);
}

} // namespace

// The base class is initialised first and gets a copy of the executor; only then is the parameter
// moved into executor_. Moving it in the base initialiser would leave executor_ with a moved-from
// value.
Client::Client(asio::any_io_executor executor, std::shared_ptr<const Quic::SessionCertificate> certificate,
               Transfer::QuicPeerOptions options, PeerConnectionSettings settings)
    : QuicPeer(executor, std::move(certificate), std::move(options)), executor_(std::move(executor)),
      settings_(std::move(settings)) {}

Client::~Client() = default;

asio::awaitable<void> Client::StartAsync(std::vector<IpEndpoint> candidates, std::string expectedServerThumbprint,
                                         std::vector<std::int32_t> localPorts) {
    // Keeps the object alive across every suspension below. The client must be owned by a
    // shared_ptr, otherwise shared_from_this throws.
    auto self = std::static_pointer_cast<Client>(shared_from_this());
    Log::Information("[Client] Starting connection race using {Count} reserved ports...", localPorts.size());
    BeginSession();
    auto options = Detail::DialingOptions(Certificate(), std::move(expectedServerThumbprint), settings_);

    std::vector<IpEndpoint> remotes;
    remotes.reserve(candidates.size());
    // Order is kept, because the race pairs remotes[i] with localPorts[i].
    for (const auto& candidate : candidates) remotes.push_back(candidate.Unmapped());

    Log::Information("[Client] Starting connection race...");
    std::shared_ptr<Quic::QuicConnection> connection;
    // A cancelled race leaves connection null, so it takes the same path as a race in which nobody
    // connected: result false, OnDisconnected, stop.
    try {
        connection = co_await RaceConnectionsAsync(std::move(remotes), std::move(localPorts), std::move(options));
    } catch (const OperationCanceledException&) {
        Log::Information("[Client] Race cancelled.");
    }
    if (!connection) {
        GotConnectedToPeer()->TryComplete(false);
        std::function<void()> reportFailure = [self] { self->CallOnDisconnected(FirewallText); };
        co_await OnStrandAsync(GetStrand(), std::move(reportFailure));
        co_await StopAsync();
        co_return;
    }
    Log::Information("[Client] RACE WON! Connected to {RemoteEndPoint}", connection->RemoteEndpoint());
    // Outside the try block on purpose of the contract: an exception from opening the streams goes
    // to the caller, without completing the result here.
    co_await OpenStreamsAsync(connection);
    Log::Information("[Client] Connected to {Endpoint}", connection->RemoteEndpoint());
}

// Opens the streams strictly one after another and writes each type byte before opening the next.
// A QUIC peer learns of a stream only when data for it arrives, so the byte both announces the
// stream and tells its kind. The connection should already be in pendingConnection_ when this is
// called, as both start methods arrange.
asio::awaitable<void> Client::OpenStreamsAsync(std::shared_ptr<Quic::QuicConnection> connection) {
    auto self = std::static_pointer_cast<Client>(shared_from_this());
    // A stop that comes while the streams open cancels the token; the connection is then released by that stop
    // (it is still the pending connection) and the session is not attached.
    const auto token = SessionToken();
    Log::Information("[Client] Opening control stream...");
    auto control = co_await connection->OpenStreamAsync(token);
    co_await WriteTypeByteAsync(*control, 1, token);
    Log::Information("[Client] Opening file stream...");
    auto file = co_await connection->OpenStreamAsync(token);
    co_await WriteTypeByteAsync(*file, 2, token);
    Log::Information("[Client] Opening timeout stream...");
    auto timeout = co_await connection->OpenStreamAsync(token);
    co_await WriteTypeByteAsync(*timeout, 3, token);
    co_await AttachEstablishedSessionAsync(connection, std::move(control), std::move(file), std::move(timeout));
    // From here the attached session holds the connection, so the pending slot is given up. The
    // comparison leaves the slot alone if a stop has emptied it or another connection has taken it
    // meanwhile.
    std::function<void()> installed = [self, connection] {
        if (self->pendingConnection_ == connection) self->pendingConnection_.reset();
    };
    co_await OnStrandAsync(GetStrand(), std::move(installed));
}

// Moves the race onto the session's strand and waits for it from the caller's own executor; an
// exception thrown by the race comes out of this co_await.
asio::awaitable<std::shared_ptr<Quic::QuicConnection>> Client::RaceConnectionsAsync(std::vector<IpEndpoint> candidates,
                                                                                    std::vector<std::int32_t> localPorts,
                                                                                    Quic::QuicEndpointOptions options) {
    auto self = std::static_pointer_cast<Client>(shared_from_this());
    auto race = self->RaceOnStrandAsync(std::move(candidates), std::move(localPorts), std::move(options));
    co_return co_await asio::co_spawn(GetStrand(), std::move(race), asio::use_awaitable);
}

// Starts one attempt per candidate that has a port, then takes results in order of completion
// until one holds a connection. With 5 candidates and 3 ports, i = 0 to 2 are started, i = 3 logs
// the warning and leaves the loop, and at most 3 results are awaited.
asio::awaitable<std::shared_ptr<Quic::QuicConnection>> Client::RaceOnStrandAsync(std::vector<IpEndpoint> candidates,
                                                                                 std::vector<std::int32_t> localPorts,
                                                                                 Quic::QuicEndpointOptions options) {
    assert(GetStrand().running_in_this_thread());
    Log::Information("[Client] Racing {CandidateCount} candidates with {PortCount} local ports.", candidates.size(),
                     localPorts.size());
    auto state = std::make_shared<RaceState>();
    // Linking goes one way: the timeout below cancels this race's attempts but not the session,
    // which the check at the end relies on.
    state->Source = std::make_shared<CancellationSource>(CancellationSource::CreateLinked(SessionToken()));
    state->Source->CancelAfter(settings_.RaceTimeout);
    // Only races whose attempts have all ended are dropped; one with stragglers stays listed so
    // that StopAsync can still wait for it.
    std::erase_if(races_, [](const auto& race) { return race->AllDone.IsCompleted(); });
    races_.push_back(state);

    std::size_t started = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i >= localPorts.size()) {
            Log::Warning("[Client] Out of reserved ports, skipping remaining candidate: {Candidate}", candidates[i]);
            break;
        }
        // Counted before the spawn, so the completion finds its own attempt in the count.
        ++state->Outstanding;
        // Each attempt delivers exactly one result, a null connection included, because the loop
        // below counts results to know when to give up. The exception argument is unused:
        // AttemptSingleConnectionAsync turns its errors into a null connection.
        auto onDone = [state](std::exception_ptr, std::shared_ptr<Quic::QuicConnection> connection) {
            // Completed after the winner was chosen: nobody waits for it any more.
            if (state->Decided) {
                if (connection) connection->Dispose();
            } else {
                state->Results.Push(std::move(connection));
            }
            if (--state->Outstanding == 0) state->AllDone.TryComplete();
        };
        // The attempt runs on executor_, but its completion is bound to the strand, which is why
        // RaceState needs no lock.
        asio::co_spawn(executor_, AttemptSingleConnectionAsync(candidates[i], localPorts[i], options, state->Source->Token()),
                       asio::bind_executor(GetStrand(), std::move(onDone)));
        ++started;
    }
    // Without attempts no completion would ever run, and StopAsync would sit out its whole drain
    // timeout for this race.
    if (started == 0) state->AllDone.TryComplete();

    std::shared_ptr<Quic::QuicConnection> winner;
    // Failed attempts use up a turn as well. With 3 started, a null first result moves finished to
    // 1, a connection in the second ends the loop, and the third is left to the completion
    // handler.
    for (std::size_t finished = 0; finished < started && !winner; ++finished) {
        try {
            auto connection = co_await state->Results.PopAsync();
            if (!connection) continue;
            Log::Information("[Client] Connection established with {RemoteEndPoint}", connection->RemoteEndpoint());
            winner = std::move(connection);
        } catch (...) {
            Log::Debug(std::current_exception(), "Error in connection attempt");
        }
    }
    // Further attempts may have finished between the winner's push and this point, so their queued
    // connections are disposed here. There is no suspension between setting the flag and emptying
    // the queue, so no completion can slip in between and leave a connection behind.
    state->Decided = true;
    while (auto item = state->Results.TryPop())
        if (*item) (*item)->Dispose();
    // Ends the attempts still dialling; the winner's attempt has already completed.
    state->Source->Cancel();

    // Still on the strand: from now until the session is attached, a stop finds the connection
    // here and disposes it.
    if (winner) pendingConnection_ = winner;
    // Tells a stop apart from a race that was lost. When only the race timeout fired, the session
    // token is not cancelled and the caller gets null.
    if (!winner && SessionToken().IsCancellationRequested()) throw OperationCanceledException();
    co_return winner;
}

asio::awaitable<std::shared_ptr<Quic::QuicConnection>> Client::AttemptSingleConnectionAsync(IpEndpoint remote,
                                                                                            std::int32_t localPort,
                                                                                            Quic::QuicEndpointOptions options,
                                                                                            CancellationToken token) {
    std::shared_ptr<Quic::QuicConnection> connection;
    std::exception_ptr failure;
    Log::Debug("[Client] Racing candidate: {RemoteEndpoint} from local port {LocalPort}...", remote, localPort);
    try {
        // Checked before the cast, which would wrap silently: 65536 would become port 0. The
        // exception is caught below and costs only this attempt, not the race.
        if (localPort < 0 || localPort > 65535) throw ArgumentException("The local port is outside 0 to 65535.");
        auto local = IpEndpoint::AnyFor(remote, static_cast<std::uint16_t>(localPort));
        connection = co_await Quic::QuicClient::ConnectAsync(executor_, local, remote, std::move(options), token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Detail::LogPinMismatch(failure, false);
        Log::Debug("[Client] Instant failure on port {LocalPort} to {RemoteEndpoint}: {Message}", localPort, remote,
                   ExceptionMessage(failure));
    }
    co_return connection;
}

// Stores the reason before completing the result, so whoever is woken by the false result can
// already read it.
void Client::FailRelay(const std::exception_ptr& error) {
    static constexpr Detail::RelayFailureLines lines{.TimedOut = "[Client] Relay connection timed out or was cancelled",
                                                     .Failed = "[Client] Relay connection failed",
                                                     .AuthenticationFailed = {}};
    Detail::LogPinMismatch(error, true);
    auto reason = Detail::LogRelayFailure(error, lines);
    if (!RelayFailureReason()) SetRelayFailureReason(std::move(reason));
    GotConnectedToPeer()->TryComplete(false);
}

// Settles the local port, runs the latch, pauses, then dials the relay from that same port.
// Everything from the port choice to the stream setup sits in one try block, so an exception at
// any step ends in FailRelay followed by StopAsync.
asio::awaitable<void> Client::StartRelayAsync(std::string relayHost, std::int32_t relayPort, std::string relayUrlBase,
                                              std::string sessionId, std::string token, std::string expectedThumbprint,
                                              std::int32_t localPort) {
    auto self = std::static_pointer_cast<Client>(shared_from_this());
    Log::Information("[Client] Starting relay connection to {RelayHost}:{RelayPort} from local port {LocalPort}", relayHost,
                     relayPort, localPort);
    BeginSession();
    const auto sessionToken = SessionToken();
    std::exception_ptr failure;
    try {
        // The punch datagrams and the QUIC connection must leave from the same port: choose it now.
        if (localPort == 0) {
            // Binding to port 0 lets the system pick a free port. The probe is closed again so
            // that the latch and then the QUIC connection can bind the number it got.
            auto probe = Net::UdpSocket::BindDualStack(executor_, 0);
            localPort = probe->LocalPort();
            probe->Close();
        }
        co_await Transfer::RunRelayLatchAsync(relayUrlBase, sessionId, "a", relayHost, relayPort, token,
                                              localPort, sessionToken, settings_.Latch);
        co_await DelayAsync(settings_.RelayPause, sessionToken);

        auto remote = IpEndpoint::TryParse(relayHost, 0);
        if (!remote) throw ArgumentException("The relay host is not an IP address.");
        // Port 0 is refused here, unlike for the local port, since nothing can be dialled at it;
        // the check also guards the narrowing cast below.
        if (relayPort < 1 || relayPort > 65535) throw ArgumentException("The relay port is outside 1 to 65535.");
        if (localPort < 0 || localPort > 65535) throw ArgumentException("The local port is outside 0 to 65535.");
        auto relay = remote->WithPort(static_cast<std::uint16_t>(relayPort));
        auto options = Detail::DialingOptions(Certificate(), std::move(expectedThumbprint), settings_);
        // A separate linked source, so the connect timeout limits only the dialling; the streams
        // opened later listen to the session token alone.
        auto connect = CancellationSource::CreateLinked(sessionToken);
        connect.CancelAfter(settings_.RelayConnectTimeout);
        Log::Information("[Client] Connecting to relay server...");
        auto local = IpEndpoint::AnyFor(relay, static_cast<std::uint16_t>(localPort));
        auto connection = co_await Quic::QuicClient::ConnectAsync(executor_, local, relay, std::move(options), connect.Token());
        if (!connection) {
            Log::Error("[Client] Failed to establish relay connection");
            GotConnectedToPeer()->TryComplete(false);
            co_await StopAsync();
            co_return;
        }
        // Must be in place before the streams are opened, so that a stop during OpenStreamsAsync
        // has a connection to dispose.
        std::function<void()> pend = [self, connection] { self->pendingConnection_ = connection; };
        co_await OnStrandAsync(GetStrand(), std::move(pend));
        Log::Information("[Client] Relay connection established to {RemoteEndPoint}", connection->RemoteEndpoint());
        co_await OpenStreamsAsync(connection);
        Log::Information("[Client] Connected successfully via relay");
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the exception is kept and handled
        // after the block.
        failure = std::current_exception();
    }
    if (failure) {
        FailRelay(failure);
        co_await StopAsync();
    }
}

// Cancels first, so that waiting work starts to unwind, then disposes connections, and last waits
// for attempts and the receive run.
asio::awaitable<void> Client::StopAsync() {
    auto self = std::static_pointer_cast<Client>(shared_from_this());
    CancelSession();
    auto races = std::make_shared<std::vector<std::shared_ptr<RaceState>>>();
    std::function<void()> release = [self, races] {
        // The exchange empties the slot, so a second stop does not find the same pending
        // connection again.
        if (auto pending = std::exchange(self->pendingConnection_, nullptr)) pending->Dispose();
        if (auto connection = self->Connection()) connection->Dispose();
        *races = self->races_;
    };
    // The release also copies races_, because the waits below must not walk a list that the strand
    // may change meanwhile.
    co_await OnStrandAsync(GetStrand(), std::move(release));
    // Attempts of a race end through the cancellation; wait until they have let go of their ports.
    for (auto& race : *races) {
        try {
            // The limit applies to each race in turn, so two stuck races can hold the stop for
            // twice AttemptDrainTimeout. A timeout is only logged and the stop goes on.
            co_await race->AllDone.WaitAsync(settings_.AttemptDrainTimeout);
        } catch (const TimeoutException&) {
            Log::Warning("[Client] Race attempts still running after the stop.");
        }
    }
    co_await WaitForReceiveRunAsync(); // its files closed and unlocked before the stop returns
    Log::Information("Client stopped.");
}

} // namespace Merrowgate::Connection
