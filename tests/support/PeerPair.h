#pragma once
// Two peer sessions over a real loopback QUIC connection, set up the way the connection code does it: the
// dialing side opens the control, file and timeout streams (type bytes 1, 2, 3), the listening side sorts
// them by their type byte. Optionally the packets travel through a UDP forwarder that a test can cut, so that
// one side vanishes without closing anything.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Quic/QuicConnection.h"
#include "Quic/QuicListener.h"
#include "Quic/QuicStream.h"
#include "Quic/SessionCertificate.h"
#include "Transfer/QuicPeer.h"
#include "support/IoThread.h"

namespace Merrowgate::Testing {

using Transfer::FileTransferStatus;
using Transfer::PauseInitiator;
using Transfer::PeerState;
using Transfer::PeerTrigger;

// The smallest concrete peer: it is handed an established connection and its streams.
class TestPeer final : public Transfer::QuicPeer {
public:
    TestPeer(asio::any_io_executor executor, std::shared_ptr<const Quic::SessionCertificate> certificate,
             Transfer::QuicPeerOptions options)
        : QuicPeer(std::move(executor), std::move(certificate), std::move(options)) {}

    asio::awaitable<void> AttachAsync(std::shared_ptr<Quic::QuicConnection> connection,
                                      std::shared_ptr<Quic::QuicStream> control, std::shared_ptr<Quic::QuicStream> file,
                                      std::shared_ptr<Quic::QuicStream> timeout) {
        return AttachEstablishedSessionAsync(std::move(connection), std::move(control), std::move(file), std::move(timeout));
    }
    asio::awaitable<void> StopAsync() override;
    int StopCount() const { return stopCount_.load(); }

private:
    std::atomic<int> stopCount_{0};
};

// Follows one peer: its transitions and events, with waits bounded by a time-out.
class PeerWatch {
public:
    explicit PeerWatch(const std::shared_ptr<Transfer::QuicPeer>& peer);

    // What the incoming-offer dialog answers; unset: the test completes the decision itself.
    void AutoDecide(std::optional<Transfer::OfferDecisionResult> decision);

    // Waits until the predicate holds (re-checked after every event of the peer and every 20 ms).
    bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool WaitForState(PeerState state, std::chrono::milliseconds limit = std::chrono::seconds(20));

    std::vector<std::string> Disconnects() const;
    std::vector<std::string> ReceivedPaths() const;
    std::vector<std::string> OfferedBatches() const;
    std::vector<std::string> AcceptedBatches() const;
    std::vector<FileTransferStatus> Rejections() const;
    std::vector<PeerTrigger> Triggers() const;
    int TransferStateChanges() const;
    std::vector<Transfer::ProgressInfo> Progress() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

struct PeerPairOptions {
    Transfer::QuicPeerOptions Dialing;
    Transfer::QuicPeerOptions Listening;
    std::chrono::milliseconds IdleTimeout{60'000};
    std::chrono::milliseconds KeepAlive{2'000};
    bool ThroughForwarder = false;
    // Leave the peers out: the test plays the dialing side itself over Raw.
    bool RawDialer = false;
};

// A UDP relay on loopback between the dialing side and the listener; Cut() drops every packet from then on.
class UdpForwarder {
public:
    UdpForwarder(asio::any_io_executor executor, IpEndpoint target);
    ~UdpForwarder();
    IpEndpoint Endpoint() const;
    void Cut();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The dialing side's raw connection and streams, for tests that play a peer by hand.
struct RawSide {
    std::shared_ptr<Quic::QuicConnection> Connection;
    std::shared_ptr<Quic::QuicStream> Control;
    std::shared_ptr<Quic::QuicStream> File;
    std::shared_ptr<Quic::QuicStream> Timeout;
};

class PeerPair {
    // First member: the io_context outlives the peers, the listener and the forwarder, whose strands, sockets and
    // timers belong to it.
    IoThread io_{4};

public:
    explicit PeerPair(PeerPairOptions options = {});
    ~PeerPair();

    IoThread& Io() { return io_; }
    std::shared_ptr<TestPeer> Dialer;   // none when RawDialer
    std::shared_ptr<TestPeer> Listener;
    RawSide Raw;                        // the dialing side's streams when RawDialer
    std::unique_ptr<UdpForwarder> Forwarder;

    // Runs a coroutine on the pair's io_context and waits for it.
    template <class T>
    T Run(asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return io_.Run(std::move(work), limit);
    }
    // Waits for the current batch outcome of a peer.
    std::optional<FileTransferStatus> Outcome(Transfer::QuicPeer& peer, std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    // Notified on every state change of the pair's peers (Outcome waits on it for a batch to begin).
    struct Changes {
        std::mutex Mutex;
        std::condition_variable Changed;
    };
    void Follow(Transfer::QuicPeer& peer);

    std::shared_ptr<Changes> changes_ = std::make_shared<Changes>();
    std::unique_ptr<Quic::QuicListener> listener_;
};

// SHA-256 of a file's contents as hexadecimal text.
std::string Sha256File(const std::string& path);

} // namespace Merrowgate::Testing
