/*
 * Connects two peers in one process over QUIC on loopback and lets a test observe them. A pair
 * binds a listener, dials it, opens three streams marked by a type byte and attaches a peer to
 * each end, or leaves the dialing end raw for the test to drive. Traffic can pass through a UDP
 * forwarder that can be cut. Peer events arrive on io threads and are recorded under a mutex,
 * where the test thread waits for them with a time limit. Teardown needs the io_context still
 * running, since stopping a peer is itself asynchronous work.
 */
#include "support/PeerPair.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/IpEndpointAsio.h"
#include "Foundation/Sha256.h"
#include "Quic/QuicClient.h"
#include "Quic/QuicEndpointOptions.h"
#include "support/LogContextExecutor.h"

namespace Merrowgate::Testing {

using namespace std::chrono_literals;
using Transfer::QuicPeer;

// ---- TestPeer ---------------------------------------------------------------------------------------

asio::awaitable<void> TestPeer::StopAsync() {
    ++stopCount_;
    CancelSession();
    auto self = std::static_pointer_cast<TestPeer>(shared_from_this());
    // The coroutine reads self from the closure, so the lambda itself is handed to co_spawn, which
    // keeps it alive until the coroutine ends. Disposal runs on the strand and so never overlaps
    // other work there.
    auto stop = [self]() -> asio::awaitable<void> {
        if (auto connection = self->Connection()) connection->Dispose();
        co_return;
    };
    co_await asio::co_spawn(GetStrand(), std::move(stop), asio::use_awaitable);
    // Waiting comes last, after the session is cancelled and the connection disposed, so the run
    // being waited for has already been told to end.
    co_await WaitForReceiveRunAsync();
}

// ---- PeerWatch --------------------------------------------------------------------------------------

struct PeerWatch::Shared {
    // The event handlers own this state jointly with the watch, so an event that comes after the
    // watch is gone still has a valid place to write. The mutex guards the records and Decision;
    // Peer is set once, before any handler is registered.
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::string> Disconnects, Received, Offered, Accepted;
    std::vector<FileTransferStatus> Rejections;
    std::vector<PeerTrigger> Triggers;
    std::vector<Transfer::ProgressInfo> Progress;
    int TransferStateChanges = 0;
    std::optional<Transfer::OfferDecisionResult> Decision;
    // Weak because the peer's handlers hold this state: a strong pointer back would form a cycle
    // and neither would be freed.
    std::weak_ptr<QuicPeer> Peer;

    template <class F>
    void Update(F f) {
        {
            std::lock_guard lock(Mutex);
            f();
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        Changed.notify_all();
    }
};

PeerWatch::PeerWatch(const std::shared_ptr<QuicPeer>& peer) : shared_(std::make_shared<Shared>()) {
    auto s = shared_;
    s->Peer = peer;
    peer->Machine().OnTransitioned([s](const Transfer::PeerStateMachine::Transition& t) { s->Update([&] { s->Triggers.push_back(t.Trigger); }); });
    peer->OnDisconnected.Add([s](const std::string& text) { s->Update([&] { s->Disconnects.push_back(text); }); });
    peer->OnReceiveCompleted.Add([s](const std::string& path) { s->Update([&] { s->Received.push_back(path); }); });
    peer->OnBatchAccepted.Add([s](const std::string& id) { s->Update([&] { s->Accepted.push_back(id); }); });
    peer->OnTransferRejected.Add([s](FileTransferStatus status) { s->Update([&] { s->Rejections.push_back(status); }); });
    peer->OnTransferStateChanged.Add([s] { s->Update([&] { ++s->TransferStateChanges; }); });
    peer->SetProgressReporter([s](const Transfer::ProgressInfo& info) { s->Update([&] { s->Progress.push_back(info); }); });
    peer->OnBatchOffered.Add([s](const std::string& id, std::int32_t, std::int64_t, const std::string&) {
        // The decision is copied under the lock but applied after it: completing the offer may
        // raise further events, whose handlers take the same non-recursive mutex. Without a
        // decision the offer stays open for the test to answer.
        std::optional<Transfer::OfferDecisionResult> decision;
        {
            std::lock_guard lock(s->Mutex);
            s->Offered.push_back(id);
            decision = s->Decision;
        }
        s->Changed.notify_all();
        if (auto peer = s->Peer.lock(); peer && decision) peer->OfferDecision()->TryComplete(*decision);
    });
}

// Applies to offers that arrive from now on, not to one already recorded. An empty value turns
// automatic answers off.
void PeerWatch::AutoDecide(std::optional<Transfer::OfferDecisionResult> decision) {
    std::lock_guard lock(shared_->Mutex);
    shared_->Decision = std::move(decision);
}

// The predicate is checked before the deadline, so it runs at least once even with a limit of
// zero, and once more after the last wait.
bool PeerWatch::WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(shared_->Mutex);
    for (;;) {
        // Predicates usually call this class's getters, which lock the same mutex, so it must be
        // free here. A change that slips in before the wait begins can miss its notification; the
        // short wait below then picks it up.
        lock.unlock();
        const bool done = predicate();
        lock.lock();
        if (done) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Some conditions (a state, a file) change without an event of this peer: look again soon.
        shared_->Changed.wait_for(lock, 20ms);
    }
}

bool PeerWatch::WaitForState(PeerState state, std::chrono::milliseconds limit) {
    // The local pointer keeps the peer alive for the whole wait. If the peer is already gone, the
    // result is false at once.
    auto peer = shared_->Peer.lock();
    return peer && WaitFor([&] { return peer->State() == state; }, limit);
}

// Each getter returns a copy made under the lock, so a test can walk through it while new events
// arrive.
#define MERROWGATE_WATCH_GETTER(Type, Name, Member) \
    Type PeerWatch::Name() const {                  \
        std::lock_guard lock(shared_->Mutex);       \
        return shared_->Member;                     \
    }
MERROWGATE_WATCH_GETTER(std::vector<std::string>, Disconnects, Disconnects)
MERROWGATE_WATCH_GETTER(std::vector<std::string>, ReceivedPaths, Received)
MERROWGATE_WATCH_GETTER(std::vector<std::string>, OfferedBatches, Offered)
MERROWGATE_WATCH_GETTER(std::vector<std::string>, AcceptedBatches, Accepted)
MERROWGATE_WATCH_GETTER(std::vector<FileTransferStatus>, Rejections, Rejections)
MERROWGATE_WATCH_GETTER(std::vector<PeerTrigger>, Triggers, Triggers)
MERROWGATE_WATCH_GETTER(int, TransferStateChanges, TransferStateChanges)
MERROWGATE_WATCH_GETTER(std::vector<Transfer::ProgressInfo>, Progress, Progress)
#undef MERROWGATE_WATCH_GETTER

// ---- UdpForwarder -----------------------------------------------------------------------------------

namespace {
using udp = asio::ip::udp;
} // namespace

// Front faces the client and Back faces the target, which therefore sees Back's address as its
// peer. Pending receives hold a shared pointer to this object, so the buffers outlive the owning
// UdpForwarder until those receives finish.
struct UdpForwarder::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor executor, udp::endpoint target)
        : Front(executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          Back(executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), Target(target) {}
    udp::socket Front;
    udp::socket Back;
    udp::endpoint Target;
    udp::endpoint Client;
    // Atomic because the test thread sets it while handlers read it on io threads.
    std::atomic<bool> Cut{false};
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    std::array<char, 65536> FrontBuffer{}, BackBuffer{};

    void ReceiveFront() {
        // One receive is pending at a time, and the next starts only after the datagram was sent
        // on, so the buffer and sender address are never overwritten while in use.
        Front.async_receive_from(asio::buffer(FrontBuffer), FrontSender,
                                 [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                     // Closing the socket ends the loop here and releases this
                                     // handler's reference. Other errors only skip the datagram,
                                     // and receiving goes on.
                                     if (ec == asio::error::operation_aborted) return;
                                     if (!ec && !self->Cut) {
                                         // The latest sender becomes the client, so replies follow
                                         // a client that changes its port. Only one client is
                                         // served at a time.
                                         self->Client = self->FrontSender;
                                         boost::system::error_code ignored;
                                         self->Back.send_to(asio::buffer(self->FrontBuffer.data(), n), self->Target, 0, ignored);
                                     }
                                     self->ReceiveFront();
                                 });
    }
    void ReceiveBack() {
        Back.async_receive_from(asio::buffer(BackBuffer), BackSender,
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                    if (ec == asio::error::operation_aborted) return;
                                    // Port 0 means no client has been heard yet, so there is
                                    // nowhere to send the reply.
                                    if (!ec && !self->Cut && self->Client.port() != 0) {
                                        boost::system::error_code ignored;
                                        self->Front.send_to(asio::buffer(self->BackBuffer.data(), n), self->Client, 0, ignored);
                                    }
                                    self->ReceiveBack();
                                });
    }
    udp::endpoint FrontSender, BackSender;
};

UdpForwarder::UdpForwarder(asio::any_io_executor executor, IpEndpoint target)
    : impl_(std::make_shared<Impl>(executor, ToAsioUdp(target))) {
    // Started here and not in Impl's constructor, because shared_from_this works only once a
    // shared_ptr owns the object.
    impl_->ReceiveFront();
    impl_->ReceiveBack();
}

UdpForwarder::~UdpForwarder() {
    impl_->Cut = true;
    boost::system::error_code ignored;
    impl_->Front.close(ignored);
    impl_->Back.close(ignored);
}

IpEndpoint UdpForwarder::Endpoint() const { return IpEndpoint::LoopbackV4(impl_->Front.local_endpoint().port()); }

// The sockets stay open and keep receiving, but datagrams are dropped. Both ends see silence
// instead of an error, as with a dead path, and nothing here undoes it.
void UdpForwarder::Cut() { impl_->Cut = true; }

// ---- PeerPair ---------------------------------------------------------------------------------------

namespace {

asio::awaitable<std::shared_ptr<Quic::QuicStream>> OpenTyped(std::shared_ptr<Quic::QuicConnection> connection, std::byte type) {
    auto stream = co_await connection->OpenStreamAsync({});
    // The type byte is also what announces the stream: a QUIC peer learns of a stream only when
    // something arrives on it. The parameter lives in the coroutine frame, so the span stays valid
    // across the suspension.
    co_await stream->WriteAsync(std::span<const std::byte>(&type, 1), {});
    co_return stream;
}

asio::awaitable<RawSide> OpenStreams(std::shared_ptr<Quic::QuicConnection> connection) {
    RawSide side;
    side.Connection = connection;
    side.Control = co_await OpenTyped(connection, std::byte{1});
    side.File = co_await OpenTyped(connection, std::byte{2});
    side.Timeout = co_await OpenTyped(connection, std::byte{3});
    co_return side;
}

// Assigns streams by their first byte, not by arrival: accepted in the order 2, 1, 3 they still
// become File, Control and Timeout. Reading the byte here leaves the peer only what follows it.
// The values must match OpenStreams.
asio::awaitable<RawSide> SortStreams(std::shared_ptr<Quic::QuicConnection> connection) {
    RawSide side;
    side.Connection = connection;
    for (int i = 0; i < 3; ++i) {
        auto stream = co_await connection->AcceptStreamAsync({});
        std::byte type{};
        co_await stream->ReadExactlyAsync(std::span<std::byte>(&type, 1), {});
        switch (static_cast<int>(type)) {
        case 1: side.Control = stream; break;
        case 2: side.File = stream; break;
        case 3: side.Timeout = stream; break;
        default: throw std::runtime_error("unexpected stream type");
        }
    }
    co_return side;
}

} // namespace

PeerPair::PeerPair(PeerPairOptions options) {
    // Made once per process and shared by all pairs, so later pairs skip generating them.
    static const auto dialingCertificate = QuicPeer::CreateSelfSignedCertificate();
    static const auto listeningCertificate = QuicPeer::CreateSelfSignedCertificate();
    auto executor = io_.Executor();

    // Each side presents its own certificate and is given the thumbprint of the other's, so the
    // two must be swapped between these calls.
    auto listening = Quic::QuicEndpointOptions::Listening(listeningCertificate, dialingCertificate->Thumbprint());
    auto dialing = Quic::QuicEndpointOptions::Dialing(dialingCertificate, listeningCertificate->Thumbprint());
    for (auto* o : {&listening, &dialing}) {
        o->IdleTimeout = options.IdleTimeout;
        o->KeepAliveInterval = options.KeepAlive;
    }
    // Port 0 lets the system pick a free port, which is read back below for the dialer.
    listener_ = Quic::QuicListener::Bind(executor, IpEndpoint::LoopbackV4(0));
    listener_->Start(listening);
    auto target = IpEndpoint::LoopbackV4(listener_->LocalEndpoint().Port());
    if (options.ThroughForwarder) {
        Forwarder = std::make_unique<UdpForwarder>(executor, target);
        target = Forwarder->Endpoint();
    }
    // Accepting starts before dialing because the next line blocks this thread until the
    // connection is made.
    auto accepted = io_.Start(listener_->AcceptAsync({}));
    auto dialed = Run(Quic::QuicClient::ConnectAsync(executor, IpEndpoint::AnyV4(0), target, dialing, {}));
    // A bounded wait turns a missing connection into an error, where get() alone would block the
    // test for good.
    if (accepted.wait_for(20s) != std::future_status::ready) throw std::runtime_error("The listener accepted nothing.");
    auto listened = accepted.get();

    // Opening completes before sorting starts; the type bytes wait on the connection until
    // SortStreams reads them.
    auto dialerSide = Run(OpenStreams(dialed));
    auto listenerSide = Run(SortStreams(listened));

    // Each side's lines carry its name.
    Listener = std::make_shared<TestPeer>(asio::any_io_executor(LogContextExecutor(executor, "listener")), listeningCertificate,
                                          options.Listening);
    // Registered before attaching, so transitions made while attaching are already signalled.
    Follow(*Listener);
    Run(Listener->AttachAsync(listenerSide.Connection, listenerSide.Control, listenerSide.File, listenerSide.Timeout));
    if (options.RawDialer) {
        Raw = std::move(dialerSide);
    } else {
        Dialer = std::make_shared<TestPeer>(asio::any_io_executor(LogContextExecutor(executor, "dialer")), dialingCertificate,
                                            options.Dialing);
        Follow(*Dialer);
        Run(Dialer->AttachAsync(dialerSide.Connection, dialerSide.Control, dialerSide.File, dialerSide.Timeout));
    }
}

PeerPair::~PeerPair() {
    for (auto* peer : {Dialer.get(), Listener.get()}) {
        if (!peer) continue;
        // A destructor must not throw, and a peer that fails to stop within 5 seconds must not
        // keep the rest from being torn down. Dispose therefore follows in either case.
        try {
            Run(peer->StopAsync(), 5s);
        } catch (...) {
        }
        peer->Dispose();
    }
    if (Raw.Connection) Raw.Connection->Dispose();
    Raw = {};
    Dialer.reset();
    Listener.reset();
    Forwarder.reset();
    listener_->Stop();
    // Let posted releases run before the io_context goes away.
    try {
        Run([]() -> asio::awaitable<int> { co_return 0; }(), 5s);
    } catch (...) {
    }
}

void PeerPair::Follow(Transfer::QuicPeer& peer) {
    // Weak, so a peer that outlives the pair neither keeps this state alive nor touches it after
    // it is gone.
    std::weak_ptr<Changes> changes = changes_;
    peer.Machine().OnTransitioned([changes](const Transfer::PeerStateMachine::Transition&) {
        if (auto c = changes.lock()) {
            { std::lock_guard lock(c->Mutex); }
            // Outcome holds the mutex from its check until it waits. Passing through the mutex
            // first means a waiter is either already waiting or has yet to check, so this signal
            // cannot fall in between and be lost.
            c->Changed.notify_all();
        }
    });
}

// Gives nothing when no batch begins within the limit, and also when waiting for its outcome times
// out or fails.
std::optional<FileTransferStatus> PeerPair::Outcome(QuicPeer& peer, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::shared_ptr<OneShot<FileTransferStatus>> outcome;
    {
        // A batch begins with a transition (offer sent or received); its outcome exists from then on. A peer of
        // another pair has no such signal: the bounded re-check covers it.
        std::unique_lock lock(changes_->Mutex);
        while (!(outcome = peer.FileTransferCompleted())) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            changes_->Changed.wait_for(lock, 50ms);
        }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    try {
        // Uses what is left of the limit: of 10 seconds with 3 spent, the outcome gets 7 and Run
        // 12, so the inner wait expires first. The minimum of 1 ms covers a remainder that is zero
        // or negative.
        return Run(outcome->WaitAsync(std::max(left, std::chrono::milliseconds(1))), left + 5s);
    } catch (...) {
        return std::nullopt;
    }
}

std::string Sha256File(const std::string& path) { return Sha256::FileHex(path); }

} // namespace Merrowgate::Testing
