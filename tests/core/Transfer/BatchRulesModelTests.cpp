// The batch rules of both sides, connected by a simulated control channel and simulated file streams whose
// deliveries the test orders: every interleaving of each side's user actions (pause, resume, cancel,
// withdraw) with every order of delivery is explored, and the invariants are checked at every point of rest.
// The receiver matches file streams to its READYs with the peer session's own rule (MatchFileStream). After
// both sides ended the first batch the sender may offer a second one, so that READYs and streams of the
// ended batch meet the next; bytes of a stream the sender aborted may still arrive; and the receiver may
// accept at a non-zero offset (bytes staged by an earlier session).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Transfer/BatchRules.h"
#include "Transfer/ControlCommand.h"

namespace Merrowgate::Testing {
namespace {

using Transfer::BatchPhase;
using Transfer::BatchRole;
using Transfer::BatchRules;
using Transfer::BatchStep;
using Transfer::ControlCommandKind;
using Transfer::FileTransferStatus;
using Transfer::PauseInitiator;
using Transfer::ReadyLedger;

// The batch's virtual bytes, in units; a stream carries one unit per delivery.
constexpr int Total = 2;

struct Stream {
    int Offer = 1;         // the sender's batch whose bytes it carries
    int Start = 0;         // the offset of the READY it answers
    int Written = Total;   // units the sender wrote into it (all, unless it aborted it)
    int Pos = 0;           // units delivered
    bool Arrived = false;  // reached the receiver's accept loop (or passed it unseen)
    bool AbortedBySender = false;
    bool ReleasedByReceiver = false;
    bool AbortSeen = false; // the receiver's run noticed the sender's abort
};

struct Run {
    bool Active = false;
    int Offset = 0;
    int Stream = -1; // the stream it reads, -1 while it waits
};

struct World {
    BatchRules Sender{BatchRole::Sender};
    BatchRules Receiver{BatchRole::Receiver};
    std::deque<std::string> ToReceiver, ToSender;
    std::vector<Stream> Streams;
    int SenderStream = -1;
    ReadyLedger Ledger;
    int SenderOffer = 1, ReceiverOffer = 1; // which batch each side is at
    std::uint64_t ReceiverBatch = 1;        // the receiver's batch counter (it moves on when a batch ends)
    Run Receive;
    std::vector<int> Staged = std::vector<int>(Total, -1); // the true offset of the unit written there
    int SenderActions = 0, ReceiverActions = 0;
    int UnitsSent = 0, UnitsWritten = 0;
    std::string Fault; // a broken invariant found while stepping

    int StagedPrefix() const {
        // Bytes of the batch the receiver is at, from its start.
        int n = 0;
        while (n < Total && Staged[n] >= 0) ++n;
        return n;
    }

    std::string Key() const {
        std::ostringstream out;
        auto rules = [&](const BatchRules& r) {
            out << static_cast<int>(r.Phase()) << static_cast<int>(r.Initiator()) << r.ResumeRequested()
                << (r.Outcome() ? static_cast<int>(*r.Outcome()) : -1) << '|';
        };
        rules(Sender);
        rules(Receiver);
        for (const auto& t : ToReceiver) out << t << ',';
        out << '|';
        for (const auto& t : ToSender) out << t << ',';
        out << '|';
        for (const auto& s : Streams)
            out << s.Offer << s.Start << s.Written << s.Pos << s.Arrived << s.AbortedBySender << s.ReleasedByReceiver << s.AbortSeen << ';';
        out << '|' << SenderStream << '|' << Ledger.NextOrdinal() << ':';
        for (const auto& e : Ledger.OpenReadies()) out << e.Ready.Offset << e.Maybe << ',';
        out << '|' << Receive.Active << Receive.Offset << Receive.Stream << '|';
        for (int v : Staged) out << v << ',';
        out << '|' << SenderActions << ReceiverActions << SenderOffer << ReceiverOffer << ReceiverBatch;
        return out.str();
    }
};

// ---- carrying out steps -------------------------------------------------------------------------------

// The sender aborts its stream: one unit beyond those delivered may still be on its way.
void AbortSenderStream(World& w, int index) {
    auto& stream = w.Streams[index];
    stream.AbortedBySender = true;
    stream.Written = std::min(stream.Written, stream.Pos + 1);
}

void ApplySender(World& w, const BatchStep& step, int openedStream = -1) {
    if (step.AbortStream && w.SenderStream >= 0) {
        AbortSenderStream(w, w.SenderStream);
        w.SenderStream = -1;
    }
    for (const auto& text : step.Send) w.ToReceiver.push_back(text);
    if (openedStream >= 0) {
        if (step.StartSend) {
            if (*step.StartSend != w.Streams[openedStream].Start) w.Fault = "sender starts at another offset than the stream's";
            w.SenderStream = openedStream;
        } else {
            // Refused, or ignored: the stream opened for the READY is aborted at once.
            w.Streams[openedStream].Written = 0;
            w.Streams[openedStream].AbortedBySender = true;
        }
    }
    if (step.Ends() && w.SenderStream >= 0) {
        AbortSenderStream(w, w.SenderStream);
        w.SenderStream = -1;
    }
}

void StopReceiveRun(World& w) {
    if (w.Receive.Stream >= 0) w.Streams[w.Receive.Stream].ReleasedByReceiver = true;
    w.Receive = Run{};
}

void ApplyReceiver(World& w, const BatchStep& step) {
    if (step.AbortStream) StopReceiveRun(w);
    for (const auto& text : step.Send) {
        w.ToSender.push_back(text);
        const auto command = Transfer::ParseControlCommand(text);
        if (command.Kind == ControlCommandKind::Ready) w.Ledger.Sent({w.ReceiverBatch, command.Offset});
    }
    if (step.StartReceive) {
        StopReceiveRun(w);
        w.Receive = Run{true, static_cast<int>(*step.StartReceive), -1};
    }
    if (step.Ends()) {
        // As the session does when a batch ends: its counter moves on, and READYs still open may go unanswered.
        StopReceiveRun(w);
        ++w.ReceiverBatch;
        w.Ledger.MayGoUnanswered();
    }
}

void DeliverToSender(World& w) {
    const std::string text = w.ToSender.front();
    w.ToSender.pop_front();
    const auto command = Transfer::ParseControlCommand(text);
    switch (command.Kind) {
    case ControlCommandKind::Ready: {
        // One stream for every READY, opened before anything else is decided.
        w.Streams.push_back(Stream{w.SenderOffer, static_cast<int>(command.Offset)});
        const int opened = static_cast<int>(w.Streams.size()) - 1;
        ApplySender(w, w.Sender.OnReady(command.Offset), opened);
        break;
    }
    case ControlCommandKind::Pause: ApplySender(w, w.Sender.OnPause()); break;
    case ControlCommandKind::Cancel: ApplySender(w, w.Sender.OnCancelled(command.Cancel)); break;
    case ControlCommandKind::ReceivedBatch: ApplySender(w, w.Sender.OnReceivedBatch(command.Ok)); break;
    case ControlCommandKind::Rejected: ApplySender(w, w.Sender.OnRejected(command.Reject)); break;
    default: w.Fault = "sender got an unexpected text " + text;
    }
}

void DeliverToReceiver(World& w) {
    const std::string text = w.ToReceiver.front();
    w.ToReceiver.pop_front();
    const auto command = Transfer::ParseControlCommand(text);
    switch (command.Kind) {
    case ControlCommandKind::Pause: ApplyReceiver(w, w.Receiver.OnPause()); break;
    case ControlCommandKind::ResumeRequest: ApplyReceiver(w, w.Receiver.OnResumeRequest(w.StagedPrefix())); break;
    case ControlCommandKind::Cancel: ApplyReceiver(w, w.Receiver.OnCancelled(command.Cancel)); break;
    case ControlCommandKind::BatchOffer:
        // The next batch: new rules and a new staging folder.
        if (w.Receiver.Phase() != BatchPhase::Ended) {
            w.Fault = "an offer reached a receiver in a batch";
            break;
        }
        w.Receiver = BatchRules{BatchRole::Receiver};
        w.ReceiverOffer = w.SenderOffer;
        w.Staged.assign(Total, -1);
        break;
    default: w.Fault = "receiver got an unexpected text " + text;
    }
}

// The receiver's accept loop takes the next stream (in stream order); seen=false: it was reset before its
// type byte came and never reached the loop.
void Arrive(World& w, int index, bool seen) {
    auto& stream = w.Streams[index];
    stream.Arrived = true;
    if (!seen) {
        (void)w.Ledger.Place(index);
        return;
    }
    Transfer::ReceiveRunView run;
    run.Phase = w.Receiver.Phase();
    run.Batch = w.ReceiverBatch;
    if (w.Receive.Active) run.RunOffset = w.Receive.Offset;
    run.HasStream = w.Receive.Stream >= 0;
    const auto match = Transfer::MatchFileStream(w.Ledger, index, run);
    if (match.Take) {
        // A later stream for the same offset replaces the one in use (the peer answers the later READY on
        // it); the run receives again from its offset on the new stream: the same bytes at the same places.
        if (w.Receive.Stream >= 0) w.Streams[w.Receive.Stream].ReleasedByReceiver = true;
        w.Receive.Stream = index;
        return;
    }
    stream.ReleasedByReceiver = true;
    if (match.AskAgain) {
        w.ToSender.push_back(Transfer::ControlMessage::Ready(static_cast<std::uint64_t>(match.AskAgain->Offset)));
        w.Ledger.Sent(*match.AskAgain);
    }
}

void DeliverUnit(World& w) {
    auto& stream = w.Streams[w.Receive.Stream];
    const int at = w.Receive.Offset + stream.Pos;                   // where the receiver writes it
    const int truth = stream.Offer * Total + stream.Start + stream.Pos; // which byte of which batch it is
    ++stream.Pos;
    ++w.UnitsSent;
    if (at >= Total) {
        w.Fault = "a unit past the end of the batch";
        return;
    }
    if (at + w.ReceiverOffer * Total != truth)
        w.Fault = "byte " + std::to_string(truth % Total) + " of batch " + std::to_string(truth / Total) + " written at " +
                  std::to_string(at) + " of batch " + std::to_string(w.ReceiverOffer);
    w.Staged[at] = truth;
    ++w.UnitsWritten;
    if (at + 1 == Total) {
        StopReceiveRun(w);
        ApplyReceiver(w, w.Receiver.AllBytesArrived());
    }
}

// ---- the exploration ----------------------------------------------------------------------------------

struct Event {
    std::string Label;
    std::function<void(World&)> Apply;
};

struct Options {
    int ActionsPerSide = 4;
    bool UserActions = true;
    int Offers = 1; // batches the sender may offer, one after the other
};

std::vector<Event> Events(const World& w, const Options& options) {
    std::vector<Event> events;
    if (!w.ToSender.empty()) events.push_back({"S<-" + w.ToSender.front(), DeliverToSender});
    if (!w.ToReceiver.empty()) events.push_back({"R<-" + w.ToReceiver.front(), DeliverToReceiver});
    for (std::size_t i = 0; i < w.Streams.size(); ++i) {
        if (w.Streams[i].Arrived) continue;
        const int index = static_cast<int>(i);
        events.push_back({"stream" + std::to_string(i) + " arrives", [index](World& x) { Arrive(x, index, true); }});
        if (w.Streams[i].AbortedBySender)
            events.push_back({"stream" + std::to_string(i) + " reset unseen", [index](World& x) { Arrive(x, index, false); }});
        break; // streams reach the accept loop in stream order
    }
    if (w.Receive.Active && w.Receive.Stream >= 0) {
        const auto& stream = w.Streams[w.Receive.Stream];
        // Bytes the sender wrote before it aborted the stream may still arrive until the abort is seen.
        if (!stream.ReleasedByReceiver && !stream.AbortSeen && stream.Pos < stream.Written && stream.Start + stream.Pos < Total)
            events.push_back({stream.AbortedBySender ? "late unit" : "unit", DeliverUnit});
        if (stream.AbortedBySender && !stream.AbortSeen && stream.Pos >= stream.Written) {
            events.push_back({"R sees abort", [](World& x) {
                                  x.Streams[x.Receive.Stream].AbortSeen = true;
                                  x.Receive.Stream = -1; // waits for the next stream
                              }});
        }
    }
    if (w.Receiver.Phase() == BatchPhase::Finalising)
        events.push_back({"R finalised", [](World& x) { ApplyReceiver(x, x.Receiver.Finalised()); }});
    if (w.Receiver.Phase() == BatchPhase::Offered)
        events.push_back({"R accepts", [](World& x) { ApplyReceiver(x, x.Receiver.Accept(x.StagedPrefix())); }});
    if (!options.UserActions) return events;
    auto user = [&](bool sender, const char* name, std::function<BatchStep(BatchRules&, const World&)> action) {
        if ((sender ? w.SenderActions : w.ReceiverActions) >= options.ActionsPerSide) return;
        BatchRules probe = sender ? w.Sender : w.Receiver;
        if (action(probe, w).Ignored) return; // a click that does nothing changes nothing
        events.push_back({std::string(sender ? "S " : "R ") + name, [sender, action](World& x) {
                              if (sender) {
                                  ++x.SenderActions;
                                  ApplySender(x, action(x.Sender, x));
                              } else {
                                  ++x.ReceiverActions;
                                  ApplyReceiver(x, action(x.Receiver, x));
                              }
                          }});
    };
    for (const bool sender : {true, false}) {
        user(sender, "pause", [](BatchRules& r, const World&) { return r.Pause(); });
        user(sender, "resume", [](BatchRules& r, const World& x) { return r.Resume(x.StagedPrefix()); });
        user(sender, "cancel", [](BatchRules& r, const World&) { return r.Cancel(); });
    }
    user(true, "withdraw", [](BatchRules& r, const World&) { return r.Withdraw(); });
    // The next offer goes out once everything the receiver said about the ended batch has reached the sender:
    // READY and CANCELLED carry no batch, so one of the ended batch that arrives after the next offer is taken
    // for the new batch's (the sender starts sending before the receiver decides, or ends the new batch).
    // Streams and bytes of the ended batch may still be on their way.
    if (w.SenderOffer < options.Offers && w.Sender.Phase() == BatchPhase::Ended && w.Receiver.Phase() == BatchPhase::Ended &&
        w.ToSender.empty() && w.SenderActions < options.ActionsPerSide) {
        events.push_back({"S offers the next batch", [](World& x) {
                              ++x.SenderActions;
                              ++x.SenderOffer;
                              x.Sender = BatchRules{BatchRole::Sender};
                              x.ToReceiver.push_back(Transfer::ControlMessage::BatchOffer("{}"));
                          }});
    }
    return events;
}

bool AtRest(const World& w) {
    // Nothing in flight but the user's next click (or the receiver's decision on the offer).
    for (const auto& e : Events(w, Options{0, false}))
        if (e.Label != "R accepts") return false;
    return true;
}

class Explorer {
public:
    std::map<std::string, double> Paths; // interleavings from a state to the end
    std::set<std::string> Resumed;       // paused rests already shown to complete after the resume
    std::vector<std::string> Violations;
    std::size_t States = 0, Rests = 0, PausedRests = 0;

    double Explore(const World& w, std::vector<std::string>& trace, const Options& options) {
        const std::string key = w.Key();
        if (auto found = Paths.find(key); found != Paths.end()) return found->second;
        ++States;
        if (!w.Fault.empty()) Report(w.Fault, trace);
        if (AtRest(w)) CheckRest(w, trace);
        const auto events = Events(w, options);
        double paths = events.empty() ? 1 : 0;
        for (const auto& event : events) {
            World next = w;
            event.Apply(next);
            trace.push_back(event.Label);
            paths += Explore(next, trace, options);
            trace.pop_back();
        }
        Paths[key] = paths;
        return paths;
    }

private:
    void Report(const std::string& what, const std::vector<std::string>& trace) {
        if (Violations.size() >= 10) return;
        std::string text = what + "\n   after:";
        for (const auto& t : trace) text += " [" + t + "]";
        Violations.push_back(text);
    }

    void CheckRest(const World& w, std::vector<std::string>& trace) {
        ++Rests;
        const auto& s = w.Sender;
        const auto& r = w.Receiver;
        const auto describe = [](const BatchRules& x) {
            return std::string(ToString(x.Phase())) + "/" + std::string(ToString(x.Initiator())) +
                   (x.Outcome() ? "/" + std::string(ToString(*x.Outcome())) : "");
        };
        const std::string both = "sender " + describe(s) + ", receiver " + describe(r);
        if (s.Phase() == BatchPhase::Offered && r.Phase() == BatchPhase::Offered) return; // deciding
        if (s.Phase() == BatchPhase::Ended && r.Phase() == BatchPhase::Ended) {
            const bool same = s.Outcome() == r.Outcome();
            // The one crossing that cannot agree: the sender's cancel crossed the receiver's last bytes; the
            // receiver has the whole batch in place, the sender's user asked to cancel it.
            const bool cancelCrossedEnd = s.Outcome() == FileTransferStatus::Cancelled &&
                                          r.Outcome() == FileTransferStatus::Completed;
            // Two cancels that crossed (a withdraw and a cancel): each side reports the one it made.
            const auto cancelled = [](std::optional<FileTransferStatus> o) {
                return o == FileTransferStatus::Cancelled || o == FileTransferStatus::CancelledOffer;
            };
            const bool cancelsCrossed = cancelled(s.Outcome()) && cancelled(r.Outcome());
            if (!same && !cancelCrossedEnd && !cancelsCrossed) Report("ended apart: " + both, trace);
            if (r.Outcome() == FileTransferStatus::Completed) CheckAllBytes(w, trace);
            return;
        }
        if (s.Phase() == BatchPhase::Paused && r.Phase() == BatchPhase::Paused) {
            ++PausedRests;
            const bool senderHolds = s.Initiator() == PauseInitiator::Local && r.Initiator() == PauseInitiator::Remote;
            const bool receiverHolds = r.Initiator() == PauseInitiator::Local && s.Initiator() == PauseInitiator::Remote;
            if (!senderHolds && !receiverHolds) {
                Report("paused apart: " + both, trace);
                return;
            }
            const BatchRules& holder = senderHolds ? s : r;
            if (!holder.CanResume()) {
                Report("the side that paused cannot resume: " + both, trace);
                return;
            }
            CheckResumeCompletes(w, senderHolds, trace);
            return;
        }
        Report("stalled at rest: " + both, trace);
    }

    void CheckAllBytes(const World& w, const std::vector<std::string>& trace) {
        for (int i = 0; i < Total; ++i)
            if (w.Staged[i] != w.ReceiverOffer * Total + i) Report("completed without byte " + std::to_string(i), trace);
    }

    // From a paused rest, the side that paused resumes and nobody clicks again: every order of delivery
    // ends with both sides completed and every byte in place.
    void CheckResumeCompletes(const World& rest, bool senderHolds, std::vector<std::string>& trace) {
        World w = rest;
        if (senderHolds) ApplySender(w, w.Sender.Resume(0));
        else ApplyReceiver(w, w.Receiver.Resume(w.StagedPrefix()));
        trace.push_back(senderHolds ? "S resume (check)" : "R resume (check)");
        Drive(w, trace);
        trace.pop_back();
    }

    void Drive(const World& w, std::vector<std::string>& trace) {
        if (!Resumed.insert(w.Key()).second) return;
        if (!w.Fault.empty()) Report(w.Fault, trace);
        const auto events = Events(w, Options{0, false});
        if (events.empty()) {
            if (w.Sender.Outcome() != FileTransferStatus::Completed || w.Receiver.Outcome() != FileTransferStatus::Completed)
                Report("a resume did not complete the batch", trace);
            else
                CheckAllBytes(w, trace);
            return;
        }
        for (const auto& event : events) {
            World next = w;
            event.Apply(next);
            trace.push_back(event.Label);
            Drive(next, trace);
            trace.pop_back();
        }
    }
};

struct ModelCase {
    const char* Name;
    int Prestaged;  // units staged by an earlier session: the receiver accepts at that offset
    Options Limits;
};

TEST(BatchRulesModelTests, EveryInterleavingOfTwoPauseResumeRoundsSettles) {
    const ModelCase cases[] = {
        {"Fresh", 0, Options{4, true, 1}},
        {"AcceptAtOffset", 1, Options{4, true, 1}},
        // A second batch after the first ended: READYs and streams of the ended batch meet the next one.
        {"SecondBatch", 0, Options{2, true, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Explorer explorer;
        std::vector<std::string> trace;
        World start;
        start.Ledger.Reset(0);
        for (int i = 0; i < c.Prestaged; ++i) start.Staged[i] = start.ReceiverOffer * Total + i;
        const double interleavings = explorer.Explore(start, trace, c.Limits);
        std::cout << "[model] " << c.Name << ": " << static_cast<std::uint64_t>(interleavings) << " interleavings, "
                  << explorer.States << " states, " << explorer.Rests << " points of rest (" << explorer.PausedRests
                  << " paused)" << std::endl;
        for (const auto& v : explorer.Violations) ADD_FAILURE() << v;
        EXPECT_GT(explorer.PausedRests, 0u);
    }
}

// ---- the ledger alone ---------------------------------------------------------------------------------

TEST(ReadyLedgerTests, StreamsAnswerTheReadiesInOrder) {
    ReadyLedger ledger;
    ledger.Reset(3);
    ledger.Sent({1, 0});
    ledger.Sent({1, 100});
    // The first READY's stream was reset before it reached the loop; the next one answers the second READY.
    EXPECT_EQ(ledger.Place(4), (ReadyLedger::Key{1, 100}));
    EXPECT_TRUE(ledger.OpenReadies().empty());
    // A stream nobody asked for is placed nowhere.
    EXPECT_EQ(ledger.Place(5), std::nullopt);
    // Another type byte answers nothing.
    ledger.Sent({2, 0});
    ledger.Skip(6);
    EXPECT_EQ(ledger.Place(7), (ReadyLedger::Key{2, 0}));
}

// A sender that answered a READY by a cancel (its files changed) opened no stream for it: the next stream
// may answer that READY or the next one, and is placed only once the candidates agree.
TEST(ReadyLedgerTests, AStreamThatMayAnswerEitherOfTwoReadiesIsNotPlaced) {
    ReadyLedger ledger;
    ledger.Reset(0);
    ledger.Sent({1, 500});
    ledger.MayGoUnanswered();
    ledger.Sent({2, 0});
    EXPECT_EQ(ledger.Place(0), std::nullopt); // batch 1 at 500, or batch 2 at 0
    EXPECT_FALSE(ledger.Expects({2, 0}));     // the READY of batch 2 may have been answered by it
    ledger.Sent({2, 0});                      // asked again
    EXPECT_EQ(ledger.Place(1), (ReadyLedger::Key{2, 0}));
    // Had stream 0 answered batch 1, one more stream for batch 2 is on its way: it carries the same bytes.
    EXPECT_EQ(ledger.Place(2), (ReadyLedger::Key{2, 0}));
}

} // namespace
} // namespace Merrowgate::Testing
