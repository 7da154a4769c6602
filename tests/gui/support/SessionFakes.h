/*
 * The factories hand out fakes and keep a shared pointer to each in created, so a test can prepare
 * them beforehand and inspect them after the flow has let go. A peer's start records its call, and
 * Finish later turns the script into state, events and a completed connected. The coordination
 * client runs its hooks inside the call that triggers them, which lets a hook complete a pending
 * message before the flow waits for it. Builders return fixed texts and pass on a thumbprint as if
 * it had been exchanged.
 */
#pragma once
// Scripted fakes of the connection ports for the hosting and joining flows: peers whose start (dial, listen,
// relay) ends as the script says after a delay, a coordination client whose messages the test or a hook
// completes, and builders with scripted results. Their operations run on the core's threads (the flows run
// them as worker tasks); the recorded calls are guarded.
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/Errors.h"
#include "Foundation/OneShot.h"
#include "Ports/ICoordinationClient.h"
#include "Ports/IOfferAnswerBuilder.h"
#include "Ports/IPeerFactory.h"
#include "Ports/IPeerSession.h"

namespace Merrowgate::Gui::Testing {

inline asio::awaitable<void> SleepOnCurrent(std::chrono::milliseconds delay) {
    // A zero or negative delay returns without using a timer, so scripts with the default delay go
    // straight on.
    if (delay.count() <= 0) co_return;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// How a peer's start (whichever of dial, listen or relay the flow uses) ends.
struct PeerScript {
    std::optional<bool> Connects;                  // completes GotConnectedToPeer with this; none: never
    std::chrono::milliseconds Delay{0};            // after this long
    bool StartThrows = false;                      // the start itself fails
    // This and DisconnectText take effect only when Connects is false; Finish ignores them for a
    // peer that connects or never ends.
    std::optional<std::string> RelayFailureReason; // left for the flow after a failed relay
    std::optional<std::string> DisconnectText;     // raised as OnDisconnected when the start ends without a peer
};

// Must be owned by a shared_ptr, as the factory does, because the start methods call
// shared_from_this to keep the peer alive while its outcome is pending.
class ScriptedPeer final : public IPeerSession, public std::enable_shared_from_this<ScriptedPeer> {
public:
    ScriptedPeer(Connection::Role role, std::string thumbprint, PeerScript script)
        : role_(role), thumbprint_(std::move(thumbprint)), script_(std::move(script)) {}

    Connection::Role PeerRole() const override { return role_; }
    SessionCertificatePtr Certificate() const override { return nullptr; }
    std::string CertificateThumbprint() const override { return thumbprint_; }
    void SuppressCertDispose() override { certSuppressed = true; }
    std::shared_ptr<OneShot<bool>> GotConnectedToPeer() const override { return connected; }
    std::optional<std::string> RelayFailureReason() const override {
        // Finish may write the reason on another thread, so it is copied under the lock.
        std::lock_guard lock(mutex_);
        return relayFailureReason_;
    }

    asio::awaitable<void> StartListeningAsync(std::int32_t port, std::string thumbprint, std::vector<IpAddress>,
                                              std::vector<std::int32_t>) override {
        // Recorded before the scripted failure, so a failed attempt also shows in Calls. Port
        // 50001 with thumbprint "AA" gives "Listen:50001:AA".
        Record("Listen:" + std::to_string(port) + ":" + thumbprint);
        if (script_.StartThrows) throw std::runtime_error("address in use");
        auto self = shared_from_this();
        auto executor = co_await asio::this_coro::executor;
        // Listening returns at once and the outcome arrives later through connected; the detached
        // coroutine holds its own reference to the peer.
        asio::co_spawn(executor, Finish(self), asio::detached);
    }
    asio::awaitable<void> StartDialingAsync(std::vector<IpEndpoint>, std::string thumbprint,
                                            std::vector<std::int32_t>) override {
        Record("Dial:" + thumbprint);
        if (script_.StartThrows) throw std::runtime_error("dial failed");
        auto self = shared_from_this();
        // Without a scripted result the dial stays pending until StopAsync completes stopped.
        if (!script_.Connects) {
            // Runs until stopped.
            co_await stopped.WaitAsync();
            co_return;
        }
        // Awaited in place, so a dial returns only after its outcome is known, unlike listening
        // and relaying, which leave Finish running behind them.
        co_await Finish(self);
    }
    asio::awaitable<void> StartRelayAsync(RelayStartParameters p) override {
        Record("Relay:" + p.SessionId + ":" + std::to_string(p.LocalPort) + ":" + p.ExpectedThumbprint);
        if (script_.StartThrows) throw std::runtime_error("relay failed");
        auto self = shared_from_this();
        auto executor = co_await asio::this_coro::executor;
        // As with listening, the call returns while the outcome is still to come, so the caller
        // has to wait on connected.
        asio::co_spawn(executor, Finish(self), asio::detached);
    }

    Transfer::PeerState State() const override { return state.load(); }
    Transfer::PauseInitiator CurrentPauseInitiator() const override { return Transfer::PauseInitiator::None; }
    bool IsSending() const override { return false; }
    void SetIsSending(bool) override {}
    void SetSendPaths(std::vector<std::string>) override {}
    void SetUploadLimit(std::optional<std::int64_t> v) override { uploadLimit = v; }
    void SetDownloadLimit(std::optional<std::int64_t> v) override { downloadLimit = v; }
    void SetProgressReporter(std::function<void(const Transfer::ProgressInfo&)>) override {}
    std::optional<std::string> TransferFailureDetail() const override { return std::nullopt; }
    // Nothing in this class completes it: a test that wants the transfer to end completes the
    // public member itself.
    std::shared_ptr<OneShot<Transfer::FileTransferStatus>> FileTransferCompleted() const override { return completed; }
    bool DecideOffer(PeerOfferDecision) override { return false; }
    asio::awaitable<void> WaitOfferDecidedAsync(CancellationToken token) override {
        // The local copy keeps this one-shot alive during the wait, even if a test puts a new one
        // in the member.
        auto decided = offerDecided;
        co_await decided->WaitAsync(std::move(token));
    }
    std::shared_ptr<OneShot<void>> offerDecided = std::make_shared<OneShot<void>>();
    asio::awaitable<void> StartSending(std::optional<std::string>) override { co_return; }
    void CancelScanning() override {}
    asio::awaitable<void> PauseTransfer() override { co_return; }
    asio::awaitable<void> ResumeTransfer() override { co_return; }
    asio::awaitable<void> CancelTransfer(std::optional<std::string>) override { co_return; }
    asio::awaitable<void> CancelBatchOffer() override { co_return; }
    asio::awaitable<void> LeaveRoomAsync() override {
        Record("Leave");
        co_return;
    }
    asio::awaitable<void> StopAsync() override {
        Record("Stop");
        // A Finish still in its delay finds stopped completed when it wakes and leaves without
        // raising events. Completing connected with false then releases a flow that is waiting for
        // a peer. The state is not touched and no disconnect event is raised.
        stopped.TryComplete();
        connected->TryComplete(false);
        co_return;
    }
    // Only counted, so a test can check how often the flow disposed of the peer.
    void Dispose() override { ++disposals; }

    // The session ends from the other side: a transition to Disconnected, then the disconnect event.
    void DropSession(const std::string& text) {
        // exchange returns the state being left, which the transition event needs as its source:
        // an idle peer reports Idle to Disconnected.
        const auto source = state.exchange(Transfer::PeerState::Disconnected);
        OnPeerTransition.Raise(source, Transfer::PeerState::Disconnected, Transfer::PeerTrigger::Disconnect);
        OnDisconnected.Raise(text);
    }

    std::vector<std::string> Calls() const {
        // Returns a copy taken under the lock, so the caller can go through it while the flow
        // records more calls.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool Called(const std::string& prefix) const {
        for (const auto& c : Calls())
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::shared_ptr<OneShot<bool>> connected = std::make_shared<OneShot<bool>>();
    std::shared_ptr<OneShot<Transfer::FileTransferStatus>> completed = std::make_shared<OneShot<Transfer::FileTransferStatus>>();
    OneShot<void> stopped;
    std::atomic<Transfer::PeerState> state{Transfer::PeerState::Disconnected};
    std::atomic<bool> certSuppressed{false};
    std::atomic<int> disposals{0};
    std::optional<std::int64_t> uploadLimit;
    std::optional<std::int64_t> downloadLimit;

private:
    // Static with the peer passed by value, so the coroutine's frame owns a reference and a
    // detached run cannot outlive its peer.
    static asio::awaitable<void> Finish(std::shared_ptr<ScriptedPeer> self) {
        co_await SleepOnCurrent(self->script_.Delay);
        // A stop during the delay wins over the script: no state change and no event follow.
        if (self->stopped.IsCompleted()) co_return;
        // Reached by listening and relaying without a scripted result; connected then stays open
        // until the peer is stopped.
        if (!self->script_.Connects) co_return;
        if (*self->script_.Connects) {
            // The state is set and the transition raised before connected completes, so a flow
            // woken by connected already finds the peer Idle.
            self->state.store(Transfer::PeerState::Idle);
            self->OnPeerTransition.Raise(Transfer::PeerState::Disconnected, Transfer::PeerState::Idle, Transfer::PeerTrigger::Connect);
            self->connected->TryComplete(true);
        } else {
            {
                // The reason is stored before connected completes, so a flow woken by the failure
                // can read it. The lock ends with this block, because RelayFailureReason takes the
                // same mutex, which is not recursive.
                std::lock_guard lock(self->mutex_);
                self->relayFailureReason_ = self->script_.RelayFailureReason;
            }
            self->connected->TryComplete(false);
            // Raised after connected has its result, so a listener that looks at it finds the
            // failure already there.
            if (self->script_.DisconnectText) self->OnDisconnected.Raise(*self->script_.DisconnectText);
        }
    }
    void Record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    Connection::Role role_;
    std::string thumbprint_;
    PeerScript script_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::optional<std::string> relayFailureReason_;
};

// Each created peer takes the next script (in creation order); without one it never connects.
class ScriptedPeerFactory final : public IPeerFactory {
public:
    explicit ScriptedPeerFactory(std::string thumbprint) : thumbprint_(std::move(thumbprint)) {}
    SessionCertificatePtr CreateSelfSignedCertificate() override { return nullptr; }
    std::shared_ptr<IPeerSession> CreateServer(SessionCertificatePtr) override { return Make(Connection::Role::Server); }
    std::shared_ptr<IPeerSession> CreateClient(SessionCertificatePtr) override { return Make(Connection::Role::Client); }

    // Fill this before the flow creates its peers, since a script is taken at creation and later
    // additions do not reach existing peers.
    std::deque<PeerScript> scripts;
    std::vector<std::shared_ptr<ScriptedPeer>> created;

private:
    std::shared_ptr<IPeerSession> Make(Connection::Role role) {
        PeerScript script;
        // With two scripts queued, the first two peers take them in order and a third gets a
        // default PeerScript, whose Connects is empty.
        if (!scripts.empty()) {
            script = scripts.front();
            scripts.pop_front();
        }
        auto peer = std::make_shared<ScriptedPeer>(role, thumbprint_, script);
        created.push_back(peer);
        return peer;
    }
    std::string thumbprint_;
};

class ScriptedCoordination final : public ICoordinationClient {
public:
    asio::awaitable<std::pair<bool, std::string>> ConnectAsync(Connection::Role role, std::string roomCode) override {
        Record("Connect:" + std::string(role == Connection::Role::Server ? "server" : "client") + ":" + roomCode);
        // open is set before the hook runs, so a hook can already send or complete messages.
        // connectResult is read again for the return value, so a change the hook makes there
        // reaches the caller but does not alter open.
        open = connectResult.first;
        if (onConnect) onConnect(*this);
        co_return connectResult;
    }
    asio::awaitable<void> SendAsync(std::string data, std::string type) override {
        Record("Send:" + type);
        // A type listed in failSends fails like a closed link while other types still go out. The
        // attempt is recorded either way, but onSend runs only for a send that succeeds.
        if (!open || failSends.count(type)) throw InvalidOperationException("WebSocket not connected");
        if (onSend) onSend(*this, type, data);
        co_return;
    }
    asio::awaitable<void> RequestRelayAsync() override {
        Record("RequestRelay");
        if (!open) throw InvalidOperationException("WebSocket not connected");
        // The hook can complete relayInfo here to grant the relay; without a hook the request
        // succeeds and the reply stays pending.
        if (onRelayRequest) onRelayRequest(*this);
        co_return;
    }
    asio::awaitable<void> CloseAsync() override {
        Record("Close");
        open = false;
        co_return;
    }
    asio::awaitable<void> DisposeAsync() override {
        Record("Dispose");
        open = false;
        co_return;
    }
    bool IsOpen() const override { return open; }
    // The pending messages are handed out by reference to members, so the client must outlive
    // whoever waits on them.
    OneShot<Connection::RoomInfo>& PendingRoomInfo() override { return roomInfo; }
    OneShot<std::string>& PendingOffer() override { return offer; }
    OneShot<std::string>& PendingAnswer() override { return answer; }
    OneShot<std::string>& PendingSwapRoles() override { return swapRoles; }
    OneShot<Connection::RelayInfo>& PendingRelayInfo() override { return relayInfo; }

    // The server closes the link (raised on a thread of its own, as the receive loop would).
    void ServerCloses(const std::string& description) {
        // Cleared before the event, so a handler that asks IsOpen gets false.
        open = false;
        // The join makes this return only after the handlers have run, so a test can check their
        // effects at once. A handler must therefore not wait for the calling thread.
        std::thread([this, description] { OnDisconnected.Raise("1000", description); }).join();
    }

    std::vector<std::string> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int Count(const std::string& call) const {
        int n = 0;
        // Adds one for each exact match: "Send:offer" does not count "Send:offer2", whereas
        // ScriptedPeer::Called accepts any call with that beginning.
        for (const auto& c : Calls()) n += c == call;
        return n;
    }

    std::pair<bool, std::string> connectResult{true, ""};
    std::set<std::string> failSends;
    std::function<void(ScriptedCoordination&)> onConnect;
    std::function<void(ScriptedCoordination&, const std::string&, const std::string&)> onSend;
    std::function<void(ScriptedCoordination&)> onRelayRequest;
    OneShot<Connection::RoomInfo> roomInfo;
    OneShot<std::string> offer;
    OneShot<std::string> answer;
    OneShot<std::string> swapRoles;
    OneShot<Connection::RelayInfo> relayInfo;
    // Atomic because a test may read or change it while the flow's calls run on other threads.
    std::atomic<bool> open{false};

private:
    void Record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class ScriptedCoordinationFactory final : public ICoordinationClientFactory {
public:
    std::shared_ptr<ICoordinationClient> Create(std::string) override {
        auto client = std::make_shared<ScriptedCoordination>();
        // Runs before the client is returned, so its hooks and results are in place for the flow's
        // first call.
        if (configure) configure(*client);
        created.push_back(client);
        return client;
    }
    std::function<void(ScriptedCoordination&)> configure;
    std::vector<std::shared_ptr<ScriptedCoordination>> created;
};

class ScriptedBuilder final : public IOfferAnswerBuilder {
public:
    asio::awaitable<std::string> ConstructOfferAsync(std::string) override {
        // The delay comes before the error check, so an offer can also be made to fail late, or be
        // caught halfway by a cancelled flow.
        co_await SleepOnCurrent(offerDelay);
        if (offerError) throw std::runtime_error(*offerError);
        co_return std::string("offer");
    }
    asio::awaitable<std::string> ConstructAnswerAsync(std::string, std::string) override {
        if (answerError) throw std::runtime_error(*answerError);
        // Set only when the answer succeeds; until then ClientThumbprint is empty unless the test
        // filled it in.
        clientThumbprint = peerThumbprint;
        co_return std::string("answer");
    }
    void ProcessAnswer(const std::string&) override {
        // Thrown before the thumbprint is taken over, so a rejected answer leaves ServerThumbprint
        // as it was.
        if (processError) throw ArgumentException(*processError);
        serverThumbprint = peerThumbprint;
    }
    // Counted apart from disposals, so a test can tell releasing the sockets from disposing of the
    // builder.
    void ReleaseHoldSockets() override { ++releases; }
    void Dispose() override { ++disposals; }
    std::vector<std::int32_t> ReservedPorts() const override { return reservedPorts; }
    std::vector<IpEndpoint> Candidates() const override { return candidates; }
    std::vector<IpAddress> ClientIps() const override { return {}; }
    std::vector<std::int32_t> ClientPorts() const override { return {}; }
    std::string ClientThumbprint() const override { return clientThumbprint; }
    std::string ServerThumbprint() const override { return serverThumbprint; }
    std::int32_t LocalPort() const override { return localPort; }

    // The other side's thumbprint as the exchanged offer or answer carries it.
    std::string peerThumbprint = "AABBCCDDEEFF00112233445566778899AABBCCDD";
    std::optional<std::string> offerError;
    std::optional<std::string> answerError;
    std::optional<std::string> processError;
    std::chrono::milliseconds offerDelay{0};
    std::vector<std::int32_t> reservedPorts{50001, 50002};
    std::vector<IpEndpoint> candidates{IpEndpoint{IpAddress::Parse("127.0.0.1"), 40000}};
    std::int32_t localPort = 40000;
    std::string clientThumbprint;
    std::string serverThumbprint;
    std::atomic<int> releases{0};
    std::atomic<int> disposals{0};
};

// Each created builder is configured by its creation index (0: the first builder, 1: the swap builder).
class ScriptedBuilderFactory final : public IOfferAnswerBuilderFactory {
public:
    std::shared_ptr<IOfferAnswerBuilder> Create(std::string, std::int32_t, bool) override {
        auto builder = std::make_shared<ScriptedBuilder>();
        // The size is read before the new builder is added, which makes the first index 0 and the
        // second 1.
        if (configure) configure(*builder, static_cast<int>(created.size()));
        created.push_back(builder);
        return builder;
    }
    std::function<void(ScriptedBuilder&, int)> configure;
    std::vector<std::shared_ptr<ScriptedBuilder>> created;
};

} // namespace Merrowgate::Gui::Testing
