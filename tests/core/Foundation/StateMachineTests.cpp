/*
 * Drives a StateMachine with peer states and triggers and compares the text its callbacks leave
 * behind with the expected order of steps. Most tests fill a machine from one shared rule table,
 * then add exit, entry or observer callbacks before calling Fire. Together they pin down the
 * contract: exit callbacks run first, then the state is stored, then observers run, then entry
 * callbacks. They also cover triggers fired from inside a callback, callbacks that throw, state
 * kept outside the machine, and firing from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Errors.h"
#include "Foundation/StateMachine.h"
#include "Transfer/PeerTypes.h"

using namespace Merrowgate;
using Merrowgate::Transfer::PeerState;
using Merrowgate::Transfer::PeerTrigger;

namespace {

using Machine = StateMachine<PeerState, PeerTrigger>;

std::string Name(PeerState s) { return std::string(ToString(s)); }
std::string Name(PeerTrigger t) { return std::string(ToString(t)); }

// A part of the peer session's table, enough to exercise every rule kind.
void ConfigurePeerTable(Machine& m) {
    // Completed is the target of Finish but gets no Configure call, which
    // StateWithoutConfigurationThrows depends on. Some tests call Configure again on these states
    // to add callbacks, and need the rules set here to stay in force.
    m.Configure(PeerState::Disconnected)
        .Permit(PeerTrigger::Connect, PeerState::Idle)
        .Ignore(PeerTrigger::Disconnect)
        .Ignore(PeerTrigger::Cancel);
    m.Configure(PeerState::Idle)
        .Permit(PeerTrigger::OfferSent, PeerState::Negotiating)
        .Permit(PeerTrigger::OfferReceived, PeerState::Negotiating)
        .Permit(PeerTrigger::Disconnect, PeerState::Disconnected)
        .Ignore(PeerTrigger::Cancel);
    // Cancel changes the state here, whereas in Idle it is ignored. Connect has no rule at all, so
    // firing it throws; NotIgnoredWhereNotListed relies on that gap.
    m.Configure(PeerState::Negotiating)
        .Permit(PeerTrigger::Accept, PeerState::Transferring)
        .Permit(PeerTrigger::Reject, PeerState::Idle)
        .Permit(PeerTrigger::Cancel, PeerState::Idle)
        .Permit(PeerTrigger::Disconnect, PeerState::Disconnected);
    m.Configure(PeerState::Transferring)
        .Permit(PeerTrigger::Pause, PeerState::Paused)
        .Permit(PeerTrigger::Finish, PeerState::Completed)
        .Permit(PeerTrigger::Cancel, PeerState::Idle)
        .Permit(PeerTrigger::Disconnect, PeerState::Disconnected);
    m.Configure(PeerState::Paused)
        .Permit(PeerTrigger::Resume, PeerState::Transferring)
        .Permit(PeerTrigger::Cancel, PeerState::Idle)
        .Permit(PeerTrigger::Disconnect, PeerState::Disconnected);
}

// Records every step of every transition as text.
struct Recorder {
    std::vector<std::string> steps;
    void Attach(Machine& m) {
        // The callback holds a pointer to this Recorder, so the Recorder must stay at the same
        // address for as long as the machine can still fire.
        m.OnTransitioned([this](const Machine::Transition& t) {
            steps.push_back("observer " + Name(t.Source) + "->" + Name(t.Destination) + " via " + Name(t.Trigger));
        });
    }
};

} // namespace

TEST(StateMachineTests, FiringSequences) {
    struct Case {
        const char* name;
        std::vector<PeerTrigger> triggers;
        PeerState expectedState;
        std::vector<std::string> expectedSteps;
        // An empty value means that no trigger in the sequence may throw.
        std::optional<std::string> expectedError; // thrown by the last trigger
    };
    using enum PeerTrigger;
    // An ignored trigger leaves no step. In IgnoredTriggersDoNothing, Disconnect and Cancel do
    // nothing in Disconnected, Connect moves to Idle, and the second Cancel does nothing there, so
    // four triggers give one observer line.
    const std::vector<Case> cases = {
        {"ConnectThenOffer", {Connect, OfferSent}, PeerState::Negotiating,
         {"observer Disconnected->Idle via Connect", "observer Idle->Negotiating via OfferSent"}, std::nullopt},
        {"IgnoredTriggersDoNothing", {Disconnect, Cancel, Connect, Cancel}, PeerState::Idle,
         {"observer Disconnected->Idle via Connect"}, std::nullopt},
        {"PauseAndResume", {Connect, OfferReceived, Accept, Pause, Resume, Finish}, PeerState::Completed,
         {"observer Disconnected->Idle via Connect", "observer Idle->Negotiating via OfferReceived",
          "observer Negotiating->Transferring via Accept", "observer Transferring->Paused via Pause",
          "observer Paused->Transferring via Resume", "observer Transferring->Completed via Finish"},
         std::nullopt},
        {"UnpermittedThrows", {Connect, Pause}, PeerState::Idle, {"observer Disconnected->Idle via Connect"},
         "No valid leaving transitions are permitted from state 'Idle' for trigger 'Pause'. Consider ignoring the trigger."},
        {"StateWithoutConfigurationThrows", {Connect, OfferSent, Accept, Finish, Cancel}, PeerState::Completed,
         {"observer Disconnected->Idle via Connect", "observer Idle->Negotiating via OfferSent",
          "observer Negotiating->Transferring via Accept", "observer Transferring->Completed via Finish"},
         "No valid leaving transitions are permitted from state 'Completed' for trigger 'Cancel'. Consider ignoring the trigger."},
        {"NotIgnoredWhereNotListed", {Connect, OfferSent, Connect}, PeerState::Negotiating,
         {"observer Disconnected->Idle via Connect", "observer Idle->Negotiating via OfferSent"},
         "No valid leaving transitions are permitted from state 'Negotiating' for trigger 'Connect'. Consider ignoring the trigger."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own machine and recorder, so neither state nor steps carry over from
        // the case before.
        Machine m(PeerState::Disconnected);
        ConfigurePeerTable(m);
        Recorder r;
        r.Attach(m);
        std::optional<std::string> error;
        for (std::size_t i = 0; i < c.triggers.size(); ++i) {
            try {
                m.Fire(c.triggers[i]);
            } catch (const InvalidOperationException& e) {
                // The try block sits inside the loop, so a trigger that throws too early is
                // reported by its index and the remaining triggers still run. Other exception
                // types are not caught here and fail the test.
                EXPECT_EQ(i, c.triggers.size() - 1) << "only the last trigger may fail";
                error = e.what();
            }
        }
        // In the throwing cases this also shows that a refused trigger changes nothing: after
        // Connect and Pause the state is still Idle, and only the Connect step was recorded.
        EXPECT_EQ(m.State(), c.expectedState);
        EXPECT_EQ(r.steps, c.expectedSteps);
        EXPECT_EQ(error, c.expectedError);
    }
}

TEST(StateMachineTests, CanFireIsTrueForPermittedAndIgnoredTriggers) {
    struct Case {
        PeerTrigger trigger;
        bool expected;
    };
    Machine m(PeerState::Disconnected);
    ConfigurePeerTable(m);
    // In Disconnected, Connect is permitted while Disconnect and Cancel are ignored, yet all three
    // give true. CanFire therefore tells whether a rule exists for the trigger, not whether the
    // state would change.
    for (auto [trigger, expected] : {Case{PeerTrigger::Connect, true}, Case{PeerTrigger::Disconnect, true},
                                     Case{PeerTrigger::Cancel, true}, Case{PeerTrigger::Pause, false},
                                     Case{PeerTrigger::OfferSent, false}}) {
        SCOPED_TRACE(Name(trigger));
        EXPECT_EQ(m.CanFire(trigger), expected);
    }
    // Completed has no configuration on this machine, and asking about it must give false rather
    // than throw.
    Machine empty(PeerState::Completed);
    EXPECT_FALSE(empty.CanFire(PeerTrigger::Cancel));
}

TEST(StateMachineTests, TransitionRunsExitStoreObserversEntryInOrder) {
    std::vector<std::string> steps;
    PeerState stored = PeerState::Idle;
    // This machine reads and writes its state through the two callbacks, so the setter can log the
    // exact moment of the store between the exit and observer steps.
    Machine m([&] { return stored; },
              [&](PeerState s) {
                  steps.push_back("store " + Name(s));
                  stored = s;
              });
    // The entry callback on the source state is a trap: its text is missing from the expected
    // steps, so running entry callbacks for the state being left would fail the comparison.
    m.Configure(PeerState::Idle)
        .Permit(PeerTrigger::OfferSent, PeerState::Negotiating)
        .OnExit([&] { steps.push_back("exit Idle"); })
        .OnEntry([&] { steps.push_back("entry Idle (wrong)"); });
    m.Configure(PeerState::Negotiating)
        .OnEntry([&](const Machine::Transition& t) {
            // Asking the machine for its state inside the callback proves that the store came
            // before entry: the text reads Negotiating, not Idle.
            steps.push_back("entry " + Name(t.Destination) + " from " + Name(t.Source) + ", state " + Name(m.State()));
        })
        .OnEntry([&] { steps.push_back("second entry"); });
    m.OnTransitioned([&](const Machine::Transition&) { steps.push_back("observer 1"); });
    // Observers run in the order they were added, and the second one must already see the new
    // state.
    m.OnTransitioned([&](const Machine::Transition& t) {
        steps.push_back("observer 2 sees " + Name(m.State()) + " via " + Name(t.Trigger));
    });

    m.Fire(PeerTrigger::OfferSent);

    const std::vector<std::string> expected = {"exit Idle", "store Negotiating", "observer 1",
                                               "observer 2 sees Negotiating via OfferSent",
                                               "entry Negotiating from Idle, state Negotiating", "second entry"};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(stored, PeerState::Negotiating);
}

TEST(StateMachineTests, ExternalStorageIsReadOnEveryUse) {
    PeerState stored = PeerState::Disconnected;
    int stores = 0;
    // The comma expression stores the state and counts the call, so the test can tell a store of
    // the same value from no store at all.
    Machine m([&] { return stored; }, [&](PeerState s) { stored = s, ++stores; });
    ConfigurePeerTable(m);

    stored = PeerState::Paused; // changed behind the machine's back
    EXPECT_EQ(m.State(), PeerState::Paused);
    EXPECT_TRUE(m.CanFire(PeerTrigger::Resume));
    EXPECT_FALSE(m.CanFire(PeerTrigger::Connect));
    // Resume is permitted only from Paused, so this succeeds only if Fire reads the outside value
    // afresh. It is also the one store counted at the end.
    m.Fire(PeerTrigger::Resume);
    EXPECT_EQ(stored, PeerState::Transferring);

    // An ignored trigger never calls the setter.
    stored = PeerState::Disconnected;
    m.Fire(PeerTrigger::Disconnect);
    EXPECT_EQ(stores, 1);
}

// A trigger fired from inside a callback must not start a nested transition. It waits until the
// current one has run its observers and entry callbacks, then runs in the order it was fired.
TEST(StateMachineTests, TriggersFiredDuringATransitionRunAfterItInOrder) {
    Machine m(PeerState::Disconnected);
    ConfigurePeerTable(m);
    std::vector<std::string> steps;
    bool firedFromObserver = false;
    m.OnTransitioned([&](const Machine::Transition& t) {
        steps.push_back("observer " + Name(t.Destination));
        // Without this test the later transitions would queue OfferReceived and Accept again, and
        // in Transferring neither of them has a rule.
        if (t.Trigger == PeerTrigger::Connect) {
            m.Fire(PeerTrigger::OfferReceived);
            m.Fire(PeerTrigger::Accept);
            firedFromObserver = true; // both calls returned before their transitions ran
            EXPECT_EQ(m.State(), PeerState::Idle);
        }
    });
    // This adds a callback to a state the table has already configured; the permit for
    // OfferReceived set there is still needed for the next step.
    m.Configure(PeerState::Idle).OnEntry([&] {
        steps.push_back("entry Idle");
        m.Fire(PeerTrigger::Cancel); // would be ignored in Idle now; it runs after Accept, in Transferring
    });
    m.Configure(PeerState::Negotiating).OnEntry([&] { steps.push_back("entry Negotiating"); });

    m.Fire(PeerTrigger::Connect);

    EXPECT_TRUE(firedFromObserver);
    // Connect gives the first two steps, OfferReceived the next two, Accept gives only an observer
    // step because Transferring has no entry callback, and the queued Cancel returns to Idle for
    // the last two.
    const std::vector<std::string> expected = {"observer Idle", "entry Idle", "observer Negotiating",
                                               "entry Negotiating", "observer Transferring",
                                               "observer Idle", "entry Idle"};
    EXPECT_EQ(steps, expected);
    // Queue: OfferReceived, Accept, Cancel (from the first entry), Cancel (from the second entry, ignored).
    EXPECT_EQ(m.State(), PeerState::Idle);
}

TEST(StateMachineTests, FailingCallbackReachesFireAndLeavesTheMachineUsable) {
    Machine m(PeerState::Disconnected);
    ConfigurePeerTable(m);
    bool fail = true;
    m.Configure(PeerState::Idle).OnEntry([&] {
        m.Fire(PeerTrigger::OfferSent); // queued, then dropped by the failure
        if (fail) throw std::runtime_error("entry failed");
    });
    // The exception leaves through the outer Fire call with its own type. The store came before
    // the entry callback, so the machine is already in Idle when it throws.
    EXPECT_THROW(m.Fire(PeerTrigger::Connect), std::runtime_error);
    EXPECT_EQ(m.State(), PeerState::Idle); // what was stored stays stored

    // Not stuck in queued mode: the next trigger runs at once.
    fail = false;
    // This also proves that OfferSent was dropped. Had it stayed queued, one of the two offers
    // would have reached Negotiating, which has no rule for either, and Fire would have thrown.
    m.Fire(PeerTrigger::OfferReceived);
    EXPECT_EQ(m.State(), PeerState::Negotiating);
}

TEST(StateMachineTests, ConfigurationErrors) {
    Machine m(PeerState::Idle);
    // A permit that leads back to the same state is refused. It must leave no rule behind, because
    // the next line sets one for the same trigger without an error.
    EXPECT_THROW(m.Configure(PeerState::Idle).Permit(PeerTrigger::Cancel, PeerState::Idle), ArgumentException);
    m.Configure(PeerState::Idle).Ignore(PeerTrigger::Cancel);
    // A trigger can have one rule per state, so a permit after an ignore is refused even though
    // the target differs.
    EXPECT_THROW(m.Configure(PeerState::Idle).Permit(PeerTrigger::Cancel, PeerState::Disconnected), ArgumentException);
    // The getter must not be null; the check happens in the constructor rather than at the first
    // use.
    EXPECT_THROW(Machine(nullptr, [](PeerState) {}), ArgumentException);
}

TEST(StateMachineTests, FiringFromSeveralThreadsRunsOneTransitionAtATime) {
    // A cycle Idle -> Negotiating -> Transferring -> Idle driven by one trigger per state.
    Machine m(PeerState::Idle);
    // Each state permits one trigger and ignores the other two, so no thread can hit a missing
    // rule whatever the timing. An exception leaving a thread function would end the whole test
    // program.
    m.Configure(PeerState::Idle).Permit(PeerTrigger::OfferSent, PeerState::Negotiating).Ignore(PeerTrigger::Accept).Ignore(PeerTrigger::Finish);
    m.Configure(PeerState::Negotiating).Permit(PeerTrigger::Accept, PeerState::Transferring).Ignore(PeerTrigger::OfferSent).Ignore(PeerTrigger::Finish);
    m.Configure(PeerState::Transferring).Permit(PeerTrigger::Finish, PeerState::Idle).Ignore(PeerTrigger::OfferSent).Ignore(PeerTrigger::Accept);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> transitions{0};
    auto enter = [&] {
        // The counter was 0 before unless another transition had passed its exit step and not yet
        // reached its entry step, which is the overlap being looked for.
        if (inside.fetch_add(1) != 0) overlaps++;
    };
    auto leave = [&] { inside.fetch_sub(1); };
    for (auto s : {PeerState::Idle, PeerState::Negotiating, PeerState::Transferring}) {
        // The names describe the transition, not the state: leaving the old state opens the
        // guarded stretch and entering the new one closes it, so the store and the observers lie
        // inside it.
        m.Configure(s).OnExit(enter).OnEntry(leave);
    }
    m.OnTransitioned([&](const Machine::Transition& t) {
        transitions++;
        // The state the observer sees is the destination: nobody else changed it meanwhile.
        if (m.State() != t.Destination) overlaps++;
    });

    std::vector<std::thread> threads;
    for (auto trigger : {PeerTrigger::OfferSent, PeerTrigger::Accept, PeerTrigger::Finish}) {
        threads.emplace_back([&m, trigger] {
            for (int i = 0; i < 2000; ++i) m.Fire(trigger);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    // The number of transitions depends on scheduling, but it cannot be 0: Idle ignores Accept and
    // Finish, so the machine stays there until the first OfferSent moves it.
    EXPECT_GT(transitions.load(), 0);
}
