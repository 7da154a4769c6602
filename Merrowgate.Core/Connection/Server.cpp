/*
 * Runs the listening side of a peer connection, directly or through a relay. StartAsync punches
 * towards the client, binds a listener and starts AcceptConnection, which gives each accepted
 * connection a HandleStreamsAsync loop. The first candidate to hold control, file and timeout
 * streams is promoted, the others are disposed, and the winner goes to
 * AttachEstablishedSessionAsync. StartRelayAsync instead takes one connection after the latch and
 * expects its streams in fixed order. mutex_ guards the listener, the candidate map and the
 * promoted candidate, while stream slots in the race rely on the strand. StopAsync undoes either
 * path.
 */
#include "Connection/Server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <set>

#include "Connection/Detail/PeerSetup.h"
#include "Foundation/AsioCancellation.h"
#include "Foundation/IpEndpointAsio.h"
#include "Foundation/Log.h"
#include "Net/UdpSocket.h"
#include "Quic/QuicConnection.h"
#include "Quic/QuicErrc.h"
#include "Quic/QuicListener.h"
#include "Quic/QuicStream.h"
#include "Transfer/PeerErrorCodes.h"
#include "Transfer/RelayLatch.h"

namespace Merrowgate::Connection {

using Detail::OnStrandAsync;
using Detail::StartLoop;

namespace {

// The timer lives in this coroutine's frame and so outlasts the wait on it. A cancelled token
// surfaces as an exception, not as an early return, so callers have to catch it or let it end
// their own work.
asio::awaitable<void> GraceDelayAsync(std::chrono::milliseconds delay, CancellationToken token) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await WithCancellation(std::move(wait), token);
}

// Unmapping comes first so that an IPv4 address in IPv6-mapped form is judged as IPv4. The is_v4
// test must precede to_v4, which throws for an IPv6 address.
bool IsBroadcastOrUnusable(const IpAddress& ip) {
    const auto address = ToAsio(ip.Unmapped());
    if (address.is_unspecified() || address.is_multicast()) return true;
    return address.is_v4() && address.to_v4() == boost::asio::ip::address_v4::broadcast();
}

std::string ListenText(std::uint16_t port) { return "[::]:" + std::to_string(port); }

// The default stands for type 3: HandleStreamsAsync has turned away everything outside 1 to 3
// before it asks for a name.
const char* StreamName(std::uint8_t type) {
    switch (type) {
    case 1: return "control";
    case 2: return "file";
    default: return "timeout";
    }
}

} // namespace

Server::Server(asio::any_io_executor executor, Transfer::QuicPeerOptions options, ServerSettings settings)
    : Server(executor, QuicPeer::CreateSelfSignedCertificate(), std::move(options), std::move(settings)) {}

// The base is initialised before the members, so it receives a copy of the executor and only
// afterwards is the parameter moved into executor_.
Server::Server(asio::any_io_executor executor, std::shared_ptr<const Quic::SessionCertificate> certificate,
               Transfer::QuicPeerOptions options, ServerSettings settings)
    : QuicPeer(executor, std::move(certificate), std::move(options)), executor_(std::move(executor)),
      settings_(std::move(settings)) {}

Server::~Server() = default;

// Falls to 1 when a candidate is promoted, because the losers leave the map at once, and to 0
// after a stop.
std::size_t Server::CandidateCount() const {
    std::lock_guard lock(mutex_);
    return candidates_.size();
}

// Returns 0 until StartAsync or StartRelayAsync has stored a listener.
std::uint16_t Server::ListeningPort() const {
    std::lock_guard lock(mutex_);
    return listener_ ? listener_->LocalEndpoint().Port() : 0;
}

// Filters both lists, then pairs each kept address with each kept port, address by address. Two
// usable addresses with the ports 5000, 0 and 5000 give 2 x 1 = 2 targets. An empty list on either
// side gives no targets, which is not an error.
std::vector<IpEndpoint> Server::PunchTargets(const std::vector<IpAddress>& clientIps,
                                             const std::vector<std::int32_t>& clientPorts,
                                             const PeerConnectionSettings& settings) {
    std::vector<IpAddress> addresses;
    for (const auto& address : clientIps) {
        if (addresses.size() >= settings.MaxPunchAddresses) break;
        if (IsBroadcastOrUnusable(address)) continue;
        if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) continue;
        addresses.push_back(address);
    }
    std::vector<std::int32_t> ports;
    for (auto port : clientPorts) {
        // The range is checked before the limit, and a full list continues instead of breaking, so
        // an invalid port throws wherever it stands in the offer.
        if (port < 0 || port > 65535) throw ArgumentException("Specified argument was out of the range of valid values. (Parameter 'port')");
        if (ports.size() >= settings.MaxPunchPorts) continue;
        if (port == 0 || std::find(ports.begin(), ports.end(), port) != ports.end()) continue;
        ports.push_back(port);
    }
    std::vector<IpEndpoint> targets;
    // With the default limits this is at most 32 x 64 = 2048 entries, whatever the length of the
    // offer.
    targets.reserve(addresses.size() * ports.size());
    for (const auto& address : addresses)
        for (auto port : ports)
            targets.emplace_back(address.Unmapped(), static_cast<std::uint16_t>(port));
    return targets;
}

std::shared_ptr<Quic::QuicListener> Server::BindListener(std::int32_t localPort) {
    // Without this check the cast below would wrap: 65536 would become 0, which asks the system
    // for any free port instead of failing.
    if (localPort < 0 || localPort > 65535) throw ArgumentException("The local port is outside 0 to 65535.");
    try {
        return std::shared_ptr<Quic::QuicListener>(Quic::QuicListener::Bind(executor_, static_cast<std::uint16_t>(localPort)));
    } catch (const Quic::QuicException& e) {
        // A port that is taken or forbidden is something the user can change, so it gets the
        // readable message, with the QUIC error nested inside it. Other kinds pass on unchanged.
        if (e.Kind() == Quic::QuicErrc::AddressInUse || e.Kind() == Quic::QuicErrc::AccessDenied)
            std::throw_with_nested(InvalidOperationException(Detail::FixedPortMessage(localPort)));
        throw;
    }
}

// Punches, binds, starts the listener and launches the accept loop, then returns without waiting
// for a peer. Errors in the arguments or the binding reach the caller; what happens to later
// connections is dealt with in the loop.
asio::awaitable<void> Server::StartAsync(std::int32_t localPort, std::string expectedClientThumbprint,
                                         std::vector<IpAddress> clientIps, std::vector<std::int32_t> clientPorts) {
    // shared_from_this throws unless a shared_ptr already owns the server. The pointer goes on to
    // StartLoop, which keeps the server alive while the loop runs.
    auto self = std::static_pointer_cast<Server>(shared_from_this());
    // Computed before a socket is opened, so an invalid client port ends the call with nothing to
    // undo.
    auto targets = PunchTargets(clientIps, clientPorts, settings_);
    Log::Information("[Server] Starting cross-product hole punching from singular port {LocalPort} ({IpCount} IPs x "
                     "{PortCount} ports = {AttemptCount} targets)...",
                     localPort, clientIps.size(), clientPorts.size(), clientIps.size() * clientPorts.size());
    // Compares the kept targets with the full product of the offer. Three addresses, one of them a
    // duplicate, and two ports make 6 offered but 4 kept, so the warning appears.
    if (targets.size() != clientIps.size() * clientPorts.size())
        Log::Warning("[Server] Punching {TargetCount} of the offered targets: unusable addresses and ports, duplicates "
                     "and what exceeds {MaxAddresses} addresses or {MaxPorts} ports were left out.",
                     targets.size(), settings_.MaxPunchAddresses, settings_.MaxPunchPorts);

    // The punch datagrams leave from a socket of their own on the listening port, closed before the listener
    // binds it: answers such as ICMP port-unreachable land on that socket, not on the listener.
    {
        namespace ip = boost::asio::ip;
        // Needed in addition to the check in BindListener, which runs only after the punching: the
        // cast in the bind below would wrap as well.
        if (localPort < 0 || localPort > 65535) throw ArgumentException("The local port is outside 0 to 65535.");
        ip::udp::socket punchSocket(executor_);
        try {
            punchSocket.open(ip::udp::v6());
            // Must be set before the bind. It lets this one IPv6 socket reach IPv4 targets too,
            // which are therefore written in mapped form when sending.
            punchSocket.set_option(ip::v6_only(false));
            punchSocket.set_option(boost::asio::socket_base::reuse_address(true));
            punchSocket.bind({ip::address_v6::any(), static_cast<std::uint16_t>(localPort)});
        } catch (const boost::system::system_error& e) {
            if (e.code().value() == EADDRINUSE || e.code().value() == EACCES || e.code().value() == EPERM)
                std::throw_with_nested(InvalidOperationException(Detail::FixedPortMessage(localPort)));
            throw;
        }
        // For a requested port of 0 the system has picked one by now. Reading it back makes the
        // listener bind the very port the punches leave from; a second bind to 0 could yield
        // another, and the openings would lead to the wrong port.
        localPort = punchSocket.local_endpoint().port();
        const std::array<unsigned char, 1> punch{0xFF};
        for (const auto& target : targets) {
            const ip::udp::endpoint to = ToAsioUdp(target.MappedToV6());
            // Datagrams may be lost without notice, so each target gets several, sent back to
            // back. With the defaults a full list of 2048 targets means 6144 datagrams.
            for (int i = 0; i < settings_.PunchRepeats; ++i) {
                boost::system::error_code ignored; // a punch that cannot leave changes nothing; the next one follows
                punchSocket.send_to(boost::asio::buffer(punch), to, 0, ignored);
            }
        }
    }
    Log::Information("[Server] Hole punching complete. Transitioning to QUIC Listener...");
    auto listener = BindListener(localPort);
    {
        std::lock_guard lock(mutex_);
        // Stored before Start, so that StopAsync finds the listener even when starting it throws.
        listener_ = listener;
    }

    const auto listenText = ListenText(listener->LocalEndpoint().Port());
    Log::Information("[Server] Starting QUIC listener on {ListenEndpoint}...", listenText);
    listener->Start(Detail::ListeningOptions(Certificate(), std::move(expectedClientThumbprint), settings_));
    Log::Information("[Server] QUIC Server actively listening on {ListenEndpoint}", listenText);
    // Has to precede the loop, which fetches the session's token once, at its beginning, and
    // watches only that one.
    BeginSession();
    StartLoop(GetStrand(), self, AcceptConnection(), "[Server] Accept loop");
    co_return;
}

// Accepts connections until the session is cancelled, the listener closes or a candidate wins. A
// single failed handshake is logged and costs only that attempt, since the peer may be trying
// several addresses at once.
asio::awaitable<void> Server::AcceptConnection() {
    auto self = std::static_pointer_cast<Server>(shared_from_this());
    Log::Information("[Server] Waiting for incoming race connections...");
    std::shared_ptr<Quic::QuicListener> listener;
    {
        std::lock_guard lock(mutex_);
        // The local copy keeps the listener alive during the waits below, and the lock is released
        // before the first of them: a mutex must not be held across a co_await.
        listener = listener_;
    }
    if (!listener) throw InvalidOperationException("Listener not initialized.");
    const auto token = SessionToken();
    while (!token.IsCancellationRequested() && !winner_.load(std::memory_order_acquire)) {
        std::shared_ptr<Quic::QuicConnection> connection;
        std::exception_ptr error;
        try {
            connection = co_await listener->AcceptAsync(token);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            if (IsCancellation(error)) break;
            try {
                std::rethrow_exception(error);
            } catch (const ObjectDisposedException&) {
                break;
            } catch (const Quic::QuicException& e) {
                // The listener itself was shut down, so another accept could not succeed; the
                // kinds below concern one handshake and let the loop go on.
                if (e.Kind() == Quic::QuicErrc::OperationAborted) break;
                if (e.Kind() == Quic::QuicErrc::HandshakeCancelled) {
                    // The dialing side abandoned the handshake of a candidate that lost its race.
                    Log::Debug("[Server] Ignored canceled race attempt: {Message}", e.what());
                } else if (e.Kind() == Quic::QuicErrc::AuthenticationFailed) {
                    // Anyone who reaches the port can present a wrong certificate; the right peer may still win.
                    Detail::LogPinMismatch(error, false);
                    Log::Error(error, "[Server] Real Authentication failed");
                    // exchange returns the earlier value, so three wrong certificates in a row
                    // still start only one delayed report.
                    if (!invalidCertificateSeen_.exchange(true))
                        StartLoop(GetStrand(), self, ReportInvalidCertificateLaterAsync(), "[Server] Certificate report");
                } else {
                    Log::Error(error, "[Server] Accept failed");
                }
            } catch (...) {
                Log::Error(error, "[Server] Accept failed");
            }
            continue;
        }
        // A candidate may have won while this accept was pending. The latecomer is closed, and the
        // loop condition then ends the loop.
        if (winner_.load(std::memory_order_acquire)) {
            connection->Dispose();
            continue;
        }
        // A counter, not an address: ids stay unique for the listener's whole life.
        const std::int32_t id = ++nextCandidateId_;
        auto candidate = std::make_shared<CandidateState>();
        candidate->Connection = connection;
        {
            std::lock_guard lock(mutex_);
            // The entry must exist before the stream loop starts, because HandleStreamsAsync
            // receives only the id and returns at once when it finds nothing under it.
            candidates_[id] = candidate;
        }
        Log::Information("[Server] Accepted candidate connection from {RemoteEndPoint}", connection->RemoteEndpoint());
        // Each candidate gets a loop of its own, so one that opens no streams does not hold up the
        // accept loop or its rivals.
        StartLoop(GetStrand(), self, HandleStreamsAsync(id), "[Server] Candidate streams");
    }
}

// Reports a wrong certificate only if nobody has won by the end of the grace period. A stray
// connection with a bad certificate therefore does not end an attempt that the right peer
// completes in time.
asio::awaitable<void> Server::ReportInvalidCertificateLaterAsync() {
    auto self = std::static_pointer_cast<Server>(shared_from_this());
    const auto token = SessionToken();
    try {
        co_await GraceDelayAsync(settings_.InvalidCertificateGrace, token);
    } catch (const OperationCanceledException&) {
        // The session was stopped during the wait, so there is nothing left to report.
        co_return;
    }
    // Both conditions may have changed during the wait. Without this second look a session just
    // established would be reported as failed and stopped.
    if (winner_.load(std::memory_order_acquire) || token.IsCancellationRequested()) co_return;
    GotConnectedToPeer()->TryComplete(false);
    std::function<void()> report = [self] { self->CallOnDisconnected(InvalidCertificateText); };
    // The disconnect callback runs on the session's strand and is awaited, so it has finished
    // before StopAsync begins the teardown.
    co_await OnStrandAsync(GetStrand(), std::move(report));
    co_await StopAsync();
}

// Reads the first byte of each inbound stream as its type and puts the stream into the matching
// slot, in whatever order they arrive. Ends on cancellation, on an error or when some candidate
// has won.
asio::awaitable<void> Server::HandleStreamsAsync(std::int32_t candidateId) {
    auto self = std::static_pointer_cast<Server>(shared_from_this());
    std::shared_ptr<CandidateState> candidate;
    {
        std::lock_guard lock(mutex_);
        if (auto it = candidates_.find(candidateId); it != candidates_.end()) candidate = it->second;
    }
    // The candidate may have left the map between its registration and the start of this loop,
    // through a stop or another candidate's win.
    if (!candidate) co_return;
    const auto token = SessionToken();
    std::exception_ptr error;
    try {
        while (!token.IsCancellationRequested() && !winner_.load(std::memory_order_acquire)) {
            auto stream = co_await candidate->Connection->AcceptStreamAsync(token);
            Log::Debug("[Server] Inbound stream accepted (Id: {StreamId})", stream->Id());
            std::array<std::byte, 1> header{};
            auto read = co_await stream->ReadSomeAsync(header, token);
            // Nothing was read, so the header still holds its initial zero and says nothing about
            // the type. The stream is dropped, but the candidate stays in the race.
            if (read == 0) {
                stream->Dispose();
                continue;
            }
            const auto type = static_cast<std::uint8_t>(header[0]);
            if (type < 1 || type > 3) {
                Log::Warning("[Server] Unknown stream type: {StreamType}", static_cast<int>(type));
                stream->Dispose();
                continue;
            }
            // A reference, so the assignment below fills the candidate's own field: type 2 lands
            // in FileStream. No co_await lies between the test of the slot and its assignment, so
            // nothing else on the strand can fill it in between.
            auto& slot = type == 1 ? candidate->ControlStream : type == 2 ? candidate->FileStream : candidate->TimeoutStream;
            // The first stream of a type stays; a repeated one is closed without harming the
            // candidate.
            if (slot) {
                stream->Dispose();
                continue;
            }
            slot = stream;
            Log::Information(std::string("[Server] Candidate {CandidateId} ") + StreamName(type) + " stream established.",
                             candidateId);
            // Tried after each filled slot. For streams arriving as 2, 1, 3 the first two calls
            // return at once and the third promotes.
            co_await TryPromoteCandidateAsync(candidateId, candidate);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error && !IsCancellation(error)) {
        try {
            std::rethrow_exception(error);
        } catch (const Quic::QuicException& e) {
            // Closed by the race: our own teardown, an abandoned handshake, a stream the peer aborted. A
            // peer that left the room (18) is not the race's doing.
            const auto kind = e.Kind();
            const bool raceCleanup = kind == Quic::QuicErrc::OperationAborted || kind == Quic::QuicErrc::HandshakeCancelled ||
                                     (kind == Quic::QuicErrc::StreamAborted && !Transfer::PeerErrorCodes::IsPeerLeft(e));
            if (raceCleanup) {
                Log::Debug("[Server] Candidate {CandidateId} closed during race cleanup: {Message}", candidateId, e.what());
            } else {
                Log::Warning("[Server] Candidate {CandidateId} timed out while waiting for both streams: {Message}", candidateId,
                             e.what());
            }
        } catch (const ObjectDisposedException&) {
            Log::Debug("[Server] Candidate {CandidateId} disposed during race cleanup.", candidateId);
        } catch (...) {
            Log::Error(error, "[Server] Candidate {CandidateId} stream setup failed", candidateId);
        }
    }
    // With a winner, TryPromoteCandidateAsync disposes of the others itself. Without one, this
    // candidate has dropped out alone and must release its connection and streams here.
    if (!winner_.load(std::memory_order_acquire)) co_await CleanupCandidateAsync(candidateId, candidate);
}

asio::awaitable<void> Server::TryPromoteCandidateAsync(std::int32_t candidateId, std::shared_ptr<CandidateState> candidate) {
    assert(GetStrand().running_in_this_thread());
    // The candidates' stream slots and the winner flag are written only here and in HandleStreamsAsync, both on the
    // session's strand: the first candidate that holds all three streams wins, without a lock.
    if (!candidate->ControlStream || !candidate->FileStream || !candidate->TimeoutStream) co_return;
    if (winner_.load(std::memory_order_acquire)) co_return;
    // Set before the first co_await below. Once this coroutine suspends, another candidate's loop
    // may run on the strand, and it must already see that the race is over.
    winner_.store(true, std::memory_order_release);
    std::vector<std::pair<std::int32_t, std::shared_ptr<CandidateState>>> losers;
    {
        std::lock_guard lock(mutex_);
        // Losers are only collected under the lock, because CleanupCandidateAsync is awaited and
        // takes mutex_ itself. With ids 1 to 4 and winner 3, the list holds 1, 2 and 4.
        for (auto& [id, state] : candidates_)
            if (id != candidateId) losers.emplace_back(id, state);
        candidates_.clear();
        candidates_[candidateId] = candidate;
        // Set before the clean-up starts, since CleanupCandidateAsync compares against it to spare
        // the winner.
        promoted_ = candidate;
    }
    for (auto& [id, state] : losers) co_await CleanupCandidateAsync(id, state);
    co_await AttachEstablishedSessionAsync(candidate->Connection, candidate->ControlStream, candidate->FileStream,
                                           candidate->TimeoutStream);
    Log::Information("[Server] Connected: winner streams established, non-winners disposed.");
}

// Also works for a candidate that is no longer in the map, as the losers are after a promotion.
// Slots that were never filled are skipped.
asio::awaitable<void> Server::CleanupCandidateAsync(std::int32_t candidateId, std::shared_ptr<CandidateState> candidate) {
    std::shared_ptr<CandidateState> promoted;
    {
        std::lock_guard lock(mutex_);
        // The pointer is compared as well as the id, so only the entry for this very candidate is
        // erased.
        if (auto it = candidates_.find(candidateId); it != candidates_.end() && it->second == candidate) candidates_.erase(it);
        promoted = promoted_;
    }
    if (candidate == promoted) co_return; // the session's connection and streams
    for (auto* stream : {&candidate->ControlStream, &candidate->FileStream, &candidate->TimeoutStream})
        if (*stream) (*stream)->Dispose();
    if (candidate->Connection) candidate->Connection->Dispose();
}

// Hands back the type through the reference because the result is the stream; judging it is left
// to the caller. Both references are used after suspensions, so the caller has to keep the
// connection and the variable alive until the await completes.
asio::awaitable<std::shared_ptr<Quic::QuicStream>> Server::AcceptTypedStreamAsync(Quic::QuicConnection& connection,
                                                                                 std::uint8_t& type, CancellationToken token) {
    auto stream = co_await connection.AcceptStreamAsync(token);
    std::array<std::byte, 1> header{};
    co_await stream->ReadExactlyAsync(header, token);
    type = static_cast<std::uint8_t>(header[0]);
    co_return stream;
}

void Server::FailRelay(const std::exception_ptr& error) {
    static constexpr Detail::RelayFailureLines lines{.TimedOut = "[Server] Relay connection timed out or was cancelled",
                                                     .Failed = "[Server] Relay connection failed",
                                                     .AuthenticationFailed = "[Server] Relay connection authentication failed"};
    Detail::LogPinMismatch(error, true);
    auto reason = Detail::LogRelayFailure(error, lines);
    // A reason recorded earlier is kept, since it is closer to the cause than an error that
    // follows from it.
    if (!RelayFailureReason()) SetRelayFailureReason(std::move(reason));
    // Completed after the reason is stored, so whoever waits for the result finds the reason in
    // place when it turns false.
    GotConnectedToPeer()->TryComplete(false);
}

// Runs the relay latch, listens on the same local port and accepts one connection with its three
// streams. Success returns from inside the try block; the other outcomes leave a failure reason
// and end in StopAsync.
asio::awaitable<void> Server::StartRelayAsync(std::string relayHost, std::int32_t relayPort, std::string relayUrlBase,
                                              std::string sessionId, std::string token, std::int32_t localPort,
                                              std::string expectedThumbprint) {
    auto self = std::static_pointer_cast<Server>(shared_from_this());
    // The latch and the listener must use the same port number, so 0 is settled here: a probe
    // socket obtains a free port and is closed again to make room for them.
    if (localPort == 0) {
        auto probe = Net::UdpSocket::BindDualStack(executor_, 0);
        localPort = probe->LocalPort();
        probe->Close();
    }
    Log::Information("[Server] Starting relay connection: listening on port {LocalPort}, relay at {RelayHost}:{RelayPort}",
                     localPort, relayHost, relayPort);
    // Comes before the latch, so that StopAsync can already cancel the latch and the pause after
    // it.
    BeginSession();
    const auto sessionToken = SessionToken();

    // A header that is not the expected one ends the attempt with its own reason.
    auto headerFailure = [self](const char* line, const std::string& prefix, std::uint8_t header) {
        Log::Error(line, static_cast<int>(header));
        // The number received is appended: a first stream with header 7 leaves
        // "invalid_control_header: 7". As in FailRelay, the reason is stored before the result
        // completes.
        self->SetRelayFailureReason(prefix + std::to_string(header));
        self->GotConnectedToPeer()->TryComplete(false);
    };

    // C++ does not allow co_await inside a catch block, so the error is carried out of it and the
    // stop is awaited at the end.
    std::exception_ptr failure;
    bool headerRejected = false;
    try {
        co_await Transfer::RunRelayLatchAsync(relayUrlBase, sessionId, "b", relayHost, relayPort, token,
                                              localPort, sessionToken, settings_.Latch);
        co_await GraceDelayAsync(settings_.RelayPause, sessionToken);

        const auto listenText = ListenText(static_cast<std::uint16_t>(localPort));
        Log::Information("[Server] Starting QUIC listener on {ListenEndpoint} for relay connection...", listenText);
        auto listener = BindListener(localPort);
        listener->Start(Detail::ListeningOptions(Certificate(), std::move(expectedThumbprint), settings_));
        {
            std::lock_guard lock(mutex_);
            listener_ = listener;
        }
        Log::Information("[Server] QUIC listener active, waiting for relay connection with 10s timeout...");
        std::shared_ptr<Quic::QuicConnection> connection;
        {
            // The window ends with the session or after RelayAcceptTimeout, whichever comes first.
            // It covers only the accept: the stream headers below are awaited under the session's
            // token alone.
            auto window = CancellationSource::CreateLinked(sessionToken);
            window.CancelAfter(settings_.RelayAcceptTimeout);
            connection = co_await listener->AcceptAsync(window.Token());
        }
        if (!connection) {
            Log::Error("[Server] Failed to accept relay connection (null connection)");
            SetRelayFailureReason("null_connection");
            GotConnectedToPeer()->TryComplete(false);
        } else {
            // Held as the one candidate until the session is attached, so that a stop releases it.
            auto candidate = std::make_shared<CandidateState>();
            candidate->Connection = connection;
            {
                std::lock_guard lock(mutex_);
                candidates_[++nextCandidateId_] = candidate;
            }
            Log::Information("[Server] Relay connection accepted from {RemoteEndPoint}", connection->RemoteEndpoint());

            struct Expected {
                std::uint8_t Type;
                const char* Waiting;
                const char* InvalidLine;
                const char* InvalidReason;
                std::shared_ptr<Quic::QuicStream> CandidateState::*Slot;
            };
            // The order of the rows is the order in which the streams must arrive, unlike in the
            // direct race. A file stream that comes first fails with "invalid_control_header: 2".
            static constexpr Expected expected[] = {
                {1, "[Server] Waiting for control stream...", "[Server] Invalid control stream header: {Header}",
                 "invalid_control_header: ", &CandidateState::ControlStream},
                {2, "[Server] Waiting for file stream...", "[Server] Invalid file stream header: {Header}",
                 "invalid_file_header: ", &CandidateState::FileStream},
                {3, "[Server] Waiting for timeout stream...", "[Server] Invalid timeout stream header: {Header}",
                 "invalid_timeout_header: ", &CandidateState::TimeoutStream},
            };
            for (const auto& next : expected) {
                Log::Information(next.Waiting);
                std::uint8_t header = 0;
                // Stored in its slot before the header is judged, so that the disposal below
                // covers the rejected stream too.
                auto stream = co_await AcceptTypedStreamAsync(*connection, header, sessionToken);
                (*candidate).*next.Slot = stream;
                if (header != next.Type) {
                    headerFailure(next.InvalidLine, next.InvalidReason, header);
                    headerRejected = true;
                    break;
                }
            }
            if (!headerRejected) {
                {
                    std::lock_guard lock(mutex_);
                    // Marks the candidate as the session's own, which CleanupCandidateAsync leaves
                    // alone.
                    promoted_ = candidate;
                }
                co_await AttachEstablishedSessionAsync(connection, candidate->ControlStream, candidate->FileStream,
                                                       candidate->TimeoutStream);
                Log::Information("[Server] Relay connection fully established");
                // Leaves before the StopAsync at the end, which would tear down the session just
                // attached.
                co_return;
            }
            // Only the streams are closed here; the connection is still in candidates_, where
            // StopAsync finds and disposes it.
            for (auto* stream : {&candidate->ControlStream, &candidate->FileStream, &candidate->TimeoutStream})
                if (*stream) (*stream)->Dispose();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A missing connection or a wrong header has already stored its own reason and result, so only
    // exceptions go through FailRelay.
    if (failure) FailRelay(failure);
    co_await StopAsync();
}

// Cancels first, then closes from the outside in: listener, session connection, remaining
// candidates. It then waits for the port and the receive run. A missing listener, connection or
// candidate is skipped, so it also serves attempts that failed halfway.
asio::awaitable<void> Server::StopAsync() {
    auto self = std::static_pointer_cast<Server>(shared_from_this());
    // Cleared so that a later start can run a new race; with the flag still set, AcceptConnection
    // would leave its loop at once.
    winner_.store(false, std::memory_order_release);
    CancelSession();
    std::shared_ptr<Quic::QuicListener> listener;
    std::vector<std::shared_ptr<CandidateState>> candidates;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
        // Copied under the lock and disposed after it is released, because the work in between
        // suspends.
        for (auto& [id, state] : candidates_) candidates.push_back(state);
    }
    // Stopped before the connections are disposed, so that no new one arrives while the known ones
    // are closing.
    if (listener) listener->Stop();
    std::function<void()> releaseConnection = [self] {
        if (auto connection = self->Connection()) connection->Dispose();
    };
    // The session's connection is fetched and disposed on the strand, in turn with the session's
    // other work there. Awaiting it fixes the order with the steps that follow.
    co_await OnStrandAsync(GetStrand(), std::move(releaseConnection));
    for (auto& candidate : candidates)
        if (candidate->Connection) candidate->Connection->Dispose();
    {
        std::lock_guard lock(mutex_);
        // Drops the map's references to the candidates, so a later start begins with an empty map.
        candidates_.clear();
    }
    if (listener) {
        // The port is free only once the connections on it have closed; a caller may bind it again at once
        // (the relay fallback listens on the same port).
        if (!co_await listener->WaitUntilClosedAsync(std::chrono::seconds(3)))
            Log::Warning("[Server] The listening port was not released within 3 s of the stop");
    }
    co_await WaitForReceiveRunAsync(); // its files closed and unlocked before the stop returns
    Log::Information("Server stopped.");
}

} // namespace Merrowgate::Connection
