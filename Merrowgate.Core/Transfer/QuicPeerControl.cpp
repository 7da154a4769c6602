// The control channel of a peer session (send pump, receive pump, their supervision) and the handling of
// every control command and of the user's pause, resume and cancel.
#include "Transfer/QuicPeer.h"

#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/Log.h"
#include "Quic/QuicConnection.h"
#include "Quic/QuicErrc.h"
#include "Quic/QuicStream.h"
#include "Transfer/ControlCommand.h"
#include "Transfer/ControlFrame.h"
#include "Transfer/ControlFrameReader.h"
#include "Transfer/ControlLogText.h"
#include "Transfer/ManifestValidation.h"
#include "Transfer/PeerErrorCodes.h"
#include "Transfer/TransferErrors.h"
#include "Transfer/VirtualBatchMap.h"

namespace Merrowgate::Transfer {

namespace {

struct SourceCheck {
    std::exception_ptr Failure;
};

// How the two pumps ended; touched only on the strand.
template <class Ending>
struct PumpEnds {
    std::optional<Ending> FirstEnding; // the first expected ending (a stream stopped, the peer gone)
    std::exception_ptr FirstError;     // the first other error
    int Ended = 0;
    OneShot<void> Both;
};

} // namespace

// ---- control channel --------------------------------------------------------------------------------

void QuicPeer::QueueControlMessage(std::string text) {
    SessionToken().ThrowIfCancellationRequested();
    controlQueue_.Push(std::move(text));
}

asio::awaitable<void> QuicPeer::ControlLoopAsync() {
    auto self = shared_from_this();
    if (!controlStream_) throw InvalidOperationException("Control stream not initialized.");
    // When either pump ends, the other is ended too and the end is classified at once: a session that can
    // no longer hear (or talk to) its peer is over.
    auto loop = std::make_shared<CancellationSource>(CancellationSource::CreateLinked(SessionToken()));
    auto ends = std::make_shared<PumpEnds<StreamEnding>>();
    auto onEnd = [ends, loop](std::exception_ptr error, std::optional<StreamEnding> ending) {
        const bool first = !ends->FirstEnding && !ends->FirstError;
        if (ending && first) ends->FirstEnding = std::move(ending);
        // The second pump ends as cancelled because the first ended: that says nothing more.
        if (error && first && !(ends->Ended > 0 && IsCancellation(error))) ends->FirstError = error;
        loop->Cancel();
        if (++ends->Ended == 2) ends->Both.TryComplete();
    };
    asio::co_spawn(strand_, SendPumpAsync(loop->Token()), asio::bind_executor(strand_, onEnd));
    asio::co_spawn(strand_, ReceivePumpAsync(loop->Token()), asio::bind_executor(strand_, onEnd));
    co_await ends->Both.WaitAsync();
    ClassifyControlLoopEnd(ends->FirstEnding, ends->FirstError);
    if (machine_.State() == PeerState::Disconnected && !roomExit_.load(std::memory_order_acquire) &&
        !SessionToken().IsCancellationRequested()) {
        // The session is over; release the connection so that the peer learns it too.
        try {
            {
                auto operation1 = StopAsync();
                co_await std::move(operation1);
            }
        } catch (...) {
            Log::Debug(std::current_exception(), "[Control] Stopping the session after the control loop failed.");
        }
    }
}

void QuicPeer::ClassifyControlLoopEnd(const std::optional<StreamEnding>& ending, std::exception_ptr error) {
    if (ending) {
        if (roomExit_.load(std::memory_order_acquire)) {
            Log::Debug("[Control] Control loop ended during local room exit.");
        } else if (ending->What == StreamEnding::Kind::PeerLeft) {
            CallOnDisconnected("Your peer has left the session.");
        } else if (ending->What == StreamEnding::Kind::Stopped || ending->What == StreamEnding::Kind::Aborted) {
            Log::Debug("[Control] Control loop ended due to stream abort during teardown.");
            if (SessionToken().IsCancellationRequested()) return;
            CallOnDisconnected("Your peer has left the session.");
        } else {
            Log::Debug("[Control] Control loop ended with exception. {Operation}: {Reason}", ending->Operation,
                       ending->Message);
            CallOnDisconnected("You got disconnected from your peer.");
        }
        return;
    }
    if (!error) return;
    if (IsCancellation(error) && SessionToken().IsCancellationRequested()) return;
    if (roomExit_.load(std::memory_order_acquire)) {
        Log::Debug("[Control] Control loop ended during local room exit.");
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const ObjectDisposedException&) {
        return; // released with the session
    } catch (...) {
    }
    Log::Debug(error, "[Control] Control loop ended with exception.");
    CallOnDisconnected("You got disconnected from your peer.");
}

asio::awaitable<std::optional<QuicPeer::StreamEnding>> QuicPeer::SendPumpAsync(CancellationToken token) {
    auto self = shared_from_this();
    auto stream = controlStream_;
    for (;;) {
        auto text = co_await controlQueue_.TryPopAsync(token);
        if (!text) co_return std::nullopt;
        if (!text->empty()) {
            Log::Debug("[Control] OUT {Command}", DescribeControlText(*text));
        }
        std::optional<StreamEnding> ending;
        try {
            co_await WriteFrameAsync(*stream, *text, token);
        } catch (const Quic::QuicException& e) {
            ending = StreamEnding::Of("writing the control stream", e);
        }
        if (ending) co_return ending;
    }
}

asio::awaitable<std::optional<QuicPeer::StreamEnding>> QuicPeer::ReceivePumpAsync(CancellationToken token) {
    auto self = shared_from_this();
    auto stream = controlStream_;
    while (!token.IsCancellationRequested()) {
        std::optional<std::string> text;
        std::optional<StreamEnding> ending;
        try {
            text = co_await ReadControlFrameAsync(*stream, token); // an over-limit frame comes as an unreadable offer
        } catch (const Quic::QuicException& e) {
            ending = StreamEnding::Of("reading the control stream", e);
        }
        if (ending) co_return ending;
        if (!text) co_return std::nullopt;
        Log::Debug("[Control] IN {Command}", DescribeControlText(*text));
        {
            auto operation2 = HandleControlMessage(std::move(*text));
            co_await std::move(operation2);
        }
    }
    co_return std::nullopt;
}

// ---- command handling -------------------------------------------------------------------------------

asio::awaitable<void> QuicPeer::HandleControlMessage(std::string text) {
    const ControlCommand command = ParseControlCommand(text);
    try {
        asio::awaitable<void> handling = [&]() -> asio::awaitable<void> { co_return; }();
        switch (command.Kind) {
        case ControlCommandKind::Pause: HandlePause(); break;
        case ControlCommandKind::Cancel: handling = HandleCancelledAsync(command.Cancel); break;
        case ControlCommandKind::ResumeRequest: handling = HandleResumeRequestAsync(); break;
        case ControlCommandKind::Ready: handling = HandleReadyAsync(command.Offset); break;
        case ControlCommandKind::ReceivedBatch: handling = HandleReceivedBatchAsync(command.Ok); break;
        case ControlCommandKind::BatchOffer: handling = HandleBatchOfferAsync(command.Manifest); break;
        case ControlCommandKind::Rejected: handling = HandleRejectedAsync(command.Reject); break;
        case ControlCommandKind::Unknown: break;
        }
        co_await std::move(handling);
    } catch (...) {
        auto error = std::current_exception();
        // The pump only ends with the session; a command that could not be handled is logged and dropped.
        if (IsCancellation(error) && SessionToken().IsCancellationRequested()) throw;
        Log::Error(error, "[Control] Handling of {Command} failed. Reason: \"{Reason}\"", ExtractControlCommand(text),
                   ExceptionMessage(error));
    }
}

void QuicPeer::HandlePause() {
    if (!rules_) {
        Log::Debug("[Peer] Ignoring PAUSE in state {State}", machine_.State());
        return;
    }
    ApplyStep(rules_->OnPause(), "PAUSE");
}

asio::awaitable<void> QuicPeer::HandleCancelledAsync(CancelReason reason) {
    if (reason == CancelReason::FilesChanged || reason == CancelReason::SenderFileLocked) {
        // A sender that finds its sources changed answers a READY with this cancel and opens no stream for
        // it: the READYs still open here may never get theirs.
        ledger_.MayGoUnanswered();
    }
    if (!rules_) {
        Log::Debug("[Peer] Ignoring CANCELLED in state {State}: no batch is running.", machine_.State());
        co_return;
    }
    ApplyStep(rules_->OnCancelled(reason), "CANCELLED");
}

asio::awaitable<void> QuicPeer::HandleResumeRequestAsync() {
    if (!rules_ || rules_->Role() != BatchRole::Receiver || rules_->Phase() != BatchPhase::Paused) {
        Log::Debug("[Peer] Ignoring RESUME_REQUEST in state {State}", machine_.State());
        co_return;
    }
    const auto batch = batch_;
    const std::int64_t offset = co_await CalculateResumeOffsetAsync();
    if (batch != batch_ || !rules_) {
        Log::Debug("[Peer] Ignoring RESUME_REQUEST in state {State}", machine_.State());
        co_return;
    }
    ApplyStep(rules_->OnResumeRequest(offset), "RESUME_REQUEST");
}

asio::awaitable<void> QuicPeer::HandleReadyAsync(std::int64_t offset) {
    if (rules_ && rules_->Role() == BatchRole::Receiver) {
        // Only the sending side is asked for bytes; a READY here would cancel this side's own receive.
        Log::Debug("[Peer] Ignoring READY on the receiving side in state {State}", machine_.State());
        co_return;
    }
    // One stream for every READY, opened in the order the READYs come and before anything else is decided:
    // the receiver tells by a stream's place in that order which READY it answers (see ReadyLedger).
    const auto batch = batch_;
    const bool hadBatch = rules_.has_value();
    std::shared_ptr<Quic::QuicStream> opened;
    std::exception_ptr openFailure;
    try {
        auto opening = OpenNewFileStreamAsync();
        opened = co_await std::move(opening);
    } catch (...) {
        openFailure = std::current_exception();
    }
    if (openFailure) {
        if (batch != batch_ || !rules_ || SessionToken().IsCancellationRequested()) co_return;
        Log::Error(openFailure, "[Peer] Could not open a new file stream. Reason: \"{Reason}\"", ExceptionMessage(openFailure));
        GiveOutcome(FileTransferStatus::Etc);
        CancelTransferNow(std::nullopt);
        co_return;
    }
    // The stream opened for this READY is aborted with this code unless it carries the batch.
    const auto refuse = [&opened](std::uint64_t code) {
        if (opened) {
            opened->Abort(code);
            opened->Dispose();
        }
    };
    if (batch != batch_) {
        // The batch ended (or the next one began) while the stream was opened: what ended it has been said.
        refuse(PeerErrorCodes::Cancelled);
        co_return;
    }
    if (!hadBatch || !rules_) {
        // No batch (withdrawn or cancelled while the READY was on its way): there are no sources to send.
        refuse(PeerErrorCodes::Cancelled);
        const auto failure = VerifyBatchIntegrity(nullptr, *fileSystem_);
        const std::string detail = ExceptionMessage(failure);
        Log::Warning("[Peer] Resume aborted: Files changed on disk. {Detail}", detail);
        try {
            QueueControlMessage(ControlMessage::Cancelled(CancelReason::FilesChanged));
        } catch (const OperationCanceledException&) {
        }
        co_return;
    }
    auto map = senderMap_;
    if (map && (offset < 0 || offset > map->TotalVirtualBytes())) {
        Log::Warning("[Peer] Refusing READY with offset {Offset} outside the batch of {Total} bytes.", offset,
                     map->TotalVirtualBytes());
        refuse(PeerErrorCodes::Cancelled);
        GiveOutcome(FileTransferStatus::Etc);
        CancelTransferNow(std::nullopt);
        co_return;
    }
    // What the rules would do now; the sources are checked only before bytes are to flow.
    BatchRules probe = *rules_;
    if (probe.OnReady(offset).StartSend) {
        auto fileSystem = fileSystem_;
        // The check's error travels inside a struct: an awaitable of exception_ptr itself is not usable.
        auto check = [&] { return SourceCheck{VerifyBatchIntegrity(map, *fileSystem)}; };
        const auto checkToken = SessionToken();
        const SourceCheck checked = co_await RunBlockingAsync(check, checkToken);
        if (batch != batch_ || !rules_) {
            refuse(PeerErrorCodes::Cancelled);
            co_return;
        }
        if (checked.Failure) {
            refuse(PeerErrorCodes::Cancelled);
            CancelTransferNow(SourceCheckFailed(checked.Failure));
            co_return;
        }
    }
    // Decided on the state as it is now: a pause or cancel of the user while the sources were checked holds.
    const BatchStep step = rules_->OnReady(offset);
    if (step.StartSend && step.AbortStream) {
        Log::Debug("[Peer] READY while transferring: restarting the send at offset {Offset}.", offset);
    }
    ApplyStep(step, "READY");
    if (!step.StartSend || !opened || batch != batch_ || !rules_) {
        if (step.RefuseStream) Log::Debug("[Peer] READY while paused by this side: the stream opened for it is refused.");
        refuse(step.RefuseStream.value_or(PeerErrorCodes::Cancelled));
        co_return;
    }
    sendStartOffset_ = *step.StartSend;
    InstallFileStream(std::move(opened));
    if (senderMap_) OnBatchAccepted.Raise(senderMap_->BatchId());
    StartSendRun();
}

std::optional<std::string> QuicPeer::SourceCheckFailed(const std::exception_ptr& failure) {
    const std::string detail = ExceptionMessage(failure);
    bool locked = false;
    try {
        std::rethrow_exception(failure);
    } catch (const SenderFileLockedException&) {
        locked = true;
    } catch (...) {
    }
    {
        std::lock_guard lock(publicMutex_);
        transferFailureDetail_ = detail;
    }
    if (locked) {
        Log::Warning("[Peer] Resume aborted: Source file locked. {Detail}", detail);
        GiveOutcome(FileTransferStatus::CancelledSenderFileLocked);
        return std::string(ToString(CancelReason::SenderFileLocked));
    }
    Log::Warning("[Peer] Resume aborted: Files changed on disk. {Detail}", detail);
    GiveOutcome(FileTransferStatus::CancelledFilesChanged);
    return std::string(ToString(CancelReason::FilesChanged));
}

asio::awaitable<void> QuicPeer::HandleReceivedBatchAsync(bool ok) {
    if (!rules_) {
        // A local cancel or withdraw crossed the receiver's answer: that batch has its outcome already.
        Log::Debug("[Peer] Ignoring RECEIVED_BATCH in state {State}: no batch is being sent.", machine_.State());
        co_return;
    }
    ApplyStep(rules_->OnReceivedBatch(ok), "RECEIVED_BATCH");
}

asio::awaitable<void> QuicPeer::HandleBatchOfferAsync(std::string manifest) {
    const auto state = machine_.State();
    if (state == PeerState::Negotiating) {
        QueueControlMessage(ControlMessage::Rejected(RejectReason::AlreadyReceiving));
        co_return;
    }
    if (IsSending()) {
        QueueControlMessage(ControlMessage::Rejected(RejectReason::AlreadySending));
        co_return;
    }
    if (!machine_.CanFire(PeerTrigger::OfferReceived)) {
        // A batch is still running here (or the session is gone): this side cannot take another one.
        Log::Debug("[Peer] Refusing BATCH_OFFER in state {State}", state);
        if (state != PeerState::Disconnected) {
            QueueControlMessage(ControlMessage::Rejected(RejectReason::AlreadyReceiving));
        }
        co_return;
    }
    machine_.Fire(PeerTrigger::OfferReceived);
    BeginBatch(BatchRole::Receiver);
    OnTransferInitiationStateChanged.Raise();
    {
        auto outcome = std::make_shared<OneShot<FileTransferStatus>>();
        std::lock_guard lock(publicMutex_);
        fileTransferCompleted_ = std::move(outcome);
    }
    std::shared_ptr<const VirtualBatchMap> map;
    std::exception_ptr refusal;
    const auto batch = batch_;
    try {
        auto reading = DeserializeManifestAsync(manifest, SessionToken()); // off the strand: large manifests take seconds
        map = co_await std::move(reading);
        if (batch != batch_ || SessionToken().IsCancellationRequested()) co_return; // ended meanwhile
    } catch (const OperationCanceledException&) {
        throw; // the session is ending
    } catch (const SecurityException&) {
        refusal = std::current_exception();
        Log::Warning(refusal, "[Control] Manifest rejected due to security exception.");
    } catch (...) {
        // Not a manifest at all (not JSON, members missing or of the wrong kind): refused the same way.
        refusal = std::current_exception();
        Log::Warning(refusal, "[Control] Manifest rejected because it could not be read.");
    }
    if (refusal) {
        QueueControlMessage(ControlMessage::Rejected(RejectReason::MalformedManifest));
        OnTransferRejected.Raise(FileTransferStatus::RejectedMalformed);
        TryFire(PeerTrigger::Reject, "malformed manifest");
        ResetAfterFileTransferCompleted();
        GiveOutcome(FileTransferStatus::RejectedMalformed);
        co_return;
    }
    receiverMap_ = map;
    receiverBatchId_ = map->BatchId();
    RenewOfferDecision();
    auto decision = OfferDecision();
    OnBatchOffered.Raise(map->BatchId(), static_cast<std::int32_t>(map->Files().size()), map->TotalVirtualBytes(),
                         manifest);
    Spawn(HandleIncomingOfferDecisionAsync(std::move(decision), batch_), "[Peer] Offer decision");
}

asio::awaitable<void> QuicPeer::HandleIncomingOfferDecisionAsync(std::shared_ptr<OneShot<OfferDecisionResult>> decision,
                                                                 std::uint64_t batch) {
    OfferDecisionResult result;
    try {
        const auto sessionToken = SessionToken();
        result = co_await decision->WaitAsync(sessionToken);
    } catch (const OperationCanceledException&) {
        co_return;
    }
    if (batch != batch_ || machine_.State() != PeerState::Negotiating) co_return; // the offer is gone
    if (!rules_) co_return;
    if (result.Accepted) {
        if (!result.SaveFolder || result.SaveFolder->empty()) throw InvalidOperationException("Save folder not initialized.");
        receiveFolder_ = result.SaveFolder;
        ApplyStep(rules_->Accept(result.ResumeOffset), "offer accepted");
    } else {
        ApplyStep(rules_->Decline(), "offer declined");
    }
}

asio::awaitable<void> QuicPeer::HandleRejectedAsync(std::optional<RejectReason> reason) {
    if (!rules_ || rules_->Role() != BatchRole::Sender) {
        Log::Debug("[Peer] Ignoring REJECTED in state {State}: no offer of this side is open.", machine_.State());
        co_return;
    }
    isSending_.store(false);
    // A reason this side does not know still ends the batch, and its outcome says so.
    ApplyStep(rules_->OnRejected(reason), "REJECTED");
    co_return;
}

// ---- user operations --------------------------------------------------------------------------------

asio::awaitable<void> QuicPeer::PauseTransfer() {
    auto self = shared_from_this();
    co_await asio::co_spawn(strand_, self->PauseOnStrand(), asio::use_awaitable);
}

asio::awaitable<void> QuicPeer::PauseOnStrand() {
    if (!rules_) co_return;
    ApplyStep(rules_->Pause(), "PauseTransfer");
    co_return;
}

asio::awaitable<void> QuicPeer::ResumeTransfer() {
    auto self = shared_from_this();
    co_await asio::co_spawn(strand_, self->ResumeOnStrand(), asio::use_awaitable);
}

asio::awaitable<void> QuicPeer::ResumeOnStrand() {
    if (!rules_ || !rules_->CanResume() || !connection_) co_return;
    try {
        const auto batch = batch_;
        if (rules_->Role() == BatchRole::Sender) {
            auto map = senderMap_;
            auto fileSystem = fileSystem_;
            auto check = [&] { return SourceCheck{VerifyBatchIntegrity(map, *fileSystem)}; };
            const auto checkToken = SessionToken();
            const SourceCheck checked = co_await RunBlockingAsync(check, checkToken);
            const std::exception_ptr failure = checked.Failure;
            if (batch != batch_ || !rules_ || !rules_->CanResume()) co_return;
            if (failure) {
                CancelTransferNow(SourceCheckFailed(failure));
                co_return;
            }
            ApplyStep(rules_->Resume(0), "ResumeTransfer");
        } else {
            const std::int64_t offset = co_await CalculateResumeOffsetAsync();
            if (batch != batch_ || !rules_) co_return;
            ApplyStep(rules_->Resume(offset), "ResumeTransfer");
        }
    } catch (...) {
        Log::Error(std::current_exception(), "[Peer] Resume failed");
    }
}

asio::awaitable<void> QuicPeer::CancelTransfer(std::optional<std::string> reason) {
    auto self = shared_from_this();
    auto cancel = [self, reason = std::move(reason)]() -> asio::awaitable<void> {
        self->CancelTransferNow(reason);
        co_return;
    };
    co_await asio::co_spawn(strand_, std::move(cancel), asio::use_awaitable);
}

void QuicPeer::CancelTransferNow(const std::optional<std::string>& reason) {
    if (!rules_) {
        // No batch runs: nothing to cancel, and a CANCELLED now could only end the peer's next batch.
        GiveOutcome(FileTransferStatus::Cancelled);
        return;
    }
    ApplyStep(rules_->Cancel(reason), "CancelTransfer");
}

asio::awaitable<void> QuicPeer::CancelBatchOffer() {
    auto self = shared_from_this();
    co_await asio::co_spawn(strand_, self->CancelBatchOfferOnStrand(), asio::use_awaitable);
}

asio::awaitable<void> QuicPeer::CancelBatchOfferOnStrand() {
    if (!rules_ || rules_->Role() != BatchRole::Sender || rules_->Phase() != BatchPhase::Offered || !IsSending()) co_return;
    ResetFileStreamState();
    ApplyStep(rules_->Withdraw(), "CancelBatchOffer");
    isSending_.store(false);
    OnTransferInitiationStateChanged.Raise();
}

} // namespace Merrowgate::Transfer
