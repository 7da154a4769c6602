#include "Transfer/BatchRules.h"

#include <utility>

namespace Merrowgate::Transfer {

namespace {

constexpr std::uint64_t PausedCode = 16;
constexpr std::uint64_t CancelledCode = 17;

FileTransferStatus RejectOutcome(std::optional<RejectReason> reason) {
    return reason ? ToFileTransferStatus(*reason) : FileTransferStatus::Etc;
}

// Reason words that only a batch's sender sends, and the one only its receiver sends. A side never takes a
// cancel for the batch it runs from a word its peer's role cannot send: such a text answers something of an
// earlier batch (a READY that crossed the end of it) and must not end this one.
bool OnlyFromSender(CancelReason reason) {
    return reason == CancelReason::OfferCancelled || reason == CancelReason::FilesChanged ||
           reason == CancelReason::SenderFileLocked;
}
bool OnlyFromReceiver(CancelReason reason) { return reason == CancelReason::ReceiverFileLocked; }

} // namespace

std::string_view ToString(BatchPhase phase) noexcept {
    switch (phase) {
    case BatchPhase::Offered: return "Offered";
    case BatchPhase::Transferring: return "Transferring";
    case BatchPhase::Paused: return "Paused";
    case BatchPhase::Finalising: return "Finalising";
    case BatchPhase::Ended: return "Ended";
    }
    return "Unknown";
}

bool BatchRules::CanResume() const noexcept {
    return phase_ == BatchPhase::Paused && initiator_ == PauseInitiator::Local && !resumeRequested_;
}

BatchStep BatchRules::Ignore() const {
    BatchStep step;
    step.Ignored = true;
    return step;
}

BatchStep BatchRules::End(BatchStep step, FileTransferStatus outcome, std::optional<PeerTrigger> trigger) {
    if (trigger) step.Triggers.push_back(*trigger);
    phase_ = BatchPhase::Ended;
    resumeRequested_ = false;
    if (!outcome_) outcome_ = outcome;
    step.Outcome = *outcome_;
    return step;
}

// ---- the user ---------------------------------------------------------------------------------------

BatchStep BatchRules::Accept(std::int64_t resumeOffset) {
    if (role_ != BatchRole::Receiver || phase_ != BatchPhase::Offered) return Ignore();
    const std::int64_t offset = resumeOffset > 0 ? resumeOffset : 0;
    BatchStep step;
    phase_ = BatchPhase::Transferring;
    step.Triggers.push_back(PeerTrigger::Accept);
    step.Send.push_back(offset > 0 ? ControlMessage::Ready(static_cast<std::uint64_t>(offset)) : ControlMessage::Ready());
    step.StartReceive = offset;
    return step;
}

BatchStep BatchRules::Decline() {
    if (role_ != BatchRole::Receiver || phase_ != BatchPhase::Offered) return Ignore();
    BatchStep step;
    step.Send.push_back(ControlMessage::Rejected(RejectReason::Unwanted));
    return End(std::move(step), FileTransferStatus::RejectedUnwanted, PeerTrigger::Reject);
}

BatchStep BatchRules::Withdraw() {
    if (role_ != BatchRole::Sender || phase_ != BatchPhase::Offered) return Ignore();
    BatchStep step;
    step.Send.push_back(ControlMessage::Cancelled(CancelReason::OfferCancelled));
    return End(std::move(step), FileTransferStatus::CancelledOffer, PeerTrigger::Cancel);
}

BatchStep BatchRules::Pause() {
    if (phase_ != BatchPhase::Transferring) return Ignore();
    BatchStep step;
    step.AbortStream = PausedCode;
    step.Triggers.push_back(PeerTrigger::Pause);
    step.Send.push_back(ControlMessage::Pause());
    phase_ = BatchPhase::Paused;
    initiator_ = PauseInitiator::Local;
    resumeRequested_ = false;
    return step;
}

BatchStep BatchRules::Resume(std::int64_t offset) {
    if (!CanResume()) return Ignore();
    BatchStep step;
    if (role_ == BatchRole::Sender) {
        // The receiver answers with READY and the offset it has; the sender stays paused until then.
        step.Send.push_back(ControlMessage::ResumeRequest());
        resumeRequested_ = true;
        return step;
    }
    phase_ = BatchPhase::Transferring;
    step.Triggers.push_back(PeerTrigger::Resume);
    step.Send.push_back(ControlMessage::Ready(static_cast<std::uint64_t>(offset > 0 ? offset : 0)));
    step.StartReceive = offset > 0 ? offset : 0;
    return step;
}

BatchStep BatchRules::Cancel(std::optional<std::string> reason, FileTransferStatus outcome) {
    if (phase_ == BatchPhase::Ended || phase_ == BatchPhase::Finalising) return Ignore();
    BatchStep step;
    if (phase_ == BatchPhase::Transferring) step.AbortStream = CancelledCode;
    step.Send.push_back(reason && !reason->empty() ? "CANCELLED:" + *reason : ControlMessage::Cancelled());
    return End(std::move(step), outcome, PeerTrigger::Cancel);
}

BatchStep BatchRules::AllBytesArrived() {
    if (role_ != BatchRole::Receiver || phase_ != BatchPhase::Transferring) return Ignore();
    // From here on a pause or cancel of either side comes too late: the batch completes.
    phase_ = BatchPhase::Finalising;
    return {};
}

BatchStep BatchRules::Finalised() {
    if (role_ != BatchRole::Receiver || phase_ != BatchPhase::Finalising) return Ignore();
    BatchStep step;
    step.Send.push_back(ControlMessage::ReceivedBatchOk());
    return End(std::move(step), FileTransferStatus::Completed, PeerTrigger::Finish);
}

BatchStep BatchRules::Failed(FileTransferStatus outcome) {
    if (phase_ == BatchPhase::Ended) return Ignore();
    BatchStep step;
    if (phase_ == BatchPhase::Transferring) step.AbortStream = CancelledCode;
    return End(std::move(step), outcome, PeerTrigger::Cancel);
}

// ---- received commands ------------------------------------------------------------------------------

BatchStep BatchRules::OnPause() {
    if (phase_ == BatchPhase::Transferring) {
        BatchStep step;
        step.AbortStream = PausedCode; // a replacement this side had not told the peer of yet stops here too
        step.Triggers.push_back(PeerTrigger::Pause);
        phase_ = BatchPhase::Paused;
        initiator_ = PauseInitiator::Remote;
        return step;
    }
    if (phase_ == BatchPhase::Paused && initiator_ == PauseInitiator::Local && role_ == BatchRole::Receiver) {
        // Both paused at once. The peer sent its PAUSE while it was transferring, so before it read ours: a
        // sender that reads a PAUSE while paused itself keeps its pause (below), so of two crossing pauses the
        // sender's holds on both sides and the receiver yields. (A PAUSE sent by the sender after reading ours
        // is impossible: a sender paused by the receiver cannot pause.)
        initiator_ = PauseInitiator::Remote;
        return {};
    }
    // Sender paused by itself: the receiver's pause crossed ours and the receiver yields when it reads ours.
    // Paused by the peer already: a repeated PAUSE (see OnReady). Offered, finalising or ended: too late or
    // too early to matter.
    return Ignore();
}

BatchStep BatchRules::OnResumeRequest(std::int64_t stagedOffset) {
    if (role_ != BatchRole::Receiver || phase_ != BatchPhase::Paused) return Ignore();
    // Paused by the sender: its resume. Paused by this side: a sender only asks when it holds the pause, so
    // the pauses crossed and this side yielded in principle; either way the sender wants the bytes and the
    // answer leaves both transferring.
    BatchStep step;
    phase_ = BatchPhase::Transferring;
    step.Triggers.push_back(PeerTrigger::Resume);
    step.Send.push_back(ControlMessage::Ready(static_cast<std::uint64_t>(stagedOffset > 0 ? stagedOffset : 0)));
    step.StartReceive = stagedOffset > 0 ? stagedOffset : 0;
    return step;
}

BatchStep BatchRules::OnReady(std::int64_t offset) {
    if (role_ != BatchRole::Sender) return Ignore();
    BatchStep step;
    switch (phase_) {
    case BatchPhase::Offered:
        phase_ = BatchPhase::Transferring;
        step.Triggers.push_back(PeerTrigger::Accept);
        step.StartSend = offset;
        return step;
    case BatchPhase::Transferring:
        // The receiver asks again (it paused and resumed, or asks for a stream it could not place): the
        // stream in use stops and a fresh one starts at the offset it names.
        step.AbortStream = PausedCode;
        step.StartSend = offset;
        return step;
    case BatchPhase::Paused:
        if (initiator_ == PauseInitiator::Remote || resumeRequested_) {
            // The receiver's resume, or the answer to our RESUME_REQUEST (or a resume of the receiver's that
            // crossed it: a later READY restarts the send at the later offset).
            phase_ = BatchPhase::Transferring;
            resumeRequested_ = false;
            step.Triggers.push_back(PeerTrigger::Resume);
            step.StartSend = offset;
            return step;
        }
        // Paused by this side, which has not asked to resume: the receiver resumed (or asked again) before
        // it read our PAUSE. It will read it while transferring and pause; the PAUSE is repeated for a
        // receiver that read ours while it was paused itself and kept its own pause (it now pauses for this
        // one). Both end paused with this side the one that resumes.
        step.RefuseStream = PausedCode;
        step.Send.push_back(ControlMessage::Pause());
        return step;
    case BatchPhase::Finalising: step.RefuseStream = CancelledCode; return step;
    case BatchPhase::Ended:
        // The batch is gone (withdrawn or cancelled while the READY was on its way): the READY finds no
        // sources to send, which the sender says as a change of its files. The receiver has ended the batch
        // already on the cancel that came first, or ends it now.
        step.RefuseStream = CancelledCode;
        step.Send.push_back(ControlMessage::Cancelled(CancelReason::FilesChanged));
        return step;
    }
    return Ignore();
}

BatchStep BatchRules::OnCancelled(CancelReason reason) {
    if (phase_ == BatchPhase::Ended || phase_ == BatchPhase::Finalising) return Ignore();
    if ((role_ == BatchRole::Sender && OnlyFromSender(reason)) || (role_ == BatchRole::Receiver && OnlyFromReceiver(reason)))
        return Ignore();
    BatchStep step;
    if (phase_ == BatchPhase::Transferring) step.AbortStream = CancelledCode;
    return End(std::move(step), ToFileTransferStatus(reason), PeerTrigger::Cancel);
}

BatchStep BatchRules::OnReceivedBatch(bool ok) {
    if (role_ != BatchRole::Sender) return Ignore();
    if (phase_ != BatchPhase::Transferring && phase_ != BatchPhase::Paused) return Ignore();
    BatchStep step;
    if (!ok) return End(std::move(step), FileTransferStatus::Etc, PeerTrigger::Cancel);
    // A pause that crossed the end of the batch does not keep it from completing.
    if (phase_ == BatchPhase::Paused) step.Triggers.push_back(PeerTrigger::Resume);
    return End(std::move(step), FileTransferStatus::Completed, PeerTrigger::Finish);
}

BatchStep BatchRules::OnRejected(std::optional<RejectReason> reason) {
    if (role_ != BatchRole::Sender || phase_ == BatchPhase::Ended || phase_ == BatchPhase::Finalising) return Ignore();
    // Transferring or paused only after a READY of an earlier batch was taken for this batch's answer.
    BatchStep step;
    if (phase_ == BatchPhase::Transferring) step.AbortStream = CancelledCode;
    return End(std::move(step), RejectOutcome(reason),
               phase_ == BatchPhase::Offered ? PeerTrigger::Reject : PeerTrigger::Cancel);
}

// ---- ReadyLedger ------------------------------------------------------------------------------------

void ReadyLedger::Reset(std::int64_t firstOrdinal) {
    open_.clear();
    next_ = firstOrdinal;
}

void ReadyLedger::Sent(Key key) { open_.push_back(Entry{key, false}); }

void ReadyLedger::MayGoUnanswered() {
    for (auto& entry : open_) entry.Maybe = true;
}

bool ReadyLedger::Expects(const Key& key) const {
    for (const auto& entry : open_)
        if (!entry.Maybe && entry.Ready == key) return true;
    return false;
}

std::optional<ReadyLedger::Key> ReadyLedger::Consume() {
    if (open_.empty()) return std::nullopt;
    // The stream answers the first READY, or (when the first ones may have gone without a stream) any READY
    // up to the first one that certainly gets its stream.
    std::size_t last = 0;
    while (last + 1 < open_.size() && open_[last].Maybe) ++last;
    bool same = true;
    for (std::size_t i = 1; i <= last; ++i) same = same && open_[i].Ready == open_[0].Ready;
    std::optional<Key> placed;
    if (same) placed = open_[0].Ready;
    open_.pop_front();
    // Whichever it answered, the READYs up to that one are settled; those behind it in that span may now
    // have had their stream already.
    for (std::size_t i = 0; i < last; ++i) open_[i].Maybe = true;
    return placed;
}

std::optional<ReadyLedger::Key> ReadyLedger::Place(std::int64_t ordinal) {
    if (ordinal < next_) return std::nullopt;
    while (next_ < ordinal) {
        (void)Consume();
        ++next_;
    }
    ++next_;
    return Consume();
}

void ReadyLedger::Skip(std::int64_t ordinal) {
    if (ordinal < next_) return;
    while (next_ < ordinal) {
        (void)Consume();
        ++next_;
    }
    ++next_;
}

FileStreamMatch MatchFileStream(ReadyLedger& ledger, std::int64_t ordinal, const ReceiveRunView& receiver) {
    FileStreamMatch match;
    const auto key = ledger.Place(ordinal);
    const bool transferring = receiver.RunOffset && receiver.Phase == BatchPhase::Transferring;
    if (key && transferring && key->Batch == receiver.Batch && key->Offset == *receiver.RunOffset) {
        match.Take = true;
        return match;
    }
    if (transferring && !receiver.HasStream) {
        const ReadyLedger::Key wanted{receiver.Batch, *receiver.RunOffset};
        if (!ledger.Expects(wanted)) match.AskAgain = wanted;
    }
    return match;
}

} // namespace Merrowgate::Transfer
