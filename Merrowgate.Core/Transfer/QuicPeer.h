#pragma once
// One peer session over an established QUIC connection: its state machine, the control channel, the
// supervision of its streams, the handling of control commands and the sending and receiving of batches.
// `Client` and `Server` derive from it and only establish the connection and its three streams.
//
// Threads. All state of one session lives on the session's strand. User operations (StartSending,
// PauseTransfer, ResumeTransfer, CancelTransfer, CancelBatchOffer, LeaveRoomAsync) move onto the strand and
// can be awaited from any executor; Dispose posts its work and returns. UploadLimit, DownloadLimit, IsSending,
// the send paths and the progress reporter may be written from any thread. Events are raised on the strand
// and hold no lock while their handlers run: handlers move work to their own thread themselves.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/AsyncLock.h"
#include "Foundation/AsyncQueue.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Event.h"
#include "Foundation/OneShot.h"
#include "Transfer/PeerTypes.h"
#include "Foundation/StateMachine.h"
#include "Transfer/BatchRules.h"
#include "Transfer/ControlCommand.h"
#include "Transfer/RelayLatch.h"
#include "Transfer/SpeedLimit.h"
#include "Transfer/TransferProgress.h"

namespace Merrowgate {
class ObjectDisposedException;
} // namespace Merrowgate

namespace Merrowgate::Quic {
class QuicConnection;
class QuicStream;
class QuicException;
class SessionCertificate;
} // namespace Merrowgate::Quic

namespace Merrowgate::Transfer {

class IFileSystem;
class VirtualBatchMap;
class TransferValidationException;

// The user's answer to an incoming offer.
struct OfferDecisionResult {
    std::optional<std::string> SaveFolder;
    std::int64_t ResumeOffset = 0;
    bool Accepted = false;
};

// Settings of a session that tests shorten or replace.
struct QuicPeerOptions {
    // Every file operation of the batch engine (scan excepted) goes through it; empty: the POSIX one.
    std::shared_ptr<IFileSystem> FileSystem;
    // Clock of progress, speed limits and the session's delays; empty: the system clock.
    std::shared_ptr<ITransferClock> Clock;
    std::chrono::milliseconds TimeoutProbeDelay{500};
    std::chrono::milliseconds AcceptLoopRetryDelay{1000};
    // How long a stream of the peer may take to send its type byte before it is closed as none of ours.
    std::chrono::milliseconds StreamTypeDeadline{10'000};
};

using PeerStateMachine = StateMachine<PeerState, PeerTrigger>;

class QuicPeer : public std::enable_shared_from_this<QuicPeer> {
public:
    static constexpr std::size_t ChunkSize = 1u << 20;

    virtual ~QuicPeer();
    QuicPeer(const QuicPeer&) = delete;
    QuicPeer& operator=(const QuicPeer&) = delete;

    // A new session certificate (the QUIC layer's self-signed P-521 certificate).
    static std::shared_ptr<const Quic::SessionCertificate> CreateSelfSignedCertificate();

    // The relay latch: RunRelayLatchAsync (Transfer/RelayLatch.h) under the name the session code knows.
    static asio::awaitable<void> RunRelayCoordinationAsync(std::string relayUrlBase, std::string sessionId, std::string role,
                                                           std::string relayHost, std::int32_t relayPort, std::string token,
                                                           std::int32_t localPort, CancellationToken ct,
                                                           RelayLatchSettings settings = {}) {
        return RunRelayLatchAsync(std::move(relayUrlBase), std::move(sessionId), std::move(role), std::move(relayHost),
                                  relayPort, std::move(token), localPort, std::move(ct), std::move(settings));
    }

    // ---- what the main window logic reads and writes ----
    const std::shared_ptr<const Quic::SessionCertificate>& Certificate() const noexcept { return certificate_; }
    // Keeps the certificate for the next peer of the same session (role swap, relay).
    void SuppressCertDispose() noexcept { disposeCertificate_.store(false); }
    bool CertificateDisposeSuppressed() const noexcept { return !disposeCertificate_.load(); }
    PeerStateMachine& Machine() noexcept { return machine_; }
    PeerState State() const { return machine_.State(); }

    const std::shared_ptr<OneShot<bool>>& GotConnectedToPeer() const noexcept { return gotConnected_; }
    std::optional<std::string> RelayFailureReason() const;
    // The current batch's outcome; none until the first offer is made or received.
    std::shared_ptr<OneShot<FileTransferStatus>> FileTransferCompleted() const;
    // The decision awaited for the current incoming offer; complete it with the user's answer.
    std::shared_ptr<OneShot<OfferDecisionResult>> OfferDecision() const;
    PauseInitiator CurrentPauseInitiator() const noexcept { return static_cast<PauseInitiator>(pauseInitiator_.load()); }
    bool IsSending() const noexcept { return isSending_.load(); }
    void SetIsSending(bool value) noexcept { isSending_.store(value); }
    void SetSendPaths(std::vector<std::string> paths);
    std::vector<std::string> SendPaths() const;
    void SetProgressReporter(ProgressSink sink) { progress_.SetProgressReporter(std::move(sink)); }
    // Relative path + ": " + reason of the source failure that cancelled the last batch; none otherwise.
    // Kept after the batch ends (the user is shown it with the outcome) until the next batch starts.
    std::optional<std::string> TransferFailureDetail() const;

    // Bytes per second; none, 0 or negative: unlimited. Read once per chunk.
    SpeedLimit UploadLimit;
    SpeedLimit DownloadLimit;

    // ---- user operations (any thread; they run on the session's strand) ----
    // Scans the send paths, offers the batch and completes once the offer is queued.
    asio::awaitable<void> StartSending(std::optional<std::string> expectedBatchId = std::nullopt);
    void CancelScanning();
    asio::awaitable<void> PauseTransfer();
    asio::awaitable<void> ResumeTransfer();
    asio::awaitable<void> CancelTransfer(std::optional<std::string> reason = std::nullopt);
    asio::awaitable<void> CancelBatchOffer();
    // Leaves the room: the peer then reports "Your peer has left the session."; this side reports nothing.
    asio::awaitable<void> LeaveRoomAsync();
    // Ends the session or connection attempt and releases the connection; implemented by Client and Server.
    virtual asio::awaitable<void> StopAsync() = 0;
    // Cancels the session's work, completes pending results, releases certificate (unless suppressed),
    // streams and connection. Never throws; idempotent.
    void Dispose();

    // ---- events ----
    Event<std::string> OnDisconnected{"OnDisconnected"};
    Event<std::string> OnReceiveCompleted{"OnReceiveCompleted"};
    Event<std::string, std::int32_t, std::int64_t, std::string> OnBatchOffered{"OnBatchOffered"};
    Event<> OnTransferInitiationStateChanged{"OnTransferInitiationStateChanged"};
    Event<> OnTransferStateChanged{"OnTransferStateChanged"};
    Event<FileTransferStatus> OnTransferRejected{"OnTransferRejected"};
    Event<std::string, std::int64_t, std::vector<std::string>> OnBatchScanned{"OnBatchScanned"};
    Event<std::string> OnBatchAccepted{"OnBatchAccepted"};

    // ---- helpers shared with the main window logic and tests (blocking; run them on the file pool) ----
    // The bytes already staged for the map in the save folder's staging folder: the longest run of complete
    // files in map order plus the staged part of the first incomplete one.
    static std::int64_t CalculateStagedBytes(const VirtualBatchMap& map, const std::string& saveFolder,
                                             IFileSystem& fileSystem);
    // Moves the staged result into the save folder, never replacing anything; returns the final path.
    static std::string FinalizeTransfer(const std::string& stagingFolder, const std::string& saveFolder,
                                        IFileSystem& fileSystem);
    static std::string GetCollisionFreePath(const std::string& path, IFileSystem& fileSystem);
    // ".tk_part_" + the batch id's digits.
    static std::string StagingFolderName(std::string_view batchId);
    // The command word for log lines ("<empty>" for blank texts).
    static std::string ExtractControlCommand(std::string_view text);
    // A side left the room: application code 18 or 4608 (PeerErrorCodes).
    static bool IsRoomExitAbort(const Quic::QuicException& error) noexcept;
    // A file stream stopped on purpose, not lost: aborted here, or by the peer for a pause, a cancel or a
    // replacement (Paused, Cancelled, StreamReleased). Such a stop ends only the run that used the stream.
    static bool IsCleanStreamStop(const Quic::QuicException& error) noexcept;

protected:
    QuicPeer(asio::any_io_executor executor, std::shared_ptr<const Quic::SessionCertificate> certificate,
             QuicPeerOptions options = {});

    using Strand = asio::strand<asio::any_io_executor>;
    const Strand& GetStrand() const noexcept { return strand_; }

    // ---- the surface of Client and Server. Everything below runs on the strand unless it says otherwise ----
    // A new session cancellation source (at every start); the loops and every stream operation use its token.
    void BeginSession();
    CancellationToken SessionToken() const;
    void SetConnection(std::shared_ptr<Quic::QuicConnection> connection);
    void SetControlStream(std::shared_ptr<Quic::QuicStream> stream);
    void SetFileStream(std::shared_ptr<Quic::QuicStream> stream);
    void SetTimeoutStream(std::shared_ptr<Quic::QuicStream> stream);
    void SetControlReady();
    void SetFileReady();
    void CompleteIfBothStreamsReady();
    std::shared_ptr<Quic::QuicConnection> Connection() const;
    void SetRelayFailureReason(std::optional<std::string> reason);
    // Fires Connect (unguarded).
    void FireConnect();
    // Reports a failed session: Disconnect, pending results cancelled, OnDisconnected (once per session).
    void CallOnDisconnected(const std::string& text);
    // The session loops; each runs until the session token is cancelled.
    asio::awaitable<void> ControlLoopAsync();
    asio::awaitable<void> TimeoutCheckLoopAsync();
    asio::awaitable<void> RunStreamAcceptLoop();
    // Reads one accepted stream's type byte within StreamTypeDeadline, then sorts the streams read so far.
    asio::awaitable<void> ReadStreamTypeAsync(std::int64_t ordinal, std::shared_ptr<Quic::QuicStream> stream);
    void SortIncomingStreams();
    // Starts the three loops on the strand with the session token (any thread).
    void StartSessionLoops();
    // The one way a session starts, for Client, Server, tests and benchmarks: connection and streams, both ready
    // flags, Connect, GotConnectedToPeer true, the loops, in one step on the strand. It uses the session begun by
    // BeginSession (it begins one when there is none yet); when that session was stopped meanwhile it attaches
    // nothing and throws OperationCanceledException (the stop releases the connection). Any thread.
    asio::awaitable<void> AttachEstablishedSessionAsync(std::shared_ptr<Quic::QuicConnection> connection,
                                                        std::shared_ptr<Quic::QuicStream> controlStream,
                                                        std::shared_ptr<Quic::QuicStream> fileStream,
                                                        std::shared_ptr<Quic::QuicStream> timeoutStream);
    // Cancels the session token (what StopAsync does besides releasing the connection). Any thread.
    void CancelSession();
    // After CancelSession: waits (at most the limit) until the receive run has ended, so that its target
    // files are closed and their locks released when a stop returns (a resume right after it finds them
    // free). Any thread; never throws.
    asio::awaitable<void> WaitForReceiveRunAsync(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    void ConfigureMachine();
    // Starts work on the strand that keeps the peer alive until it ends; what escapes it is logged.
    void Spawn(asio::awaitable<void> work, std::string tag);
    void AssertOnStrand() const;

    // ---- batch state ----
    void BeginBatch(BatchRole role);
    // Carries out what the batch rules decided (see BatchRules.h); context names the input for the log.
    void ApplyStep(const BatchStep& step, std::string_view context);
    void ResetFileStreamState();
    void ResetAfterFileTransferCompleted();
    void CancelPendingTasks();
    void GiveOutcome(FileTransferStatus status);
    bool TryFire(PeerTrigger trigger, std::string_view context);
    void AbortFileStream(std::uint64_t code);
    void ReleaseStream(std::shared_ptr<Quic::QuicStream> stream);
    CancellationToken BatchToken() const;
    void CancelRun();
    CancellationToken NewRunToken();
    void RenewOfferDecision();

    // How a stream operation of the session ended short of success. The expected endings (a clean stop, a
    // replaced stream, the peer leaving, a lost connection) travel as this value from the operation that met
    // them to the code that decides what they mean; other errors stay exceptions.
    struct StreamEnding {
        enum class Kind {
            Stopped,  // aborted here, or by the peer for a pause, a cancel or a replacement (16, 17, 10)
            PeerLeft, // the peer left the room (18 or 4608)
            Aborted,  // aborted by the peer with another code
            Lost,     // the connection failed or closed otherwise
        };
        Kind What = Kind::Lost;
        std::string Operation; // what met it, for the log
        std::string Message;   // the transport's description
        static StreamEnding Of(std::string operation, const Quic::QuicException& error);
        // The stream was released here (replaced by a newer one) while an operation still used it.
        static StreamEnding Released(std::string operation, const ObjectDisposedException& error);
    };

    // ---- control channel ----
    // Queues a text for the send pump; throws OperationCanceledException once the session is over.
    void QueueControlMessage(std::string text);
    asio::awaitable<std::optional<StreamEnding>> SendPumpAsync(CancellationToken token);
    asio::awaitable<std::optional<StreamEnding>> ReceivePumpAsync(CancellationToken token);
    void ClassifyControlLoopEnd(const std::optional<StreamEnding>& ending, std::exception_ptr error);
    asio::awaitable<void> HandleControlMessage(std::string text);
    void HandlePause();
    asio::awaitable<void> HandleCancelledAsync(CancelReason reason);
    asio::awaitable<void> HandleResumeRequestAsync();
    asio::awaitable<void> HandleReadyAsync(std::int64_t offset);
    asio::awaitable<void> HandleReceivedBatchAsync(bool ok);
    asio::awaitable<void> HandleBatchOfferAsync(std::string manifest);
    asio::awaitable<void> HandleRejectedAsync(std::optional<RejectReason> reason);
    asio::awaitable<void> HandleIncomingOfferDecisionAsync(std::shared_ptr<OneShot<OfferDecisionResult>> decision,
                                                           std::uint64_t batch);
    // Records and logs a failed source check and gives its outcome; returns the cancel reason to send.
    std::optional<std::string> SourceCheckFailed(const std::exception_ptr& failure);
    // What a failed batch run still has to do, decided without suspending.
    struct FailureAction {
        enum class Kind { None, Cancel, ConnectionLost } Action = Kind::None;
        std::optional<std::string> Reason; // Cancel: the reason word, none for a plain cancel
        std::string Text;                  // ConnectionLost: the user-facing text
    };
    FailureAction ClassifySendFailure(std::uint64_t batch, const std::exception_ptr& error);
    // A send or receive run whose stream ended: what that means for the batch and the session.
    void EndSendRun(std::uint64_t batch, const StreamEnding& ending);
    void EndReceiveRun(std::uint64_t batch, const StreamEnding& ending);
    FailureAction ClassifyReceiveFailure(std::uint64_t batch, const std::exception_ptr& error);
    asio::awaitable<void> RunFailureActionAsync(FailureAction action);

    // ---- user operations on the strand ----
    asio::awaitable<void> StartSendingOnStrand(std::optional<std::string> expectedBatchId);
    asio::awaitable<void> PauseOnStrand();
    asio::awaitable<void> ResumeOnStrand();
    // Cancels the current batch: abort with 17, "CANCELLED" (+ reason), Cancel, outcome, end of the batch.
    void CancelTransferNow(const std::optional<std::string>& reason);
    asio::awaitable<void> CancelBatchOfferOnStrand();
    asio::awaitable<void> LeaveRoomOnStrand();
    void DisposeOnStrand();

    // ---- streams ----
    // Opens a stream of type byte 2 for a READY; it becomes the file stream only when the rules say so.
    asio::awaitable<std::shared_ptr<Quic::QuicStream>> OpenNewFileStreamAsync();
    void InstallFileStream(std::shared_ptr<Quic::QuicStream> stream);
    // A file stream the peer opened: used when it answers the READY of the receive run that waits, else released.
    void TakeInFileStream(std::shared_ptr<Quic::QuicStream> stream);
    // The place of a stream the peer opened among the peer's streams opened after the session started.
    std::int64_t PeerStreamOrdinal(std::int64_t streamId) const noexcept;
    void StartReceiveRun(std::int64_t offset);
    void StartSendRun();

    // ---- batch runs ----
    asio::awaitable<void> SendBatchAsync(std::uint64_t batch, std::shared_ptr<Quic::QuicStream> stream,
                                         CancellationToken runToken);
    asio::awaitable<void> ReceiveBatchAsync(std::uint64_t batch, std::int64_t offset, CancellationToken runToken);
    asio::awaitable<void> ConnectionLostAsync(const std::string& text);
    // The receive run's stream was stopped (by the sender or by a newer stream) while this side still
    // receives the same batch: the run waits for the next stream.
    bool IsReplacedFileStream(const StreamEnding& ending, std::uint64_t batch, const CancellationToken& runToken) const;
    // The source check of the current sender map; none when every file is as scanned. Blocking.
    static std::exception_ptr VerifyBatchIntegrity(const std::shared_ptr<const VirtualBatchMap>& map,
                                                   IFileSystem& fileSystem);
    asio::awaitable<std::int64_t> CalculateResumeOffsetAsync();

    // ---- fixed at construction ----
    asio::any_io_executor executor_;
    Strand strand_;
    QuicPeerOptions options_;
    std::shared_ptr<IFileSystem> fileSystem_;
    std::shared_ptr<ITransferClock> clock_;
    std::shared_ptr<const Quic::SessionCertificate> certificate_;
    std::atomic<bool> disposeCertificate_{true};
    PeerStateMachine machine_;
    std::shared_ptr<OneShot<bool>> gotConnected_ = std::make_shared<OneShot<bool>>();
    AsyncQueue<std::string> controlQueue_;
    AsyncLock receiveGate_;
    TransferProgress progress_;

    // ---- written from any thread ----
    std::atomic<bool> isSending_{false};
    std::atomic<std::int32_t> pauseInitiator_{0};
    std::atomic<bool> roomExit_{false};
    std::atomic<bool> disposed_{false};
    std::atomic<bool> disconnectReported_{false};
    mutable std::mutex publicMutex_; // guards the members up to the next heading; never held while calling out
    std::vector<std::string> sendPaths_;
    std::optional<std::string> relayFailureReason_;
    std::optional<std::string> transferFailureDetail_;
    std::shared_ptr<OneShot<FileTransferStatus>> fileTransferCompleted_;
    std::shared_ptr<OneShot<OfferDecisionResult>> offerDecision_ = std::make_shared<OneShot<OfferDecisionResult>>();
    std::shared_ptr<CancellationSource> sessionSource_;
    std::shared_ptr<CancellationSource> scanCancellation_;

    // ---- strand only ----
    std::shared_ptr<Quic::QuicConnection> connection_;
    std::shared_ptr<Quic::QuicStream> controlStream_;
    std::shared_ptr<Quic::QuicStream> fileStream_;
    std::shared_ptr<Quic::QuicStream> timeoutStream_;
    std::vector<std::shared_ptr<Quic::QuicStream>> extraStreams_; // extra control streams: kept, never read
    // Accepted streams by the peer's stream ordinal, while their type bytes are read; they are sorted in
    // that order, so that file streams meet the READYs they answer in the order the peer opened them.
    enum class StreamTypeRead { Pending, Read, Ended, Failed, Silent };
    struct IncomingStream {
        std::shared_ptr<Quic::QuicStream> Stream;
        StreamTypeRead Outcome = StreamTypeRead::Pending;
        std::byte Type{};
    };
    std::map<std::int64_t, IncomingStream> incomingStreams_;
    bool controlReady_ = false;
    bool fileReady_ = false;
    std::shared_ptr<OneShot<void>> streamsReady_ = std::make_shared<OneShot<void>>();

    std::uint64_t batch_ = 0;    // the current batch's number; a new one for every offer made or received
    bool batchActive_ = false;   // between an offer and the end of its batch
    std::shared_ptr<CancellationSource> batchSource_;
    std::shared_ptr<CancellationSource> runSource_;
    std::shared_ptr<const VirtualBatchMap> senderMap_;
    std::shared_ptr<const VirtualBatchMap> receiverMap_;
    std::optional<std::string> receiverBatchId_;
    std::optional<std::string> receiveFolder_;
    std::int64_t sendStartOffset_ = 0;
    // The pause, resume, cancel and outcome rules of the current batch; none between batches.
    std::optional<BatchRules> rules_;
    // Receiver: the READYs sent and which of the peer's streams answers which (one per READY, in order).
    ReadyLedger ledger_;
    // The ids of the streams the session started with (the peer's streams after them are file streams).
    std::vector<std::int64_t> initialStreamIds_;
    // Receiver: the offset of the READY whose stream the current receive run waits for or reads.
    std::optional<std::int64_t> receiveRunOffset_;
};

} // namespace Merrowgate::Transfer
