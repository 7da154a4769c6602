// Offers, rejections, pause, resume and cancel between two peers over real loopback QUIC.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "QuicPeerTestSupport.h"
#include "Transfer/ControlFrame.h"
#include "Transfer/CoreJsonContext.h"
#include "Transfer/VirtualBatchMap.h"
#include "support/TempFolder.h"

namespace Merrowgate::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Transfer::OfferDecisionResult;
using Transfer::QuicPeer;

// A batch that runs for a while: 6 MiB at 3 MiB/s.
constexpr std::int64_t SlowSize = 6 * 1024 * 1024;
// Together these leave about two seconds in which a pause or cancel has to land. A smaller file or
// a higher limit narrows that window, and the batch could finish before the test acts.
constexpr std::int64_t SlowLimit = 3 * 1024 * 1024;

// The two peers are references, so a Sides must not outlive the PeerPair it was arranged from.
// Each watch belongs to the peer of the same role, whichever end dialed.
struct Sides {
    QuicPeer& Sender;
    QuicPeer& Receiver;
    PeerWatch SenderWatch;
    PeerWatch ReceiverWatch;
};

// Maps dialer and listener to sender and receiver; passing false makes the listening end the
// sender. The watches are built directly in the returned object, and they exist before a test
// makes its offer, so early events are not missed.
Sides Arrange(PeerPair& pair, bool dialerSends) {
    auto sender = dialerSends ? pair.Dialer : pair.Listener;
    auto receiver = dialerSends ? pair.Listener : pair.Dialer;
    return Sides{*sender, *receiver, PeerWatch(sender), PeerWatch(receiver)};
}

TEST(QuicPeerControlTests, RejectionsGiveBothSidesTheirOutcome) {
    struct Case {
        const char* Name;
        std::function<void(Sides&)> Prepare;
        FileTransferStatus SenderOutcome;
        // nullopt skips the receiver's check; it doesn't assert that the receiver has no outcome.
        std::optional<FileTransferStatus> ReceiverOutcome;
    };
    // The first row refuses through the decision hook, so both sides end with the same rejection.
    // In the second, the receiver's sending flag alone refuses the offer: no decision hook is
    // installed, and the sender still gets its answer.
    const std::vector<Case> cases = {
        {"Unwanted", [](Sides& s) { s.ReceiverWatch.AutoDecide(OfferDecisionResult{std::nullopt, 0, false}); },
         FileTransferStatus::RejectedUnwanted, FileTransferStatus::RejectedUnwanted},
        {"AlreadySending", [](Sides& s) { s.Receiver.SetIsSending(true); }, FileTransferStatus::RejectedAlreadySending,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempFolder source;
        WriteFile(source / "a.bin", 1000);
        PeerPair pair;
        auto sides = Arrange(pair, true);
        // Has to run before Offer, since the hook or flag must be in place when the offer arrives.
        c.Prepare(sides);
        Offer(pair, sides.Sender, {(source / "a.bin").string()});
        EXPECT_EQ(pair.Outcome(sides.Sender), c.SenderOutcome);
        if (c.ReceiverOutcome) {
            EXPECT_EQ(pair.Outcome(sides.Receiver), *c.ReceiverOutcome);
        }
        EXPECT_TRUE(sides.SenderWatch.WaitForState(PeerState::Idle));
        EXPECT_TRUE(sides.ReceiverWatch.WaitForState(PeerState::Idle));
        // A flag left set would make this peer refuse the next incoming offer, as the
        // AlreadySending row shows for the receiver.
        EXPECT_FALSE(sides.Sender.IsSending());
    }
}

// Both users offer at once. A side whose offer is out answers the other's "ALREADY_RECEIVING"; a side still
// scanning its own answers "ALREADY_SENDING", and once the rejected side is idle again the later offer may
// go through. Either way every offer gets an outcome, nothing hangs and at least one offer is refused.
TEST(QuicPeerControlTests, CrossingOffersAreBothAnswered) {
    TempFolder source, save;
    WriteFile(source / "a.bin", 1000, 1);
    WriteFile(source / "b.bin", 1000, 2);
    PeerPair pair;
    PeerWatch dialer(pair.Dialer), listener(pair.Listener);
    dialer.AutoDecide(AcceptInto(save.Path()));
    listener.AutoDecide(AcceptInto(save.Path()));
    pair.Dialer->SetSendPaths({(source / "a.bin").string()});
    pair.Listener->SetSendPaths({(source / "b.bin").string()});
    // Both flags go up before either side starts, so an offer that arrives while a side is still
    // scanning meets a peer already marked as sending.
    pair.Dialer->SetIsSending(true);
    pair.Listener->SetIsSending(true);
    // The outcome of each side's own offer (a side that receives afterwards has a newer one).
    std::shared_ptr<OneShot<FileTransferStatus>> dialerOffer, listenerOffer;
    // The completion object is taken at scan time because each batch has its own. Asking the peer
    // after StartSending returns could yield the object of the batch it received next, and the
    // test would read the wrong outcome.
    pair.Dialer->OnBatchScanned.Add([&](const std::string&, std::int64_t, const std::vector<std::string>&) {
        dialerOffer = pair.Dialer->FileTransferCompleted();
    });
    pair.Listener->OnBatchScanned.Add([&](const std::string&, std::int64_t, const std::vector<std::string>&) {
        listenerOffer = pair.Listener->FileTransferCompleted();
    });
    // Both operations are started before either is waited for. Using pair.Run for each would
    // finish the first before the second began, and the offers might not cross.
    auto first = pair.Io().Start(pair.Dialer->StartSending());
    auto second = pair.Io().Start(pair.Listener->StartSending());
    // The scan handlers write the two pointers while these operations run, so both futures must be
    // finished before the pointers are read.
    first.get();
    second.get();
    ASSERT_TRUE(dialerOffer && listenerOffer);
    const std::optional<FileTransferStatus> a = pair.Run(dialerOffer->WaitAsync(20s));
    const std::optional<FileTransferStatus> b = pair.Run(listenerOffer->WaitAsync(20s));
    // Timing decides which of the two refusals a side gets, so either one counts. An empty outcome
    // does not count as refused and shows up as "none" in the trace.
    const auto refused = [](std::optional<FileTransferStatus> s) {
        return s == FileTransferStatus::RejectedAlreadyReceiving || s == FileTransferStatus::RejectedAlreadySending;
    };
    const auto describe = [](std::optional<FileTransferStatus> s) { return s ? std::string(ToString(*s)) : "none"; };
    SCOPED_TRACE("dialer " + describe(a) + ", listener " + describe(b));
    ASSERT_TRUE(refused(a) || refused(b));
    // Two refusals mean that neither batch moved, so both sides must be idle with nothing
    // received. With one refusal the other offer has to complete: if the dialer was refused, b is
    // Completed and the dialer holds b.bin.
    if (refused(a) && refused(b)) {
        EXPECT_TRUE(dialer.WaitForState(PeerState::Idle));
        EXPECT_TRUE(listener.WaitForState(PeerState::Idle));
        EXPECT_TRUE(dialer.ReceivedPaths().empty());
        EXPECT_TRUE(listener.ReceivedPaths().empty());
    } else {
        // The refused side received the other's batch afterwards.
        EXPECT_EQ(refused(a) ? b : a, FileTransferStatus::Completed);
        // Exactly one path shows that the refused side received the other's file and nothing from
        // its own offer.
        EXPECT_EQ((refused(a) ? dialer : listener).ReceivedPaths().size(), 1u);
        EXPECT_EQ(Sha256File((save / (refused(a) ? "b.bin" : "a.bin")).string()),
                  Sha256File((source / (refused(a) ? "b.bin" : "a.bin")).string()));
    }
    EXPECT_FALSE(pair.Dialer->IsSending());
    EXPECT_FALSE(pair.Listener->IsSending());

    // The next offer goes through.
    WriteFile(source / "c.bin", 3000, 3);
    // The accepting hooks from the start of the test are still installed, so this offer needs no
    // further setup. It would be refused if the crossing had left the listener marked as sending.
    Offer(pair, *pair.Dialer, {(source / "c.bin").string()});
    EXPECT_EQ(pair.Outcome(*pair.Dialer), FileTransferStatus::Completed);
    EXPECT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::Completed);
}

TEST(QuicPeerControlTests, WithdrawnOfferEndsBothSidesAsCancelledOffer) {
    TempFolder source;
    WriteFile(source / "a.bin", 1000);
    PeerPair pair;
    auto sides = Arrange(pair, true);
    Offer(pair, sides.Sender, {(source / "a.bin").string()});
    // No AutoDecide is installed, so the offer stays open until it is withdrawn. The wait makes
    // sure that the receiver has seen it; withdrawing earlier would not exercise a pending
    // decision.
    ASSERT_TRUE(sides.ReceiverWatch.WaitFor([&] { return !sides.ReceiverWatch.OfferedBatches().empty(); }));
    // Held from before the withdrawal, so the check at the end looks at this offer's decision even
    // if the peer has since moved on.
    auto decision = sides.Receiver.OfferDecision();
    pair.Run(sides.Sender.CancelBatchOffer());
    EXPECT_EQ(pair.Outcome(sides.Sender), FileTransferStatus::CancelledOffer);
    EXPECT_EQ(pair.Outcome(sides.Receiver), FileTransferStatus::CancelledOffer);
    EXPECT_TRUE(sides.ReceiverWatch.WaitForState(PeerState::Idle));
    EXPECT_EQ(sides.Sender.State(), PeerState::Idle);
    // The pending decision ended with "declined".
    auto result = decision->TryGet();
    // TryGet does not wait. By now the receiver has its outcome and is idle, so the decision must
    // already be settled; an empty result means that whoever awaits it would be left hanging.
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->Accepted);
}

TEST(QuicPeerControlTests, ReadyAfterAWithdrawIsAnsweredWithFilesChanged) {
    TempFolder source;
    WriteFile(source / "a.bin", 1000);
    PeerPairOptions options;
    // With a raw dialer the test itself reads and writes the control frames, which lets it send a
    // READY at a moment a real peer would hit only by chance.
    options.RawDialer = true;
    PeerPair pair(options);
    PeerWatch sender(pair.Listener);
    Offer(pair, *pair.Listener, {(source / "a.bin").string()});
    auto offer = pair.Run(Transfer::ReadFrameAsync(*pair.Raw.Control, {}));
    // rfind with position 0 can match only at the start, so this is a prefix test; the manifest
    // after the colon is not examined.
    ASSERT_TRUE(offer && offer->rfind("BATCH_OFFER:", 0) == 0);
    // Withdrawing first and writing READY afterwards reproduces a receiver that accepted before
    // the withdrawal reached it.
    pair.Run(pair.Listener->CancelBatchOffer());
    pair.Run(Transfer::WriteFrameAsync(*pair.Raw.Control, "READY", {}));
    // Frames arrive in the order they were written: first the withdrawal's own notice, then the
    // answer to the late READY. That second answer matters because a peer that sent READY is
    // expecting a batch.
    EXPECT_EQ(pair.Run(Transfer::ReadFrameAsync(*pair.Raw.Control, {})), std::optional<std::string>("CANCELLED:OFFER_CANCELLED"));
    EXPECT_EQ(pair.Run(Transfer::ReadFrameAsync(*pair.Raw.Control, {})), std::optional<std::string>("CANCELLED:FILES_CHANGED"));
    // The late READY must not revive the offer or replace its outcome, so the sender stays idle
    // with CancelledOffer.
    EXPECT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::CancelledOffer);
    EXPECT_EQ(pair.Listener->State(), PeerState::Idle);
}

TEST(QuicPeerControlTests, MalformedAndUnreadableManifestsAreRefused) {
    // Each manifest isolates one fault. Traversal has consistent sizes, with one byte in the range
    // 0 to 1, so the path alone can refuse it. TotalBelowEntries has a plain path, but its entry
    // covers 100 bytes against a stated total of 10.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"Traversal",
         R"({"BatchId":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","TotalVirtualBytes":1,"Files":[{"RelativePath":"../x","Length":1,"VirtualStartByte":0,"VirtualEndByte":1}]})"},
        {"NotJson", "this is not json"},
        {"TotalBelowEntries",
         R"({"BatchId":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","TotalVirtualBytes":10,"Files":[{"RelativePath":"a.bin","Length":100,"VirtualStartByte":0,"VirtualEndByte":100}]})"},
    };
    for (const auto& [name, manifest] : cases) {
        SCOPED_TRACE(name);
        PeerPairOptions options;
        options.RawDialer = true;
        PeerPair pair(options);
        PeerWatch receiver(pair.Listener);
        pair.Run(Transfer::WriteFrameAsync(*pair.Raw.Control, "BATCH_OFFER:" + manifest, {}));
        EXPECT_EQ(pair.Run(Transfer::ReadFrameAsync(*pair.Raw.Control, {})),
                  std::optional<std::string>("REJECTED:MALFORMED_MANIFEST"));
        EXPECT_EQ(pair.Outcome(*pair.Listener), FileTransferStatus::RejectedMalformed);
        // Comparing the whole list also proves that the rejection was raised once, not repeated.
        EXPECT_EQ(receiver.Rejections(), std::vector<FileTransferStatus>{FileTransferStatus::RejectedMalformed});
        EXPECT_TRUE(receiver.WaitForState(PeerState::Idle));
        // The session still works: a pause outside a batch is ignored, not fatal.
        pair.Run(Transfer::WriteFrameAsync(*pair.Raw.Control, "PAUSE", {}));
        pair.Run(Transfer::WriteFrameAsync(*pair.Raw.Control, "RESUME_REQUEST", {}));
        // An empty object is valid JSON but still no usable manifest. Because its rejection is the
        // very next frame read, the test also shows that PAUSE and RESUME_REQUEST drew no reply.
        pair.Run(Transfer::WriteFrameAsync(*pair.Raw.Control, "BATCH_OFFER:{}", {}));
        EXPECT_EQ(pair.Run(Transfer::ReadFrameAsync(*pair.Raw.Control, {})),
                  std::optional<std::string>("REJECTED:MALFORMED_MANIFEST"));
    }
}

// Pause by one side, resume by the same side, then the batch completes with identical bytes.
TEST(QuicPeerControlTests, PauseAndResumeByEitherSide) {
    for (const bool senderPauses : {true, false}) {
        SCOPED_TRACE(senderPauses ? "SenderPauses" : "ReceiverPauses");
        TempFolder source, save;
        WriteFile(source / "big.bin", SlowSize, 5);
        PeerPair pair;
        auto sides = Arrange(pair, true);
        sides.ReceiverWatch.AutoDecide(AcceptInto(save.Path()));
        // Set before the offer, so pacing applies from the first chunk and the file can't be
        // through before the pause.
        sides.Sender.UploadLimit.Set(SlowLimit);
        Offer(pair, sides.Sender, {(source / "big.bin").string()});
        // Waiting for progress puts the pause inside the running transfer rather than in the offer
        // or its acceptance.
        ASSERT_TRUE(sides.ReceiverWatch.WaitFor([&] { return HasProgress(sides.ReceiverWatch); }));

        auto& pauser = senderPauses ? sides.Sender : sides.Receiver;
        auto& other = senderPauses ? sides.Receiver : sides.Sender;
        auto& otherWatch = senderPauses ? sides.ReceiverWatch : sides.SenderWatch;
        // The pausing side must be Paused as soon as its call returns, so its state is read
        // directly. The other side learns of the pause over the wire and has to be waited for.
        pair.Run(pauser.PauseTransfer());
        EXPECT_EQ(pauser.State(), PeerState::Paused);
        ASSERT_TRUE(otherWatch.WaitForState(PeerState::Paused));
        EXPECT_EQ(pauser.CurrentPauseInitiator(), PauseInitiator::Local);
        EXPECT_EQ(other.CurrentPauseInitiator(), PauseInitiator::Remote);
        // Only the side that paused can resume.
        pair.Run(other.ResumeTransfer());
        EXPECT_EQ(other.State(), PeerState::Paused);

        // Lifted while paused, so the rest of the file runs unpaced once the transfer resumes.
        sides.Sender.UploadLimit.Set(std::nullopt);
        pair.Run(pauser.ResumeTransfer());
        EXPECT_EQ(pair.Outcome(sides.Sender, 30s), FileTransferStatus::Completed);
        EXPECT_EQ(pair.Outcome(sides.Receiver, 30s), FileTransferStatus::Completed);
        EXPECT_TRUE(sides.SenderWatch.WaitForState(PeerState::Completed));
        EXPECT_EQ(Sha256File((save / "big.bin").string()), Sha256File((source / "big.bin").string()));
        // The initiator must be cleared by the end, or the finished batch would still be shown as
        // paused by someone.
        EXPECT_EQ(sides.Sender.CurrentPauseInitiator(), PauseInitiator::None);
    }
}

// Pauses and resumes of both sides that cross on the wire settle with both sides agreeing: both transferring,
// or both paused with the same side shown as the one that paused, and that side's resume completes the batch
// with the source's bytes.
TEST(QuicPeerControlTests, CrossingPausesCanBeResumedAndComplete) {
    struct Case {
        const char* Name;
        bool ReceiverResumesAtOnce; // the receiver resumes before the sender's PAUSE can reach it
    };
    const std::vector<Case> cases = {{"BothPause", false}, {"ReceiverPausesAndResumesAcrossTheSendersPause", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempFolder source, save;
        WriteFile(source / "big.bin", SlowSize, 6);
        PeerPair pair;
        auto sides = Arrange(pair, true);
        sides.ReceiverWatch.AutoDecide(AcceptInto(save.Path()));
        sides.Sender.UploadLimit.Set(SlowLimit);
        Offer(pair, sides.Sender, {(source / "big.bin").string()});
        ASSERT_TRUE(sides.ReceiverWatch.WaitFor([&] { return HasProgress(sides.ReceiverWatch); }));
        auto* receiver = &sides.Receiver;
        // The coroutine reads its captures from the lambda object, not from a copy in its own
        // frame. The lambda therefore needs a name and must live until b.get() returns; calling a
        // temporary lambda here would leave dangling captures.
        auto receiverActs = [receiver, resume = c.ReceiverResumesAtOnce]() -> asio::awaitable<void> {
            co_await receiver->PauseTransfer();
            if (resume) co_await receiver->ResumeTransfer();
        };
        // Both sides act without waiting for each other, so each may pause before the other's
        // PAUSE arrives. The assertions accept any settled result, since the interleaving is not
        // fixed.
        auto a = pair.Io().Start(sides.Sender.PauseTransfer());
        auto b = pair.Io().Start(receiverActs());
        a.get();
        b.get();
        // At rest both sides agree.
        const auto agreed = [&] {
            const auto s = sides.Sender.State();
            const auto r = sides.Receiver.State();
            if (s == PeerState::Transferring && r == PeerState::Transferring) return true;
            // One side still transferring while the other is paused may be a passing stage, so it
            // counts as not settled yet. When both are paused, the initiators must mirror each
            // other: two Remotes would leave nobody able to resume, and two Locals would have both
            // sides claim the pause.
            if (s != PeerState::Paused || r != PeerState::Paused) return false;
            const auto si = sides.Sender.CurrentPauseInitiator();
            const auto ri = sides.Receiver.CurrentPauseInitiator();
            return (si == PauseInitiator::Local && ri == PauseInitiator::Remote) ||
                   (si == PauseInitiator::Remote && ri == PauseInitiator::Local);
        };
        ASSERT_TRUE(sides.SenderWatch.WaitFor(agreed)) << "sender " << ToString(sides.Sender.State()) << "/"
                                                       << ToString(sides.Sender.CurrentPauseInitiator()) << ", receiver "
                                                       << ToString(sides.Receiver.State()) << "/"
                                                       << ToString(sides.Receiver.CurrentPauseInitiator());
        sides.Sender.UploadLimit.Set(std::nullopt);
        // Both click resume; only the side shown as the one that paused does anything.
        auto d = pair.Io().Start(sides.Receiver.ResumeTransfer());
        // If the crossing settled with both sides transferring, neither resume has a pause to end,
        // and both calls must be harmless.
        auto e = pair.Io().Start(sides.Sender.ResumeTransfer());
        d.get();
        e.get();
        EXPECT_EQ(pair.Outcome(sides.Sender, 30s), FileTransferStatus::Completed);
        EXPECT_EQ(pair.Outcome(sides.Receiver, 30s), FileTransferStatus::Completed);
        EXPECT_EQ(Sha256File((save / "big.bin").string()), Sha256File((source / "big.bin").string()));
    }
}

TEST(QuicPeerControlTests, CancelByEitherSideWhileTransferringOrPaused) {
    struct Case {
        const char* Name;
        bool SenderCancels;
        bool PauseFirst;
        bool ResumeBeforeCancel;
    };
    // The rows pair each cancelling side with three moments: while running, while paused, and
    // after a resume. ResumeBeforeCancel is read only when PauseFirst is set.
    const std::vector<Case> cases = {
        {"SenderWhileTransferring", true, false, false},
        {"ReceiverWhileTransferring", false, false, false},
        {"SenderWhilePaused", true, true, false},
        {"ReceiverWhilePaused", false, true, false},
        {"SenderAfterResume", true, true, true},
        {"ReceiverAfterResume", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempFolder source, save;
        WriteFile(source / "big.bin", SlowSize, 8);
        WriteFile(source / "next.bin", 4000, 9);
        PeerPair pair;
        auto sides = Arrange(pair, true);
        sides.ReceiverWatch.AutoDecide(AcceptInto(save.Path()));
        sides.Sender.UploadLimit.Set(SlowLimit);
        Offer(pair, sides.Sender, {(source / "big.bin").string()});
        ASSERT_TRUE(sides.ReceiverWatch.WaitFor([&] { return HasProgress(sides.ReceiverWatch); }));
        auto& canceller = c.SenderCancels ? sides.Sender : sides.Receiver;
        if (c.PauseFirst) {
            pair.Run(canceller.PauseTransfer());
            // Waiting for the other side ensures that the cancel meets a peer that is already
            // paused, instead of crossing the PAUSE on the wire.
            ASSERT_TRUE((c.SenderCancels ? sides.ReceiverWatch : sides.SenderWatch).WaitForState(PeerState::Paused));
            if (c.ResumeBeforeCancel) {
                pair.Run(canceller.ResumeTransfer());
                // The sender is watched in both resume rows. When the receiver resumes, this shows
                // that the request has reached the sender before the cancel follows.
                ASSERT_TRUE(sides.SenderWatch.WaitForState(PeerState::Transferring));
            }
        }
        pair.Run(canceller.CancelTransfer());
        // Both sides report the same outcome, whichever of them cancelled.
        EXPECT_EQ(pair.Outcome(sides.Sender), FileTransferStatus::Cancelled);
        EXPECT_EQ(pair.Outcome(sides.Receiver), FileTransferStatus::Cancelled);
        EXPECT_TRUE(sides.SenderWatch.WaitForState(PeerState::Idle));
        EXPECT_TRUE(sides.ReceiverWatch.WaitForState(PeerState::Idle));
        EXPECT_FALSE(sides.Sender.IsSending());
        // For the paused rows this shows that cancelling also clears the pause; a leftover Local
        // would carry over into the next batch.
        EXPECT_EQ(canceller.CurrentPauseInitiator(), PauseInitiator::None);
        // The staged bytes stay (a later resume may use them); nothing was finalised.
        EXPECT_FALSE(fs::exists(save / "big.bin"));

        // The next offer is accepted and completes.
        sides.Sender.UploadLimit.Set(std::nullopt);
        // Reuses the same pair, so it fails if the cancel left the connection, the sending flag or
        // the transfer state unusable.
        Offer(pair, sides.Sender, {(source / "next.bin").string()});
        EXPECT_EQ(pair.Outcome(sides.Sender), FileTransferStatus::Completed);
        EXPECT_EQ(pair.Outcome(sides.Receiver), FileTransferStatus::Completed);
        EXPECT_EQ(Sha256File((save / "next.bin").string()), Sha256File((source / "next.bin").string()));
    }
}

TEST(QuicPeerControlTests, PauseOrCancelCrossingTheEndOfABatch) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "CancelRacingReceivedBatchOk" : "PauseRacingCompletion");
        TempFolder source, save;
        WriteFile(source / "a.bin", 300'000, 4);
        WriteFile(source / "b.bin", 2000, 5);
        PeerPair pair;
        auto sides = Arrange(pair, true);
        sides.ReceiverWatch.AutoDecide(AcceptInto(save.Path()));
        // The sender acts the moment the receiver has finalised, before "RECEIVED_BATCH:OK" reaches it.
        auto acted = std::make_shared<std::promise<void>>();
        auto* sender = &sides.Sender;
        // The handler stays registered and fires again for b.bin. Without this guard the second
        // batch would be paused or cancelled too, and setting the promise twice would throw.
        auto once = std::make_shared<std::atomic<bool>>(false);
        sides.Receiver.OnReceiveCompleted.Add([&pair, sender, cancel, acted, once](const std::string&) {
            if (once->exchange(true)) return;
            auto op = cancel ? sender->CancelTransfer() : sender->PauseTransfer();
            // Blocks the receiver's handler until the sender has acted, which holds the receiver
            // at this point of the batch. The sender's operation must be able to run on another
            // thread meanwhile, or this wait would never end.
            pair.Io().Start(std::move(op)).wait();
            acted->set_value();
        });
        Offer(pair, sides.Sender, {(source / "a.bin").string()});
        // The time limit turns a handler that never fires into a failure instead of a hang.
        ASSERT_EQ(acted->get_future().wait_for(20s), std::future_status::ready);
        EXPECT_EQ(pair.Outcome(sides.Receiver), FileTransferStatus::Completed);
        // A cancel at this point splits the outcomes: the receiver has already finalised and stays
        // Completed, while the sender ends as Cancelled. A late pause changes nothing, and both
        // sides complete.
        EXPECT_EQ(pair.Outcome(sides.Sender), cancel ? FileTransferStatus::Cancelled : FileTransferStatus::Completed);
        EXPECT_TRUE(sides.ReceiverWatch.WaitForState(PeerState::Completed));
        EXPECT_TRUE(sides.SenderWatch.WaitForState(cancel ? PeerState::Idle : PeerState::Completed));
        // Checked in the cancel pass as well, since a file that was finalised must survive the
        // sender's cancel.
        EXPECT_EQ(Sha256File((save / "a.bin").string()), Sha256File((source / "a.bin").string()));

        // Both sides are ready for the next batch.
        Offer(pair, sides.Sender, {(source / "b.bin").string()});
        EXPECT_EQ(pair.Outcome(sides.Sender), FileTransferStatus::Completed);
        EXPECT_EQ(pair.Outcome(sides.Receiver), FileTransferStatus::Completed);
    }
}

TEST(QuicPeerControlTests, ManyPauseResumeCyclesWithTheDialingSideSending) {
    TempFolder source, save;
    WriteFile(source / "big.bin", 8 * 1024 * 1024, 11);
    PeerPair pair;
    auto sides = Arrange(pair, true);
    sides.ReceiverWatch.AutoDecide(AcceptInto(save.Path()));
    // 8 MiB at this limit is about two seconds of paced data, and the fourteen cycles must fit
    // into it. If the batch completed earlier, a wait for Transferring would fail.
    sides.Sender.UploadLimit.Set(4 * 1024 * 1024);
    Offer(pair, sides.Sender, {(source / "big.bin").string()});
    for (int cycle = 0; cycle < 14; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(sides.ReceiverWatch.WaitForState(PeerState::Transferring));
        ASSERT_TRUE(sides.SenderWatch.WaitForState(PeerState::Transferring));
        // Even cycles pause from the sender and odd ones from the receiver, seven each, so the
        // initiator changes hands on every cycle.
        auto& pauser = cycle % 2 == 0 ? sides.Sender : sides.Receiver;
        pair.Run(pauser.PauseTransfer());
        // Both sides must be seen paused before the resume, which keeps the cycles from
        // overlapping; crossing pauses have their own test.
        ASSERT_TRUE(sides.ReceiverWatch.WaitForState(PeerState::Paused));
        ASSERT_TRUE(sides.SenderWatch.WaitForState(PeerState::Paused));
        pair.Run(pauser.ResumeTransfer());
    }
    sides.Sender.UploadLimit.Set(std::nullopt);
    EXPECT_EQ(pair.Outcome(sides.Sender, 30s), FileTransferStatus::Completed);
    EXPECT_EQ(pair.Outcome(sides.Receiver, 30s), FileTransferStatus::Completed);
    EXPECT_EQ(Sha256File((save / "big.bin").string()), Sha256File((source / "big.bin").string()));
}

// The sender's upload limit and the receiver's download limit each hold the rate of the transfer.
TEST(QuicPeerControlTests, SpeedLimitsHoldTheRate) {
    // Sixteen 1 MiB chunks: the pacing after each chunk keeps the average within a few per cent (the receiver
    // sees the sender's first chunk at once, so an upload limit shows as 16/15 of itself at most).
    constexpr std::int64_t size = 16 * 1024 * 1024;
    constexpr std::int64_t limit = 8 * 1024 * 1024;
    // One limit is set per pass and the other side stays unlimited, so the measured rate can be
    // put down to that one setting.
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "UploadLimit" : "DownloadLimit");
        TempFolder source, save;
        WriteFile(source / "big.bin", size, 12);
        PeerPair pair;
        auto sides = Arrange(pair, true);
        sides.ReceiverWatch.AutoDecide(AcceptInto(save.Path()));
        (upload ? sides.Sender.UploadLimit : sides.Receiver.DownloadLimit).Set(limit);
        Offer(pair, sides.Sender, {(source / "big.bin").string()});
        // The outcome is awaited before the progress list is read, because the average comes from
        // the final report at the end of that list.
        ASSERT_EQ(pair.Outcome(sides.Receiver, 30s), FileTransferStatus::Completed);
        const auto progress = sides.ReceiverWatch.Progress();
        ASSERT_FALSE(progress.empty());
        // The text is built only when the assertion fails. It lists the byte counts in order, with
        // an F after a final report, so a report that arrived after the final one is easy to spot.
        ASSERT_TRUE(progress.back().IsFinal()) << [&] {
            std::string text;
            for (const auto& p : progress) text += std::to_string(p.BytesDone()) + (p.IsFinal() ? "F " : " ");
            return text;
        }();
        // The 16/15 case allows about 8.53 MiB/s for the 8 MiB/s limit, which fits under the bound
        // of 8.8.
        const double rate = progress.back().AverageBytesPerSecond().value_or(0);
        // The limit holds the rate down to within a few per cent. How far below it a run falls depends on the
        // machine's load, not on the limit, so nothing is asserted there (the pacing arithmetic itself is
        // checked without a clock in SpeedLimitTests).
        EXPECT_LE(rate, 1.1 * static_cast<double>(limit));
        // A missing average was turned into 0 and would pass the upper bound; this line catches
        // it.
        EXPECT_GT(rate, 0.0);
        EXPECT_EQ(Sha256File((save / "big.bin").string()), Sha256File((source / "big.bin").string()));
        // The sender ends its run with its own summary too (the batch's end used to cut it off while the sender
        // paced after its last chunk).
        ASSERT_EQ(pair.Outcome(sides.Sender, 30s), FileTransferStatus::Completed);
        // The sender's final report may come after its outcome is set, so it is waited for rather
        // than read at once.
        ASSERT_TRUE(sides.SenderWatch.WaitFor([&] {
            const auto sent = sides.SenderWatch.Progress();
            return !sent.empty() && sent.back().IsFinal();
        }));
        // The sender's summary must count the whole file, last chunk included.
        EXPECT_EQ(sides.SenderWatch.Progress().back().BytesDone(), size);
    }
}

} // namespace
} // namespace Merrowgate::Testing
