#pragma once
// The pause, resume, cancel and outcome rules of one batch on one side, without any I/O: each user action or
// received command goes in, and what this side has to do comes out (texts to send, what to do with the file
// stream, a receive run to start, triggers to fire, the batch's outcome). The peer session feeds it and
// carries the steps out; the model test connects two of them by a simulated control channel.
//
// Messages cross on the wire: a side may receive a command that the peer sent before it learnt of this side's
// own latest command. The rules settle every such crossing so that at rest both sides agree: both transferring,
// both paused and agreeing which of them paused (that side alone can resume), or both ended with the same
// outcome. Why each rule holds is written at the rule.
//
// ReadyLedger (below) is the receiving side's matching of file streams to the READYs they answer.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Transfer/ControlCommand.h"
#include "Transfer/PeerTypes.h"

namespace Merrowgate::Transfer {

enum class BatchRole { Sender, Receiver };

enum class BatchPhase {
    Offered,      // the offer is out (sender) or being decided (receiver)
    Transferring,
    Paused,
    Finalising,   // receiver: every byte arrived; the batch is being moved into place
    Ended,
};

std::string_view ToString(BatchPhase phase) noexcept;

// What one side does in answer to one input, in this order: abort the current file stream (which also stops
// the run that uses it), fire the triggers, send the texts, start a run, end the batch with the outcome.
struct BatchStep {
    std::optional<std::uint64_t> AbortStream;   // application code for the current file stream
    std::vector<PeerTrigger> Triggers;
    std::vector<std::string> Send;              // control texts, in order
    // Sender, in answer to a READY: send from this offset on the stream opened for it.
    std::optional<std::int64_t> StartSend;
    // Sender, in answer to a READY: the stream opened for it is aborted at once with this code (one stream is
    // opened for every READY, so that the receiver can tell which READY a stream answers; see ReadyLedger).
    std::optional<std::uint64_t> RefuseStream;
    std::optional<std::int64_t> StartReceive;  // receiver: a receive run from this offset
    std::optional<FileTransferStatus> Outcome; // the batch ends with this outcome
    bool Ignored = false;                      // the input changed nothing (logged by the caller)

    bool Ends() const noexcept { return Outcome.has_value(); }
};

class BatchRules {
public:
    explicit BatchRules(BatchRole role) noexcept : role_(role) {}

    BatchRole Role() const noexcept { return role_; }
    BatchPhase Phase() const noexcept { return phase_; }
    // None until the first pause; after it, which side the two agree may resume.
    PauseInitiator Initiator() const noexcept { return initiator_; }
    // Sender: RESUME_REQUEST was sent and its READY has not come yet.
    bool ResumeRequested() const noexcept { return resumeRequested_; }
    std::optional<FileTransferStatus> Outcome() const noexcept { return outcome_; }
    bool IsOver() const noexcept { return phase_ == BatchPhase::Ended; }
    // Whether the user's resume does anything now (the paused side that paused).
    bool CanResume() const noexcept;

    // ---- the user (and the batch's own runs) ----
    BatchStep Accept(std::int64_t resumeOffset);  // receiver: the offer was accepted
    BatchStep Decline();                          // receiver: the offer was declined
    BatchStep Withdraw();                         // sender: the unanswered offer is withdrawn
    BatchStep Pause();
    // Receiver: offset = the bytes staged now. Sender: the source check passed (offset unused).
    BatchStep Resume(std::int64_t offset);
    // A cancel by the user, or by a failure of this side (reason word sent; outcome given if none yet).
    BatchStep Cancel(std::optional<std::string> reason = std::nullopt,
                     FileTransferStatus outcome = FileTransferStatus::Cancelled);
    BatchStep AllBytesArrived();   // receiver: the run has every byte; finalising starts
    BatchStep Finalised();         // receiver: the batch is in place; RECEIVED_BATCH:OK
    BatchStep Failed(FileTransferStatus outcome); // the batch ends here without a word to the peer

    // ---- received commands ----
    BatchStep OnPause();
    BatchStep OnResumeRequest(std::int64_t stagedOffset); // receiver: offset = the bytes staged now
    BatchStep OnReady(std::int64_t offset);
    BatchStep OnCancelled(CancelReason reason);
    BatchStep OnReceivedBatch(bool ok);
    BatchStep OnRejected(std::optional<RejectReason> reason);

private:
    BatchStep End(BatchStep step, FileTransferStatus outcome, std::optional<PeerTrigger> trigger);
    BatchStep Ignore() const;

    BatchRole role_;
    BatchPhase phase_ = BatchPhase::Offered;
    PauseInitiator initiator_ = PauseInitiator::None;
    bool resumeRequested_ = false;
    std::optional<FileTransferStatus> outcome_;
};

// The receiving side's record of the READYs it sent, to tell which READY a file stream answers.
//
// A file stream carries no header: after its type byte come the raw bytes from the offset of the READY it
// answers. What tells the streams apart is their QUIC stream id: the peer opens its streams in order, so
// the id gives each stream's ordinal among the peer's streams, also for streams that never reached the
// accept loop (reset before their type byte). A sender that opens exactly one stream per READY, in the
// order the READYs arrive, makes the n-th file stream the answer to the n-th READY. Ours does; a sender
// that answers a READY by a cancel of a changed or locked source opens none, so after such a cancel the
// READYs still open may go without a stream: they are kept as "maybe answered", and a stream is placed
// only when every READY it may answer asks for the same batch and offset (the bytes are then the same).
// A stream that cannot be placed is released and the READY asked again (same offset), which settles it.
class ReadyLedger {
public:
    struct Key {
        std::uint64_t Batch = 0;
        std::int64_t Offset = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };

    // The peer's stream ordinal that its next file stream will have (set when the session starts).
    void Reset(std::int64_t firstOrdinal);
    void Sent(Key key);
    // The peer may have answered every READY still open without a stream.
    void MayGoUnanswered();
    // A stream of the peer with this ordinal: its key, or none when it cannot be placed (or answers no READY).
    // Streams between the last one seen and this one were opened and closed before they could be accepted:
    // they answered the READYs in front.
    std::optional<Key> Place(std::int64_t ordinal);
    // A stream of the peer with this ordinal that is no file stream (another type byte): it answers nothing.
    void Skip(std::int64_t ordinal);
    // A READY with this key still waits for its stream for certain.
    bool Expects(const Key& key) const;

    struct Entry {
        Key Ready;
        bool Maybe = false; // the peer may answer it without a stream
    };
    const std::deque<Entry>& OpenReadies() const noexcept { return open_; }
    std::int64_t NextOrdinal() const noexcept { return next_; }

private:
    std::optional<Key> Consume();

    std::deque<Entry> open_;
    std::int64_t next_ = 0;
};

// The receiving side as the matching of an incoming file stream sees it.
struct ReceiveRunView {
    BatchPhase Phase = BatchPhase::Ended;    // of the receiver's rules (Ended when there is no batch)
    std::uint64_t Batch = 0;                 // the current batch
    std::optional<std::int64_t> RunOffset;   // the offset the current receive run started at; none: no run
    bool HasStream = false;                  // the run has a file stream
};

// What the receiver does with a file stream of the peer that reached its accept loop.
struct FileStreamMatch {
    bool Take = false;                        // it carries the run's bytes: the run receives from it
    std::optional<ReadyLedger::Key> AskAgain; // released; send this READY again (and note it in the ledger)
};

// The ledger places the stream (its ordinal among the peer's streams). It is taken when it answers the READY
// of the current batch at the offset of the receive run, while the batch transfers (a later stream for the
// same offset replaces one in use). Otherwise it is released; and when the run still waits for a stream whose
// READY may have been answered by the one released, that READY is asked for again.
FileStreamMatch MatchFileStream(ReadyLedger& ledger, std::int64_t ordinal, const ReceiveRunView& receiver);

} // namespace Merrowgate::Transfer
