// The peer session object: construction, the state machine, the per-batch state, disconnect reporting,
// leaving the room and disposal.
#include "Transfer/QuicPeer.h"

#include <cassert>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/Errors.h"
#include "Foundation/FireAndForget.h"
#include "Foundation/Log.h"
#include "Quic/QuicConnection.h"
#include "Quic/QuicErrc.h"
#include "Quic/QuicStream.h"
#include "Quic/SessionCertificate.h"
#include "Transfer/ControlCommand.h"
#include "Transfer/FileSystem.h"
#include "Transfer/PeerErrorCodes.h"
#include "Transfer/TransferSessionManager.h"
#include "Transfer/VirtualBatchMap.h"

namespace Merrowgate::Transfer {

namespace {

// The parameters live in the coroutine frame, so the peer outlives the work even when nobody else
// holds it. The reference is dropped after the work has finished, which may be the moment the peer
// is destroyed.
asio::awaitable<void> KeepAlive(std::shared_ptr<QuicPeer> self, asio::awaitable<void> work) {
    co_await std::move(work);
    self.reset();
}

} // namespace

// Several initialisers read members set before them (strand_ reads executor_, fileSystem_ and
// clock_ read options_, progress_ reads clock_). Members are initialised in declaration order, so
// that order has to be kept in the class.
QuicPeer::QuicPeer(asio::any_io_executor executor, std::shared_ptr<const Quic::SessionCertificate> certificate,
                   QuicPeerOptions options)
    : executor_(std::move(executor)), strand_(asio::make_strand(executor_)), options_(std::move(options)),
      fileSystem_(options_.FileSystem ? options_.FileSystem : DefaultFileSystem()),
      clock_(options_.Clock ? options_.Clock : SystemTransferClock()), certificate_(std::move(certificate)),
      machine_(PeerState::Disconnected), progress_(clock_) {
    ConfigureMachine();
}

QuicPeer::~QuicPeer() = default;

std::shared_ptr<const Quic::SessionCertificate> QuicPeer::CreateSelfSignedCertificate() {
    return Quic::SessionCertificate::CreateSelfSignedCertificate();
}

// Disconnect and Cancel are permitted or ignored in each of the six states; CallOnDisconnected
// relies on this when it fires Disconnect without asking first.
void QuicPeer::ConfigureMachine() {
    using S = PeerState;
    using T = PeerTrigger;
    machine_.Configure(S::Disconnected).Permit(T::Connect, S::Idle).Ignore(T::Disconnect).Ignore(T::Cancel);
    machine_.Configure(S::Idle)
        .Permit(T::OfferSent, S::Negotiating)
        .Permit(T::OfferReceived, S::Negotiating)
        .Permit(T::Disconnect, S::Disconnected)
        .Ignore(T::Cancel);
    machine_.Configure(S::Negotiating)
        .Permit(T::Accept, S::Transferring)
        .Permit(T::Reject, S::Idle)
        .Permit(T::Cancel, S::Idle)
        .Permit(T::Disconnect, S::Disconnected);
    // Entry and exit both raise the event, so a pause, a resume, a finish and a cancel are all
    // announced from here and the other states need no handlers of their own.
    machine_.Configure(S::Transferring)
        .Permit(T::Pause, S::Paused)
        .Permit(T::Finish, S::Completed)
        .Permit(T::Cancel, S::Idle)
        .Permit(T::Disconnect, S::Disconnected)
        .OnEntry([this] { OnTransferStateChanged.Raise(); })
        .OnExit([this] { OnTransferStateChanged.Raise(); });
    machine_.Configure(S::Paused)
        .Permit(T::Resume, S::Transferring)
        .Permit(T::Cancel, S::Idle)
        .Permit(T::Disconnect, S::Disconnected);
    // A finished batch need not pass through Idle: the next offer leads straight to Negotiating.
    machine_.Configure(S::Completed)
        .Permit(T::StartTransfer, S::Transferring)
        .Permit(T::OfferSent, S::Negotiating)
        .Permit(T::OfferReceived, S::Negotiating)
        .Permit(T::Disconnect, S::Disconnected)
        .Permit(T::Cancel, S::Idle);
    machine_.OnTransitioned([](const PeerStateMachine::Transition& t) {
        Log::Debug("[PeerStateMachine] Transitioned from {Source} to {Destination} via {Trigger}", t.Source,
                   t.Destination, t.Trigger);
    });
}

// The assertion disappears in builds with NDEBUG, so it documents the rule and does not enforce
// it: the members that call it touch state without a lock and must run on the strand.
void QuicPeer::AssertOnStrand() const { assert(strand_.running_in_this_thread()); }

// shared_from_this needs a peer that is already owned by a shared_ptr, so this cannot be used from
// the constructor.
void QuicPeer::Spawn(asio::awaitable<void> work, std::string tag) {
    FireAndForget(strand_, KeepAlive(shared_from_this(), std::move(work)), std::move(tag));
}

// ---- public members ---------------------------------------------------------------------------------

std::optional<std::string> QuicPeer::RelayFailureReason() const {
    // Members guarded by publicMutex_ are handed out as copies, so callers on other threads never
    // hold a reference into state that the strand may change.
    std::lock_guard lock(publicMutex_);
    return relayFailureReason_;
}

std::shared_ptr<OneShot<FileTransferStatus>> QuicPeer::FileTransferCompleted() const {
    std::lock_guard lock(publicMutex_);
    return fileTransferCompleted_;
}

std::shared_ptr<OneShot<OfferDecisionResult>> QuicPeer::OfferDecision() const {
    std::lock_guard lock(publicMutex_);
    return offerDecision_;
}

void QuicPeer::SetSendPaths(std::vector<std::string> paths) {
    std::lock_guard lock(publicMutex_);
    sendPaths_ = std::move(paths);
}

std::vector<std::string> QuicPeer::SendPaths() const {
    std::lock_guard lock(publicMutex_);
    return sendPaths_;
}

std::optional<std::string> QuicPeer::TransferFailureDetail() const {
    std::lock_guard lock(publicMutex_);
    return transferFailureDetail_;
}

void QuicPeer::CancelScanning() {
    // The source is copied under the lock and cancelled outside it, so whatever the cancel sets
    // off may take publicMutex_ itself. CancelSession works the same way.
    std::shared_ptr<CancellationSource> scan;
    {
        std::lock_guard lock(publicMutex_);
        scan = scanCancellation_;
    }
    if (scan && !scan->IsCancellationRequested()) scan->Cancel();
}

// ---- the subclasses' surface ------------------------------------------------------------------------

void QuicPeer::BeginSession() {
    // Each session gets its own source, since a cancelled one cannot serve again. Clearing the
    // flag allows CallOnDisconnected to report one more ending.
    auto source = std::make_shared<CancellationSource>();
    std::lock_guard lock(publicMutex_);
    sessionSource_ = std::move(source);
    disconnectReported_.store(false);
}

CancellationToken QuicPeer::SessionToken() const {
    std::lock_guard lock(publicMutex_);
    return sessionSource_ ? sessionSource_->Token() : CancellationToken();
}

void QuicPeer::CancelSession() {
    std::shared_ptr<CancellationSource> source;
    {
        std::lock_guard lock(publicMutex_);
        source = sessionSource_;
    }
    if (source) source->Cancel();
}

// Has to come before the stream setters: it empties the list of initial stream ids that they fill.
void QuicPeer::SetConnection(std::shared_ptr<Quic::QuicConnection> connection) {
    AssertOnStrand();
    connection_ = std::move(connection);
    // A new connection: its streams are counted afresh.
    initialStreamIds_.clear();
    ledger_.Reset(0);
}
void QuicPeer::SetControlStream(std::shared_ptr<Quic::QuicStream> stream) {
    AssertOnStrand();
    // PeerStreamOrdinal subtracts the ids collected here. Every stream passed to one of the three
    // setters therefore counts as one the session started with and shifts the ordinals of later
    // streams.
    if (stream) initialStreamIds_.push_back(stream->Id());
    controlStream_ = std::move(stream);
}
void QuicPeer::SetFileStream(std::shared_ptr<Quic::QuicStream> stream) {
    AssertOnStrand();
    if (stream) initialStreamIds_.push_back(stream->Id());
    fileStream_ = std::move(stream);
}
void QuicPeer::SetTimeoutStream(std::shared_ptr<Quic::QuicStream> stream) {
    AssertOnStrand();
    if (stream) initialStreamIds_.push_back(stream->Id());
    timeoutStream_ = std::move(stream);
}
void QuicPeer::SetControlReady() {
    AssertOnStrand();
    controlReady_ = true;
}
void QuicPeer::SetFileReady() {
    AssertOnStrand();
    fileReady_ = true;
}
std::shared_ptr<Quic::QuicConnection> QuicPeer::Connection() const {
    AssertOnStrand();
    return connection_;
}
void QuicPeer::SetRelayFailureReason(std::optional<std::string> reason) {
    std::lock_guard lock(publicMutex_);
    relayFailureReason_ = std::move(reason);
}

void QuicPeer::CompleteIfBothStreamsReady() {
    AssertOnStrand();
    // Runs after either flag is set, so the order in which the two streams become ready does not
    // matter.
    if (controlReady_ && fileReady_) streamsReady_->TryComplete();
}

void QuicPeer::FireConnect() {
    AssertOnStrand();
    machine_.Fire(PeerTrigger::Connect);
}

// Each loop holds its own reference to the peer through Spawn, so the peer cannot be destroyed
// while one of them still runs; they have to end first.
void QuicPeer::StartSessionLoops() {
    Spawn(ControlLoopAsync(), "[Control] Control loop");
    Spawn(TimeoutCheckLoopAsync(), "[Peer] Timeout probe");
    Spawn(RunStreamAcceptLoop(), "[Peer] Stream accept loop");
}

asio::awaitable<void> QuicPeer::AttachEstablishedSessionAsync(std::shared_ptr<Quic::QuicConnection> connection,
                                                              std::shared_ptr<Quic::QuicStream> controlStream,
                                                              std::shared_ptr<Quic::QuicStream> fileStream,
                                                              std::shared_ptr<Quic::QuicStream> timeoutStream) {
    auto self = shared_from_this();
    // Passed to co_spawn as a function object, which keeps the captures alive for as long as the
    // coroutine runs on the strand.
    auto attach = [self, connection = std::move(connection), controlStream = std::move(controlStream),
                   fileStream = std::move(fileStream), timeoutStream = std::move(timeoutStream)]() mutable
        -> asio::awaitable<void> {
        // A session begun earlier is kept: beginning again would replace its source and lose a
        // stop requested in the meantime. The lock ends before BeginSession, which takes the same
        // mutex.
        bool begun = false;
        {
            std::lock_guard lock(self->publicMutex_);
            begun = self->sessionSource_ != nullptr;
        }
        if (!begun) self->BeginSession();
        // Stopped while the connection was being set up: the stop releases it; nothing is attached.
        self->SessionToken().ThrowIfCancellationRequested();
        self->SetConnection(std::move(connection));
        self->SetControlStream(std::move(controlStream));
        self->SetFileStream(std::move(fileStream));
        self->SetTimeoutStream(std::move(timeoutStream));
        self->SetControlReady();
        self->CompleteIfBothStreamsReady();
        self->SetFileReady();
        self->CompleteIfBothStreamsReady();
        self->FireConnect();
        // Completed only after the machine has left Disconnected, so whoever waits for the
        // connection finds streams and state in place.
        self->gotConnected_->TryComplete(true);
        self->StartSessionLoops();
        co_return;
    };
    co_await asio::co_spawn(strand_, std::move(attach), asio::use_awaitable);
}

// ---- batch state ------------------------------------------------------------------------------------

CancellationToken QuicPeer::BatchToken() const {
    // Without a batch the session's token applies, so work started between batches still ends with
    // the session.
    return batchSource_ ? batchSource_->Token() : SessionToken();
}

void QuicPeer::BeginBatch(BatchRole role) {
    AssertOnStrand();
    // The new number makes work that remembers an earlier one recognisable as outdated.
    ++batch_;
    batchActive_ = true;
    if (batchSource_) batchSource_->Cancel();
    // Cancellation passes downwards only: the session ends the batch and the batch ends its run
    // (NewRunToken), while a cancelled run or batch leaves the session going.
    batchSource_ = std::make_shared<CancellationSource>(CancellationSource::CreateLinked(SessionToken()));
    CancelRun();
    rules_.emplace(role);
    pauseInitiator_.store(static_cast<std::int32_t>(PauseInitiator::None));
    std::lock_guard lock(publicMutex_);
    transferFailureDetail_.reset();
}

// Carries out a decision already taken, in a fixed order: abort the stream, fire the triggers,
// queue the messages, start receiving, give the outcome. An ignored step changes nothing.
void QuicPeer::ApplyStep(const BatchStep& step, std::string_view context) {
    AssertOnStrand();
    if (step.Ignored) {
        Log::Debug("[Peer] Ignoring {Command} in state {State}", context, machine_.State());
        return;
    }
    if (step.AbortStream) {
        // The abort goes first so that the stream ends with the step's own code. A pending
        // operation cancelled before it could end the stream with the general StreamReleased code
        // instead.
        AbortFileStream(*step.AbortStream);
        CancelRun();
        ResetFileStreamState();
    }
    // Set before the triggers: whoever follows the state sees the initiator that goes with it.
    if (rules_) pauseInitiator_.store(static_cast<std::int32_t>(rules_->Initiator()));
    for (const auto trigger : step.Triggers) TryFire(trigger, context);
    for (const auto& text : step.Send) {
        try {
            QueueControlMessage(text);
        } catch (const OperationCanceledException&) {
            // The session is over; what this side decided still holds here.
            continue;
        }
        const auto command = ParseControlCommand(text);
        // Reached only when the message was queued, because the catch above skips it. The ledger
        // thus holds the batch number and offset of each READY that was queued, and holds it
        // before the receive run starts below.
        if (command.Kind == ControlCommandKind::Ready) ledger_.Sent({batch_, command.Offset});
    }
    if (step.StartReceive) {
        ResetFileStreamState();
        StartReceiveRun(*step.StartReceive);
    }
    if (step.Outcome) {
        // A decision still pending for an offer ends with the batch that ends unfinished (declined).
        if (*step.Outcome != FileTransferStatus::Completed) OfferDecision()->TryComplete(OfferDecisionResult{});
        // The batch state is reset before the outcome is given: whoever awaits the outcome may at once set up
        // the next batch, and nothing of this one may overwrite that.
        if (batchActive_) ResetAfterFileTransferCompleted();
        GiveOutcome(*step.Outcome);
    }
}

void QuicPeer::CancelRun() {
    // Cleared even when there is no run source, so no offset of an earlier receive run is left
    // behind.
    receiveRunOffset_.reset();
    if (runSource_) {
        runSource_->Cancel();
        runSource_.reset();
    }
}

CancellationToken QuicPeer::NewRunToken() {
    AssertOnStrand();
    // Only one run exists at a time: asking for a new token ends the run that held the previous
    // one.
    CancelRun();
    runSource_ = std::make_shared<CancellationSource>(CancellationSource::CreateLinked(BatchToken()));
    return runSource_->Token();
}

// A OneShot serves a single result, so each new offer needs another. Whoever already holds the old
// one keeps waiting on that. The pointer must never be null, since several methods use it
// unchecked.
void QuicPeer::RenewOfferDecision() {
    auto next = std::make_shared<OneShot<OfferDecisionResult>>();
    std::lock_guard lock(publicMutex_);
    offerDecision_ = std::move(next);
}

void QuicPeer::ResetFileStreamState() {
    AssertOnStrand();
    fileReady_ = false;
    // A signal that is still pending is kept, so that those already waiting on it are woken by the
    // next file stream; only a used one is replaced.
    if (streamsReady_->IsCompleted()) streamsReady_ = std::make_shared<OneShot<void>>();
}

void QuicPeer::ResetAfterFileTransferCompleted() {
    AssertOnStrand();
    ++batch_; // runs and checks of the batch that ends see that it is gone
    batchActive_ = false;
    CancelRun();
    if (batchSource_) {
        batchSource_->Cancel();
        batchSource_.reset();
    }
    rules_.reset();
    // A READY still open may go without its stream now (the peer ends the batch on its own); the ledger
    // places the next batch's streams only where that cannot mislead it.
    ledger_.MayGoUnanswered();
    isSending_.store(false);
    pauseInitiator_.store(static_cast<std::int32_t>(PauseInitiator::None));
    {
        // The failure detail stays until the next batch starts: the user is shown it with the outcome.
        std::lock_guard lock(publicMutex_);
        sendPaths_.clear();
    }
    senderMap_.reset();
    receiverMap_.reset();
    receiverBatchId_.reset();
    sendStartOffset_ = 0;
    receiveFolder_.reset();
    ResetFileStreamState();
    // Raised after the fields above are cleared, so that handlers which query the peer see no
    // batch.
    OnTransferInitiationStateChanged.Raise();
    OnTransferStateChanged.Raise();
    progress_.EndRun();
}

void QuicPeer::GiveOutcome(FileTransferStatus status) {
    // There may be no outcome object yet, hence the check. TryComplete lets an earlier outcome
    // stand, so a late Cancelled from the teardown does not replace Completed.
    auto outcome = FileTransferCompleted();
    if (outcome) outcome->TryComplete(status);
}

// For triggers that may arrive too late or out of turn: a Pause while Idle is logged and answered
// with false, and the state stays as it was.
bool QuicPeer::TryFire(PeerTrigger trigger, std::string_view context) {
    if (!machine_.CanFire(trigger)) {
        Log::Debug("[Peer] Ignoring {Trigger} ({Context}) in state {State}", trigger, context, machine_.State());
        return false;
    }
    machine_.Fire(trigger);
    return true;
}

void QuicPeer::AbortFileStream(std::uint64_t code) {
    if (fileStream_) fileStream_->Abort(code);
}

void QuicPeer::ReleaseStream(std::shared_ptr<Quic::QuicStream> stream) {
    if (stream) stream->Dispose();
}

void QuicPeer::CancelPendingTasks() {
    if (machine_.CanFire(PeerTrigger::Cancel)) machine_.Fire(PeerTrigger::Cancel);
    GiveOutcome(FileTransferStatus::Cancelled);
    OfferDecision()->TryComplete(OfferDecisionResult{});
}

void QuicPeer::CallOnDisconnected(const std::string& text) {
    AssertOnStrand();
    // While this side leaves the room, LeaveRoomOnStrand does the state change and the reset
    // itself, so nothing is done or reported here.
    if (roomExit_.load(std::memory_order_acquire)) {
        Log::Debug("[Peer] Suppressing local disconnect callback during room exit.");
        return;
    }
    Log::Information("[Peer] Session ended: {Reason}", text);
    machine_.Fire(PeerTrigger::Disconnect);
    CancelPendingTasks();
    if (batchActive_) ResetAfterFileTransferCompleted();
    // Several loops may notice the same end. The state is tidied on each call, but only the first
    // one since BeginSession raises the event.
    if (disconnectReported_.exchange(true)) {
        Log::Debug("[Peer] Session end already reported; not reporting \"{Reason}\" again.", text);
        return;
    }
    OnDisconnected.Raise(text);
}

// ---- leaving and disposal ---------------------------------------------------------------------------

asio::awaitable<void> QuicPeer::LeaveRoomAsync() {
    // The coroutine on the strand is a member and holds no reference of its own; self in this
    // frame keeps the peer alive until it is done.
    auto self = shared_from_this();
    co_await asio::co_spawn(strand_, self->LeaveRoomOnStrand(), asio::use_awaitable);
}

asio::awaitable<void> QuicPeer::LeaveRoomOnStrand() {
    // Set before the aborts below, because these make pending stream operations fail and the
    // failures may reach CallOnDisconnected. The release store pairs with the acquire load there.
    roomExit_.store(true, std::memory_order_release);
    try {
        if (controlStream_) controlStream_->Abort(PeerErrorCodes::LeaveRoomStream);
        if (fileStream_) fileStream_->Abort(PeerErrorCodes::LeaveRoomStream);
        // The local copy keeps the connection alive across the wait. The strand is free meanwhile,
        // so DisposeOnStrand may clear connection_. The inner catch lets a failed close still go
        // on to the state change and the reset below.
        if (auto connection = connection_) {
            try {
                co_await connection->CloseAsync(PeerErrorCodes::LeaveRoomConnection);
            } catch (...) {
                Log::Debug(std::current_exception(), "[Peer] LeaveRoomAsync completed with ignored teardown exception.");
            }
        }
        // Asked anew after the wait, since other work on the strand may have moved the machine in
        // the meantime.
        if (machine_.CanFire(PeerTrigger::Disconnect)) machine_.Fire(PeerTrigger::Disconnect);
        GiveOutcome(FileTransferStatus::Cancelled);
        OfferDecision()->TryComplete(OfferDecisionResult{});
        if (batchActive_) ResetAfterFileTransferCompleted();
    } catch (...) {
        Log::Debug(std::current_exception(), "[Peer] LeaveRoomAsync completed with ignored teardown exception.");
    }
}

void QuicPeer::Dispose() {
    // Only the first call does the work. What is guarded by the mutex or completed through a
    // OneShot is settled on the calling thread; whatever belongs to the strand is posted to it.
    if (disposed_.exchange(true)) return;
    CancelSession();
    CancelScanning();
    // Results are completed at once, so that nobody keeps waiting for a session that is gone.
    if (auto outcome = FileTransferCompleted()) outcome->TryComplete(FileTransferStatus::Cancelled);
    OfferDecision()->TryComplete(OfferDecisionResult{});
    // Releases those still waiting for a connection with false; an attach that succeeded has
    // already answered true.
    gotConnected_->TryComplete(false);
    controlQueue_.Complete();
    // Yields null where shared_from_this would throw, namely when no shared_ptr owns the peer any
    // more; nothing is posted then. Otherwise the captured reference keeps the peer alive until
    // the cleanup has run.
    if (auto self = weak_from_this().lock()) {
        asio::post(strand_, [self] {
            // An exception leaving a posted handler would come out of the thread that runs the
            // executor, so it ends here.
            try {
                self->DisposeOnStrand();
            } catch (...) {
                Log::Error(std::current_exception(), "[Peer] Ignored exception in {Resource} background task.", "peer");
            }
        });
    }
}

void QuicPeer::DisposeOnStrand() {
    CancelPendingTasks();
    if (batchActive_) ResetAfterFileTransferCompleted();
    // The certificate is shared: releasing our reference frees it unless a later peer of the same session
    // (role swap, relay) holds it too.
    ReleaseStream(std::exchange(controlStream_, nullptr));
    ReleaseStream(std::exchange(fileStream_, nullptr));
    ReleaseStream(std::exchange(timeoutStream_, nullptr));
    for (auto& stream : extraStreams_) ReleaseStream(stream);
    extraStreams_.clear();
    for (auto& [ordinal, incoming] : incomingStreams_) ReleaseStream(incoming.Stream);
    incomingStreams_.clear();
    // The connection goes last, after the streams that run over it. The exchange empties the
    // member before the release, so later code on the strand finds no released connection.
    if (auto connection = std::exchange(connection_, nullptr)) connection->Dispose();
}

std::int64_t QuicPeer::PeerStreamOrdinal(std::int64_t streamId) const noexcept {
    // Stream ids of one initiator and direction are 4 apart and used in order; the streams the session
    // started with that have the same initiator (the dialing side's three) come first.
    std::int64_t before = 0;
    // The two low bits of a QUIC stream id give its initiator and direction. With initial ids 0, 4
    // and 8, stream 12 has 3 before it and gets 12 / 4 - 3 = 0. Stream 1 is of another type, has
    // none before it and also gets 0.
    for (const auto id : initialStreamIds_)
        if ((id & 3) == (streamId & 3)) ++before;
    return (streamId >> 2) - before;
}

// ---- shared helpers ---------------------------------------------------------------------------------

std::string QuicPeer::ExtractControlCommand(std::string_view text) {
    bool blank = true;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') {
            blank = false;
            break;
        }
    }
    if (blank) return "<empty>";
    // Only the first 100 bytes are searched: "NAME:rest" gives "NAME", and a long text without an
    // early colon gives those 100 bytes, which bounds the result.
    const auto head = text.substr(0, std::min<std::size_t>(text.size(), 100));
    const auto colon = head.find(':');
    return std::string(colon == std::string_view::npos ? head : head.substr(0, colon));
}

bool QuicPeer::IsRoomExitAbort(const Quic::QuicException& error) noexcept { return PeerErrorCodes::HasRoomExitCode(error); }

bool QuicPeer::IsCleanStreamStop(const Quic::QuicException& error) noexcept {
    // A local cancellation counts without a code. Otherwise the kind must be a stream abort as
    // well: a connection closed with the same number is not a clean stop of a stream.
    if (error.Kind() == Quic::QuicErrc::OperationAborted) return true;
    const auto code = error.ApplicationErrorCode();
    return error.Kind() == Quic::QuicErrc::StreamAborted && code &&
           (*code == PeerErrorCodes::Paused || *code == PeerErrorCodes::Cancelled ||
            *code == PeerErrorCodes::StreamReleased);
}

QuicPeer::StreamEnding QuicPeer::StreamEnding::Of(std::string operation, const Quic::QuicException& error) {
    StreamEnding ending;
    ending.Operation = std::move(operation);
    ending.Message = error.what();
    // The room exit is tested first, because it can also arrive as a stream abort. Code 18 gives
    // PeerLeft, an abort with 16 gives Stopped, an abort with an unlisted code gives Aborted, and
    // a failure of another kind gives Lost.
    if (IsRoomExitAbort(error)) ending.What = Kind::PeerLeft;
    else if (IsCleanStreamStop(error)) ending.What = Kind::Stopped;
    else if (error.Kind() == Quic::QuicErrc::StreamAborted) ending.What = Kind::Aborted;
    else ending.What = Kind::Lost;
    return ending;
}

// Using a stream that was already released counts as Stopped and not as Lost, so a teardown on
// this side does not look like a broken connection.
QuicPeer::StreamEnding QuicPeer::StreamEnding::Released(std::string operation, const ObjectDisposedException& error) {
    StreamEnding ending;
    ending.Operation = std::move(operation);
    ending.Message = error.what();
    ending.What = Kind::Stopped;
    return ending;
}

std::string QuicPeer::StagingFolderName(std::string_view batchId) {
    return TransferSessionManager::StagingFolderName(batchId);
}

} // namespace Merrowgate::Transfer
