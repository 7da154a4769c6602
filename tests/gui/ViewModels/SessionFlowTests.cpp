// Hosting and joining against scripted fakes: each scenario ends with the pinned text, the room code, the
// state, IsConnecting and the relay flag.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Foundation/Log.h"
#include "ViewModels/ConnectionAttempt.h"
#include "ViewModels/MainWindowViewModel.h"
#include "support/SessionFakes.h"
#include "support/TestLogSink.h"
#include "support/ViewModelHarness.h"

using namespace Merrowgate;
using namespace Merrowgate::Gui;
using namespace Merrowgate::Gui::Testing;
using namespace std::chrono_literals;
using S = AppState;

namespace {

// Thumbprints of 40 hex digits. Rows that change the certificate between two builders switch from
// the first to the second.
const std::string OtherSide = "AABBCCDDEEFF00112233445566778899AABBCCDD";
const std::string ThirdParty = "0000000000000000000000000000000000000000";

// Compared as beginnings of the shown text, so some stop in mid-sentence. Strict and NoRelay part
// at "or NAT" and "or symmetric", early enough that neither can match the other's message.
const char* Strict = "Failed to connect to peer due to strict firewalls or NAT routing. Try the following solutions:";
const char* NoRelay = "Failed to connect to peer due to strict firewalls or symmetric NAT routing, and a relay server";
const char* RelayTimeout = "Connection to relay server timed out.";
const char* RelayCert = "Connection failed through relay server. Certificate validation failed.";
const char* RelayFailed = "Connection failed through relay server. Could not establish relay connection.";
const char* BadCert = "Your peer has provided an invalid certificate.";

// A record the relay step accepts. Rows copy it and spoil one field to reach a failure; its
// session id "sess" turns up again in the call recorded by the relay peer.
Connection::RelayInfo GoodRelay() {
    Connection::RelayInfo info;
    info.relay_host = "127.0.0.1";
    info.port = 3478;
    info.token = "tok";
    info.relay_url_base = "http://127.0.0.1:1";
    info.session_id = "sess";
    info.role = "a";
    return info;
}

// Holds the view model and the fakes it talks to. A test sets the scripts, the configure hooks and
// the timings first, then calls Create(), and afterwards starts an attempt with Host() or Join().
class SessionFlowTests : public testing::Test {
protected:
    void SetUp() override {
        log = std::make_shared<Merrowgate::Testing::TestLogSink>();
        Log::AddSink(log);
    }
    void TearDown() override {
        // Settles first because running commands belong to the view model. The sink is removed
        // last, so that lines written during the shutdown still reach it.
        Settle();
        vm.reset();
        Log::RemoveSink(log);
    }

    // The fixture owns the result; the reference holds until TearDown. A second call in one test
    // would destroy the first view model.
    MainWindowViewModel& Create() {
        auto deps = h.Dependencies();
        deps.Peers = peers;
        deps.Coordination = coordination;
        deps.OfferAnswer = builders;
        vm = std::make_unique<MainWindowViewModel>(deps);
        h.Drain();
        vm->SetNotificationManager(h.toasts.get());
        return *vm;
    }

    // Waits until every attempt has run its closing step (its coordination client disposed).
    void Settle() {
        // A test that never called Create() has nothing to wait for.
        if (!vm) return;
        // The result is dropped, so a time-out here does not fail the test by itself; the checks
        // that follow have to notice.
        PumpUntil([&] {
            // The commands' runs end last (the command object belongs to the view model).
            for (auto* command : {vm->CreateRoomCommand(), vm->JoinRoomCommand(), vm->BackToLobbyCommand(),
                                  vm->CancelWaitingForPeerCommand(), vm->CopyInviteCommand(), vm->CopyRoomCodeCommand()})
                if (command->IsRunning()) return false;
            if (vm->IsConnecting()) return false;
            // With no client created the loop passes at once, which is the case when a code is
            // refused locally.
            for (auto& c : coordination->created)
                if (c->Count("Dispose") == 0) return false;
            return true;
        });
        h.Drain();
    }

    // Starts the command and returns; the caller has to pump until the outcome is there.
    void Join(const QString& code) {
        vm->SetRoomCode(code);
        vm->JoinRoomCommand()->Execute();
    }
    void Host() { vm->CreateRoomCommand()->Execute(); }

    // Both texts must match exactly. The list keeps growing during a test, so a loop over several
    // inputs has to clear it between them.
    bool HasToast(const std::string& title, const std::string& text) {
        for (const auto& t : h.toasts->toasts)
            if (t.Title == title && t.Message == text) return true;
        return false;
    }
    // A hidden alert gives an empty string whatever text it still holds, so comparing with ""
    // means that nothing is shown.
    std::string Pinned() { return vm->IsGlobalAlertVisible() ? vm->GlobalAlertText().toStdString() : std::string(); }

    ViewModelHarness h;
    std::shared_ptr<ScriptedPeerFactory> peers = std::make_shared<ScriptedPeerFactory>(
        "11112222333344445555666677778888AAAABBBB");
    std::shared_ptr<ScriptedCoordinationFactory> coordination = std::make_shared<ScriptedCoordinationFactory>();
    std::shared_ptr<ScriptedBuilderFactory> builders = std::make_shared<ScriptedBuilderFactory>();
    std::unique_ptr<MainWindowViewModel> vm;
    std::shared_ptr<Merrowgate::Testing::TestLogSink> log;
};

// A definite outcome, success or failure, given after the delay.
PeerScript Connects(bool value, std::chrono::milliseconds delay = 0ms) {
    PeerScript s;
    s.Connects = value;
    s.Delay = delay;
    return s;
}
// Leaves Connects unset, so the attempt has no outcome and runs into its time limit. This differs
// from Connects(false): in the relay step the latter ends in RelayFailed, while this ends in
// RelayTimeout.
PeerScript Never() { return PeerScript{}; }

// ---- Joining ----

struct JoinRow {
    // Becomes part of the gtest name, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* Name;
    // Runs once for the peer scripts and again for each coordination client, so it may only assign
    // values and must not count its calls.
    std::function<void(SessionFlowTests&, ScriptedPeerFactory&, ScriptedCoordination&)> Script;
    // May be empty. The number is the builder's place in order of creation: 0 for the first offer,
    // 1 for the swapped one.
    std::function<void(ScriptedBuilder&, int)> Builders;
    std::string PinnedStart; // "" = nothing pinned
    S FinalState;
    bool Relay;
};

// The joiner's coordination: the answer follows the offer; swap_roles gets the swapped offer; relay on request.
void AnswerOffer(ScriptedCoordination& c) {
    // swap_roles gets no reply here, so a joiner that loses the direct race waits for the swapped
    // offer until its time is up.
    c.onSend = [](ScriptedCoordination& c, const std::string& type, const std::string&) {
        if (type == "offer") c.answer.TryComplete("answer");
    };
}

// The scripts are used in the order of the steps: the first for the direct race, the second for
// the listener after the swap, the third for the relay. {Never(), Never(), Connects(true)}
// therefore means that both direct ways run out and the relay works.
std::vector<JoinRow> JoinRows() {
    auto swapOffered = [](ScriptedCoordination& c) {
        c.onSend = [](ScriptedCoordination& c, const std::string& type, const std::string&) {
            if (type == "offer") c.answer.TryComplete("answer");
            if (type == "swap_roles") c.offer.TryComplete("swapped offer");
        };
    };
    auto swapIgnoredRelayPushed = [](Connection::RelayInfo info) {
        // The record is captured by value because the handlers run long after JoinRows() has
        // returned.
        return [info](ScriptedCoordination& c) {
            // The swap request brings relay data instead of a swapped offer. The joiner must still
            // take it up when its wait for the offer ends.
            c.onSend = [info](ScriptedCoordination& c, const std::string& type, const std::string&) {
                if (type == "offer") c.answer.TryComplete("answer");
                if (type == "swap_roles") c.relayInfo.TryComplete(info);
            };
        };
    };
    // The two spoiled records lead to different texts: a relay marked unavailable gives NoRelay,
    // one without a token gives Strict.
    auto unavailable = GoodRelay();
    unavailable.relay_available = false;
    auto incomplete = GoodRelay();
    incomplete.token.reset();
    return {
        {"DirectRace", [](auto&, auto& p, auto& c) { p.scripts = {Connects(true)}; AnswerOffer(c); }, {}, "", S::InRoom_Idle, false},
        {"SwapAccepted", [=](auto&, auto& p, auto& c) { p.scripts = {Never(), Connects(true)}; swapOffered(c); }, {}, "",
         S::InRoom_Idle, false},
        // A race that fails before its budget raises the client's disconnect: the swap still follows.
        {"DirectFailsEarlyThenSwap",
         [=](auto&, auto& p, auto& c) {
             // Fails at once with a disconnect text of its own. That text must not be pinned, as
             // the swap that follows succeeds.
             auto failing = Connects(false);
             failing.DisconnectText = "Failed to connect to peer due to strict firewalls or NAT routing.";
             p.scripts = {failing, Connects(true)};
             swapOffered(c);
         },
         {}, "", S::InRoom_Idle, false},
        {"SwapOfferTimesOutRelayPushed",
         [=](auto&, auto& p, auto& c) {
             // The second script is used up although no swapped offer arrives, because the
             // listener for the swap is created anyway.
             p.scripts = {Never(), Never(), Connects(true)};
             swapIgnoredRelayPushed(GoodRelay())(c);
         },
         {}, "", S::InRoom_Idle, true},
        {"RelayRequested",
         [](auto&, auto& p, auto& c) {
             p.scripts = {Never(), Never(), Connects(true)};
             AnswerOffer(c);
             // Here the relay data comes only when asked for, unlike in the row above, where it is
             // pushed.
             c.onRelayRequest = [](ScriptedCoordination& c) { c.relayInfo.TryComplete(GoodRelay()); };
         },
         {}, "", S::InRoom_Idle, true},
        {"RelayRequestTimesOut", [](auto&, auto& p, auto& c) { p.scripts = {Never(), Never()}; AnswerOffer(c); }, {}, Strict,
         S::Lobby, false},
        {"RelayUnavailable", [=](auto&, auto& p, auto& c) { p.scripts = {Never(), Never()}; swapIgnoredRelayPushed(unavailable)(c); },
         {}, NoRelay, S::Lobby, false},
        {"RelayIncomplete", [=](auto&, auto& p, auto& c) { p.scripts = {Never(), Never()}; swapIgnoredRelayPushed(incomplete)(c); },
         {}, Strict, S::Lobby, false},
        {"RelayRefusesPin",
         [=](auto&, auto& p, auto& c) {
             // A reason that speaks of a bad certificate selects the certificate text.
             auto refused = Connects(false);
             refused.RelayFailureReason = "auth_exception: bad certificate";
             p.scripts = {Never(), Never(), refused};
             swapIgnoredRelayPushed(GoodRelay())(c);
         },
         {}, RelayCert, S::Lobby, false},
        {"RelayFails",
         [=](auto&, auto& p, auto& c) {
             auto failed = Connects(false);
             // Even the reason "timeout" gives the general failure text. RelayTimeout is for a
             // peer that reports nothing before the limit, as in the next row.
             failed.RelayFailureReason = "timeout";
             p.scripts = {Never(), Never(), failed};
             swapIgnoredRelayPushed(GoodRelay())(c);
         },
         {}, RelayFailed, S::Lobby, false},
        {"RelayConnectTimesOut",
         [=](auto&, auto& p, auto& c) {
             p.scripts = {Never(), Never(), Never()};
             swapIgnoredRelayPushed(GoodRelay())(c);
         },
         {}, RelayTimeout, S::Lobby, false},
        {"SwapRequestCannotBeSent",
         [](auto&, auto& p, auto& c) {
             // One script is enough: when swap_roles cannot be sent, the attempt ends before
             // another peer is made.
             p.scripts = {Never()};
             AnswerOffer(c);
             c.failSends = {"swap_roles"};
         },
         {}, Strict, S::Lobby, false},
        {"SwappedAnswerCannotBeSentRelayPushed",
         [=](auto&, auto& p, auto& c) {
             p.scripts = {Never(), Never(), Connects(true)};
             // The first send, an offer, still goes through. It is the reply to the swapped offer
             // that fails, and the attempt moves on to the relay.
             c.failSends = {"answer"};
             c.onSend = [](ScriptedCoordination& c, const std::string& type, const std::string&) {
                 if (type == "offer") c.answer.TryComplete("answer");
                 if (type == "swap_roles") {
                     // Offer and relay data arrive together, so the relay step finds its data
                     // waiting once the swap has failed.
                     c.offer.TryComplete("swapped offer");
                     c.relayInfo.TryComplete(GoodRelay());
                 }
             };
         },
         {}, "", S::InRoom_Idle, true},
        {"SwappedAcceptFailsRelayPushed",
         [=](auto&, auto& p, auto& c) {
             // The swapped listener fails outright instead of timing out, and the relay is still
             // tried.
             p.scripts = {Never(), Connects(false), Connects(true)};
             c.onSend = [](ScriptedCoordination& c, const std::string& type, const std::string&) {
                 if (type == "offer") c.answer.TryComplete("answer");
                 if (type == "swap_roles") {
                     c.offer.TryComplete("swapped offer");
                     c.relayInfo.TryComplete(GoodRelay());
                 }
             };
         },
         {}, "", S::InRoom_Idle, true},
        // The swapped offer carries another certificate than the first answer: a third party, no relay.
        {"SwappedOfferWithOtherCertificate",
         [=](auto&, auto& p, auto& c) { p.scripts = {Never(), Connects(true)}; swapOffered(c); },
         [](ScriptedBuilder& b, int index) {
             // Runs after the test's own hook has set OtherSide, so builder 0 keeps that
             // thumbprint and builder 1 alone reports another.
             if (index == 1) b.peerThumbprint = ThirdParty;
         },
         BadCert, S::Lobby, false},
        {"AnswerUnreadable", [](auto&, auto&, auto& c) { AnswerOffer(c); },
         [](ScriptedBuilder& b, int) { b.processError = "Invalid answer JSON"; }, "Could not connect to peer: Invalid answer JSON",
         S::Lobby, false},
        {"NoCandidates", [](auto&, auto&, auto& c) { AnswerOffer(c); }, [](ScriptedBuilder& b, int) { b.candidates.clear(); },
         "Could not connect to peer: No valid endpoints discovered.", S::Lobby, false},
        {"OfferCannotBeSent", [](auto&, auto&, auto& c) { c.failSends = {"offer"}; }, {}, "Your peer has gone away.", S::Lobby, false},
        {"OfferCannotBeBuilt", [](auto&, auto&, auto&) {}, [](ScriptedBuilder& b, int) { b.offerError = "no STUN answer"; },
         "Could not connect to peer: no STUN answer", S::Lobby, false},
        {"CoordinationUnreachable", [](auto&, auto&, auto& c) { c.connectResult = {false, "Connection refused"}; }, {},
         "Could not connect to coordination server: Connection refused", S::Lobby, false},
    };
}

// Runs one join per row and checks text, state, room code and relay flag at the end.
class JoinScenarios : public SessionFlowTests, public testing::WithParamInterface<JoinRow> {};

TEST_P(JoinScenarios, EndsAsScripted) {
    const auto& row = GetParam();
    // Peers are created before the coordination client: the peer scripts are set here, the rest per client.
    ScriptedCoordination scratchCoordination;
    // The scratch client absorbs the coordination half of the script, so this call sets the peer
    // scripts and nothing else.
    row.Script(*this, *peers, scratchCoordination);
    coordination->configure = [&](ScriptedCoordination& c) {
        // The other way round: the scratch factory takes the peer half, so the real list is not
        // assigned a second time in the middle of an attempt.
        ScriptedPeerFactory scratchPeers("");
        row.Script(*this, scratchPeers, c);
    };
    builders->configure = [&](ScriptedBuilder& b, int index) {
        // The default comes first so that a row can override it.
        b.peerThumbprint = OtherSide;
        if (row.Builders) row.Builders(b, index);
    };
    auto& m = Create();
    // Typed with blanks and in lower case; the client must be asked for AB12CD.
    Join(QStringLiteral(" ab12cd "));
    ASSERT_TRUE(PumpUntil([&] { return !m.JoinRoomCommand()->IsRunning(); }));
    Settle();

    EXPECT_EQ(m.State(), row.FinalState);
    EXPECT_FALSE(m.IsConnecting());
    EXPECT_EQ(m.IsRelayModeActive(), row.Relay);
    // An empty expectation means success, where the code stays on show. A failure pins a text and
    // clears the code.
    if (row.PinnedStart.empty()) {
        EXPECT_EQ(Pinned(), "");
        EXPECT_EQ(m.RoomCode(), QStringLiteral("AB12CD"));
    } else {
        // rfind with start 0 can match at the very beginning only, so a result of 0 means "starts
        // with".
        EXPECT_EQ(Pinned().rfind(row.PinnedStart, 0), 0u) << Pinned();
        EXPECT_EQ(m.GlobalAlertTitle(), QStringLiteral("Connection Error"));
        EXPECT_EQ(m.RoomCode(), QStringLiteral(""));
    }
    ASSERT_FALSE(coordination->created.empty());
    // The first recorded call shows the role and the cleaned-up code together.
    EXPECT_EQ(coordination->created[0]->Calls().front(), "Connect:client:AB12CD");
}

// The row name ends the test name, as in Table/JoinScenarios.EndsAsScripted/DirectRace, so a
// single row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Table, JoinScenarios, testing::ValuesIn(JoinRows()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The table row for this case checks the text alone. Here the counts show that the attempt
// stopped: no relay request and no second peer.
TEST_F(SessionFlowTests, SwapRequestFailureNeverTriesTheRelay) {
    peers->scripts = {Never()};
    coordination->configure = [](ScriptedCoordination& c) {
        AnswerOffer(c);
        c.failSends = {"swap_roles"};
    };
    auto& m = Create();
    Join(QStringLiteral("AB12CD"));
    Settle();
    EXPECT_EQ(coordination->created[0]->Count("RequestRelay"), 0);
    EXPECT_EQ(peers->created.size(), 1u);
    EXPECT_EQ(m.State(), S::Lobby);
}

TEST_F(SessionFlowTests, RelayPeerIsPinnedToTheFirstAnswersCertificateOnAnyFreePort) {
    peers->scripts = {Never(), Never(), Connects(true)};
    coordination->configure = [](ScriptedCoordination& c) {
        c.onSend = [](ScriptedCoordination& c, const std::string& type, const std::string&) {
            if (type == "offer") c.answer.TryComplete("answer");
            if (type == "swap_roles") c.relayInfo.TryComplete(GoodRelay());
        };
    };
    // Port 0 lets the system choose, and the relay peer's recorded call must carry that same 0.
    builders->configure = [](ScriptedBuilder& b, int) { b.peerThumbprint = OtherSide; b.localPort = 0; };
    auto& m = Create();
    Join(QStringLiteral("AB12CD"));
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::InRoom_Idle; }));
    Settle();
    // An ASSERT, because the lines below index up to 2.
    ASSERT_EQ(peers->created.size(), 3u);
    // The joiner began as the connecting side, yet both the listener after the swap and the relay
    // peer take the server role.
    EXPECT_EQ(peers->created[2]->PeerRole(), Connection::Role::Server);
    // Reads as session id, local port and expected thumbprint: "sess" from GoodRelay(), 0 from the
    // builder, OtherSide from the first answer.
    EXPECT_TRUE(peers->created[2]->Called("Relay:sess:0:" + OtherSide));
    // The swapped listener was pinned to the same certificate.
    EXPECT_EQ(peers->created[1]->PeerRole(), Connection::Role::Server);
    // Expected on the two peers that were given up on the way to the relay.
    EXPECT_TRUE(peers->created[0]->certSuppressed);
    EXPECT_TRUE(peers->created[1]->certSuppressed);
}

// ---- Hosting ----

struct HostRow {
    // The same rules as for JoinRow apply; the script simply has no use for the fixture.
    const char* Name;
    std::function<void(ScriptedPeerFactory&, ScriptedCoordination&)> Script;
    std::function<void(ScriptedBuilder&, int)> Builders;
    std::string PinnedStart;
    S FinalState;
    bool Relay;
};

void RoomThenOffer(ScriptedCoordination& c) {
    // Room and offer are both there once the client connects, so the host does not linger in its
    // wait for a joiner.
    c.onConnect = [](ScriptedCoordination& c) {
        c.roomInfo.TryComplete(Connection::RoomInfo{"ROOM42", 600});
        c.offer.TryComplete("offer");
    };
}

std::vector<HostRow> HostRows() {
    // The joiner asks for the swap once the answer is out; its swapped answer follows the swapped offer.
    auto swapAfterAnswer = [](bool answerSwapped, std::optional<Connection::RelayInfo> relay) {
        // Everything is captured by value, as the handlers outlive the call that builds them.
        return [=](ScriptedCoordination& c) {
            // Uses onConnect only, which leaves onSend free for the next lines.
            RoomThenOffer(c);
            c.onSend = [=](ScriptedCoordination& c, const std::string& type, const std::string& data) {
                // Reacts to the host's first answer and does so once; the completed swapRoles
                // keeps a later send from pushing the relay data again.
                if (type == "answer" && data == "answer" && !c.swapRoles.IsCompleted()) {
                    // The newline and the control character make the request one that has to be
                    // escaped before it is logged.
                    c.swapRoles.TryComplete("{\"RequestedBy\":\"joiner\"}\n\x01");
                    if (relay) c.relayInfo.TryComplete(*relay);
                }
                // With answerSwapped false the host's swapped offer stays unanswered, so that wait
                // runs out and the relay data, if given, comes into play.
                if (type == "offer" && answerSwapped) c.answer.TryComplete("swapped answer");
            };
        };
    };
    auto unavailable = GoodRelay();
    unavailable.relay_available = false;
    return {
        {"Direct", [](auto& p, auto& c) { p.scripts = {Connects(true)}; RoomThenOffer(c); }, {}, "", S::InRoom_Idle, false},
        {"ListenerCannotStart",
         [](auto& p, auto& c) {
             PeerScript s;
             // The exception from the start must end up as the pinned text and not leave the
             // command.
             s.StartThrows = true;
             p.scripts = {s};
             RoomThenOffer(c);
         },
         {}, "Failed to accept connection: address in use", S::Lobby, false},
        {"AnswerCannotBeBuilt", [](auto&, auto& c) { RoomThenOffer(c); },
         [](ScriptedBuilder& b, int) { b.answerError = "The fixed port 39805 is in use."; },
         "Failed to accept connection: The fixed port 39805 is in use.", S::Lobby, false},
        {"AnswerCannotBeSent",
         [](auto& p, auto& c) {
             // The listener has no outcome of its own, so the failed send is what ends the
             // attempt.
             p.scripts = {Never()};
             RoomThenOffer(c);
             c.failSends = {"answer"};
         },
         {}, "Your peer has gone away.", S::Lobby, false},
        {"JoinerCertificateRefused", [](auto& p, auto& c) { p.scripts = {Connects(false)}; RoomThenOffer(c); }, {}, BadCert, S::Lobby,
         false},
        {"SwapBeforeAnyOffer",
         [](auto& p, auto& c) {
             // The first script goes to the peer made at the start, although no offer reaches it.
             // The second is the one that connects after the swap.
             p.scripts = {Never(), Connects(true)};
             c.onConnect = [](ScriptedCoordination& c) {
                 c.roomInfo.TryComplete(Connection::RoomInfo{"ROOM42", 600});
                 // No offer is completed here, so the request for the swap is the first thing the
                 // host hears.
                 c.swapRoles.TryComplete("{}");
             };
             c.onSend = [](ScriptedCoordination& c, const std::string& type, const std::string&) {
                 if (type == "offer") c.answer.TryComplete("swapped answer");
             };
         },
         {}, "", S::InRoom_Idle, false},
        {"SwapDuringHandshake", [=](auto& p, auto& c) { p.scripts = {Never(), Connects(true)}; swapAfterAnswer(true, {})(c); }, {}, "",
         S::InRoom_Idle, false},
        {"SwappedAnswerTimesOutRelay",
         [=](auto& p, auto& c) { p.scripts = {Never(), Never(), Connects(true)}; swapAfterAnswer(false, GoodRelay())(c); }, {}, "",
         S::InRoom_Idle, true},
        {"SwappedRaceFailsRelayUnavailable",
         [=](auto& p, auto& c) { p.scripts = {Never(), Never()}; swapAfterAnswer(true, unavailable)(c); }, {}, NoRelay, S::Lobby,
         false},
        {"SwappedAnswerWithOtherCertificate",
         [=](auto& p, auto& c) { p.scripts = {Never(), Connects(true)}; swapAfterAnswer(true, GoodRelay())(c); },
         [](ScriptedBuilder& b, int index) {
             // The relay data is there, but a changed thumbprint ends the attempt with the
             // certificate text instead of moving on to the relay.
             if (index == 1) b.peerThumbprint = ThirdParty;
         },
         BadCert, S::Lobby, false},
        {"SwappedOfferCannotBeBuiltNoReservedPort",
         [=](auto& p, auto& c) { p.scripts = {Never(), Never()}; swapAfterAnswer(false, GoodRelay())(c); },
         [](ScriptedBuilder& b, int index) {
             // Builder 1 makes the swapped offer. With that failing and no reserved port left, the
             // attempt ends in Strict although relay data has been pushed.
             if (index == 1) {
                 b.offerError = "no STUN answer";
                 b.reservedPorts.clear();
             }
         },
         Strict, S::Lobby, false},
    };
}

// The host's counterpart to JoinScenarios, with the countdown and the wake lock checked as well.
class HostScenarios : public SessionFlowTests, public testing::WithParamInterface<HostRow> {};

TEST_P(HostScenarios, EndsAsScripted) {
    const auto& row = GetParam();
    ScriptedCoordination scratchCoordination;
    // The script is split as for the joiner: peers are set here, the coordination half is applied
    // per client below.
    row.Script(*peers, scratchCoordination);
    coordination->configure = [&](ScriptedCoordination& c) {
        ScriptedPeerFactory scratchPeers("");
        row.Script(scratchPeers, c);
    };
    builders->configure = [&](ScriptedBuilder& b, int index) {
        b.peerThumbprint = OtherSide;
        if (row.Builders) row.Builders(b, index);
    };
    auto& m = Create();
    Host();
    ASSERT_TRUE(PumpUntil([&] { return !m.CreateRoomCommand()->IsRunning(); }));
    Settle();

    EXPECT_EQ(m.State(), row.FinalState);
    EXPECT_FALSE(m.IsConnecting());
    EXPECT_EQ(m.IsRelayModeActive(), row.Relay);
    // Empty after success and after failure alike: no countdown may go on once the wait is over.
    EXPECT_EQ(m.RoomExpiryCountdown(), QStringLiteral(""));
    if (row.PinnedStart.empty()) {
        EXPECT_EQ(Pinned(), "");
        EXPECT_EQ(m.RoomCode(), QStringLiteral("ROOM42"));
        // The lock outlasts the attempt when a session follows; in the branch below it must have
        // been released.
        EXPECT_EQ(h.wakeLock->held, true);
    } else {
        EXPECT_EQ(Pinned().rfind(row.PinnedStart, 0), 0u) << Pinned();
        EXPECT_EQ(m.RoomCode(), QStringLiteral(""));
        EXPECT_EQ(h.wakeLock->held, false);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostScenarios, testing::ValuesIn(HostRows()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SessionFlowTests, HostShowsCodeAndCountdownWhileWaitingThenEntersTheRoom) {
    peers->scripts = {Connects(true)};
    coordination->configure = [](ScriptedCoordination& c) {
        // The offer is held back so that the waiting state can be looked at; the test supplies it
        // further down.
        c.onConnect = [](ScriptedCoordination& c) { c.roomInfo.TryComplete(Connection::RoomInfo{"ROOM42", 61}); };
    };
    builders->configure = [](ScriptedBuilder& b, int) { b.peerThumbprint = OtherSide; };
    auto& m = Create();
    QStringList phases;
    // Records each change, so the comparison at the end also catches phases that should not
    // appear.
    QObject::connect(&m, &MainWindowViewModel::ConnectionPhaseChanged, [&] { phases << m.ConnectionPhase(); });
    Host();
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::WaitingForConnection; }));
    EXPECT_TRUE(m.IsConnecting());
    EXPECT_EQ(m.RoomCode(), QStringLiteral("ROOM42"));
    // The room starts with 61 seconds, which would read 1:01. Seeing 1:00 proves that the
    // countdown moves.
    ASSERT_TRUE(PumpUntil([&] { return m.RoomExpiryCountdown() == QStringLiteral("1:00"); }));
    EXPECT_TRUE(h.wakeLock->held);
    // Lets the waiting host go on, as if a joiner had just arrived.
    coordination->created[0]->offer.TryComplete("offer");
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::InRoom_Idle; }));
    EXPECT_EQ(m.RoomExpiryCountdown(), QStringLiteral(""));
    EXPECT_TRUE(m.IsConnecting()); // until the coordination link has been closed
    Settle();
    // The exact list: neither the wait for a joiner nor the entry into the room raises a further
    // phase.
    EXPECT_EQ(phases, (QStringList{"Preparing connection...", "Connecting to coordination server..."}));
    EXPECT_TRUE(peers->created[0]->Called("Listen:40000:" + OtherSide));
    EXPECT_TRUE(HasToast("Session Joined", "Successfully connected to the peer. You can now securely share files."));
    // Exactly one, so the link is closed and not closed twice.
    EXPECT_EQ(coordination->created[0]->Count("Close"), 1);
}

TEST_F(SessionFlowTests, RepeatedSwapRequestIsIgnoredAndLoggedEscaped) {
    peers->scripts = {Never(), Connects(true)};
    coordination->configure = [](ScriptedCoordination& c) {
        c.onConnect = [](ScriptedCoordination& c) {
            c.roomInfo.TryComplete(Connection::RoomInfo{"ROOM42", 600});
            // The newline tests the escaping and the 300 letters test the cut, both in one
            // request.
            c.swapRoles.TryComplete(std::string("{\"a\":1}\n") + std::string(300, 'x'));
        };
        c.onSend = [](ScriptedCoordination& c, const std::string& type, const std::string&) {
            if (type == "offer") c.answer.TryComplete("swapped answer");
        };
    };
    auto& m = Create();
    Host();
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::InRoom_Idle; }));
    Settle();
    auto lines = log->Find(Log::Level::Information, "[UI] Received swap_roles request while waiting for peer.");
    // One line for one request; a second would mean it was handled twice.
    ASSERT_EQ(lines.size(), 1u);
    // The newline has to appear as the four characters \x0A, so the request cannot start a log
    // line of its own.
    EXPECT_NE(lines[0].Message.find("{\"a\":1}\\x0A"), std::string::npos) << lines[0].Message;
    // The log text keeps at most 200 characters of the request. Uncut, the 300 letters would
    // contain this run of 201.
    EXPECT_EQ(lines[0].Message.find(std::string(201, 'x')), std::string::npos);
}

// ---- Leaving, cancelling, stale attempts ----

TEST_F(SessionFlowTests, CancelWhileWaitingReturnsToTheLobbyQuietly) {
    coordination->configure = [](ScriptedCoordination& c) {
        // No offer follows, so the host stays in its wait until the cancel.
        c.onConnect = [](ScriptedCoordination& c) { c.roomInfo.TryComplete(Connection::RoomInfo{"ROOM42", 600}); };
    };
    auto& m = Create();
    Host();
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::WaitingForConnection; }));
    m.CancelWaitingForPeerCommand()->Execute();
    // Both conditions are needed, as the state may change before the attempt has ended.
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::Lobby && !m.IsConnecting(); }));
    Settle();
    EXPECT_TRUE(HasToast("Cancelled", "Waiting cancelled."));
    EXPECT_EQ(Pinned(), "");
    EXPECT_EQ(m.RoomCode(), QStringLiteral(""));
    EXPECT_EQ(m.RoomExpiryCountdown(), QStringLiteral(""));
    EXPECT_FALSE(h.wakeLock->held);
    // A cancel by the user is no event to call attention to, so the window must not flash.
    EXPECT_EQ(h.ui->flashes, 0);
}

// A user's leave during the relay wait ends the attempt silently: no relay failure text.
TEST_F(SessionFlowTests, LeavingDuringTheRelayWaitPinsNothing) {
    // Long enough for the leave to come well before the limit; with a short wait the time-out text
    // could be pinned first.
    h.timings.RelayConnectWait = 10s;
    peers->scripts = {Never(), Never(), Never()};
    coordination->configure = [](ScriptedCoordination& c) {
        c.onSend = [](ScriptedCoordination& c, const std::string& type, const std::string&) {
            if (type == "offer") c.answer.TryComplete("answer");
            if (type == "swap_roles") c.relayInfo.TryComplete(GoodRelay());
        };
    };
    auto& m = Create();
    Join(QStringLiteral("AB12CD"));
    // The size is tested before index 2 is used. A recorded "Relay:" call shows that the attempt
    // has reached the relay wait.
    ASSERT_TRUE(PumpUntil([&] { return peers->created.size() == 3 && peers->created[2]->Called("Relay:"); }));
    m.BackToLobbyCommand()->Execute();
    Settle();
    h.Drain();
    EXPECT_EQ(Pinned(), "");
    EXPECT_EQ(m.State(), S::Lobby);
    EXPECT_TRUE(HasToast("Session Left", "You left the session."));
    // The log must be quiet as well: an abandoned wait is not reported as a failed one.
    EXPECT_FALSE(log->Contains(Log::Level::Warning, "Relay connection (server role)"));
}

// A cancel during the direct race is not a time-out: no swap follows.
TEST_F(SessionFlowTests, CancellingDuringTheDirectRaceDoesNotSwap) {
    // Keeps the race open so that the cancel, and not the budget, ends it.
    h.timings.DirectRaceBudget = 10s;
    peers->scripts = {Never()};
    coordination->configure = [](ScriptedCoordination& c) { AnswerOffer(c); };
    auto& m = Create();
    Join(QStringLiteral("AB12CD"));
    // This phase marks that the race is under way; leaving earlier would test another step.
    ASSERT_TRUE(PumpUntil([&] { return m.ConnectionPhase() == QStringLiteral("Attempting Direct connection..."); }));
    m.BackToLobbyCommand()->Execute();
    Settle();
    EXPECT_EQ(coordination->created[0]->Count("Send:swap_roles"), 0);
    EXPECT_EQ(peers->created.size(), 1u);
    EXPECT_EQ(Pinned(), "");
}

// A race won just after its budget is kept (the host has already promoted it).
TEST_F(SessionFlowTests, RaceWonJustAfterTheBudgetIsKept) {
    // The budget ends at 30 ms and the peer connects at 60 ms, so the success arrives about 30 ms
    // late.
    h.timings.DirectRaceBudget = 30ms;
    peers->scripts = {Connects(true, 60ms)};
    coordination->configure = [](ScriptedCoordination& c) { AnswerOffer(c); };
    auto& m = Create();
    Join(QStringLiteral("AB12CD"));
    ASSERT_TRUE(PumpUntil([&] { return !m.JoinRoomCommand()->IsRunning(); }));
    Settle();
    EXPECT_EQ(m.State(), S::InRoom_Idle);
    EXPECT_EQ(coordination->created[0]->Count("Send:swap_roles"), 0);
    // The late winner carries the session, so it must not have been stopped when the budget ran
    // out.
    EXPECT_FALSE(peers->created[0]->Called("Stop"));
}

// "End Session" then "Join" while the ended host still waits to close its link: the new join keeps its overlay.
TEST_F(SessionFlowTests, AnEndedAttemptDoesNotTouchTheNextOne) {
    // Keeps the host's closing step pending for 300 ms, long enough for the join to start beside
    // it.
    h.timings.CloseLinkAfterEnterRoom = 300ms;
    peers->scripts = {Connects(true)};
    // Counts the clients, because configure runs for both attempts and only the first may receive
    // a room and an offer.
    int created = 0;
    coordination->configure = [&](ScriptedCoordination& c) {
        if (created++ == 0) RoomThenOffer(c); // the host; the joiner then waits for an answer that never comes
    };
    auto& m = Create();
    Host();
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::InRoom_Idle; }));
    m.BackToLobbyCommand()->Execute();
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::Lobby && !m.BackToLobbyCommand()->IsRunning(); }));
    Join(QStringLiteral("ZZ99"));
    // The second client shows that the join is really running before the first one's end is
    // awaited.
    ASSERT_TRUE(PumpUntil([&] { return coordination->created.size() == 2; }));
    // The host's closing step runs meanwhile.
    ASSERT_TRUE(PumpUntil([&] { return coordination->created[0]->Count("Dispose") == 1; }));
    h.Drain();
    // The old attempt has finished its closing step, and that must not have cleared the connecting
    // flag, which now belongs to the join.
    EXPECT_TRUE(m.IsConnecting());
    EXPECT_EQ(m.State(), S::Lobby);
    EXPECT_EQ(Pinned(), "");
    // Without this the join would still be waiting for its answer, and Settle() would wait with
    // it.
    m.BackToLobbyCommand()->Execute(); // ends the join
    Settle();
}

// ---- Coordination closes ----

struct CloseRow {
    const char* Name;
    bool Host;
    // The text as the server sends it, with its own spelling and blanks.
    std::string Reason;
    // Compared in full here, unlike the beginnings used in the tables above.
    std::string Pinned;
    // An unknown room gives a toast and no pinned text, so Pinned is empty in that row.
    bool InvalidToast;
};

// Closes the link from the server's side while either role still waits, and checks how the reason
// is turned into text.
class CoordinationCloses : public SessionFlowTests, public testing::WithParamInterface<CloseRow> {};

TEST_P(CoordinationCloses, WhileWaiting) {
    const auto& row = GetParam();
    coordination->configure = [&](ScriptedCoordination& c) {
        if (row.Host)
            c.onConnect = [](ScriptedCoordination& c) { c.roomInfo.TryComplete(Connection::RoomInfo{"ROOM42", 600}); };
    };
    // Delays the joiner's offer by 200 ms, so the close comes first and the check that no offer
    // was sent has something to prove.
    builders->configure = [](ScriptedBuilder& b, int) { b.offerDelay = 200ms; };
    auto& m = Create();
    if (row.Host) {
        Host();
        ASSERT_TRUE(PumpUntil([&] { return m.State() == S::WaitingForConnection; }));
    } else {
        Join(QStringLiteral("ab12cd"));
        ASSERT_TRUE(PumpUntil([&] { return m.ConnectionPhase() == QStringLiteral("Connecting to peer..."); }));
    }
    // Both branches above have waited for a state in which the first client exists.
    coordination->created[0]->ServerCloses(row.Reason);
    Settle();
    EXPECT_EQ(m.State(), S::Lobby);
    EXPECT_EQ(Pinned(), row.Pinned);
    // An equality on purpose: the toast must be missing in the other rows.
    EXPECT_EQ(HasToast("Invalid Code", "Invite code not found. Please check the code and try again."), row.InvalidToast);
    // After an unknown room the field keeps the code just as typed, in lower case, so that the
    // user can correct it. Other closes clear it.
    EXPECT_EQ(m.RoomCode(), row.InvalidToast ? QStringLiteral("ab12cd") : QStringLiteral(""));
    if (row.InvalidToast) {
        EXPECT_EQ(coordination->created[0]->Count("Send:offer"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoordinationCloses,
    testing::Values(CloseRow{"HostRoomExpired", true, "room expired", "Session expired.", false},
                    CloseRow{"HostOther", true, "", "Your peer has gone away.", false},
                    CloseRow{"JoinerRoomExpired", false, " Room expired. ", "Session expired.", false},
                    CloseRow{"JoinerEmpty", false, "", "Your peer has gone away.", false},
                    CloseRow{"JoinerUnknownRoom", false, "this room does not exist", "", true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SessionFlowTests, CoordinationCloseAfterConnectingChangesNothing) {
    // Holds the link open for 300 ms after the entry, so the close below hits an attempt that has
    // not let go of it yet.
    h.timings.CloseLinkAfterEnterRoom = 300ms;
    peers->scripts = {Connects(true)};
    coordination->configure = [](ScriptedCoordination& c) { RoomThenOffer(c); };
    auto& m = Create();
    Host();
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::InRoom_Idle; }));
    // The same reason pins "Session expired." during the wait; in the room it must change nothing.
    coordination->created[0]->ServerCloses("room expired");
    Settle();
    EXPECT_EQ(m.State(), S::InRoom_Idle);
    EXPECT_EQ(Pinned(), "");
}

// ---- The peer leaves ----

TEST_F(SessionFlowTests, PeerLeavingTheRoomShowsItsTextAndReturnsToTheLobby) {
    peers->scripts = {Connects(true)};
    coordination->configure = [](ScriptedCoordination& c) { RoomThenOffer(c); };
    auto& m = Create();
    Host();
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::InRoom_Idle; }));
    // The coordination link is closed by now, so the drop comes from the peer connection alone.
    Settle();
    peers->created[0]->DropSession("Your peer has left the session.");
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::Lobby && m.IsGlobalAlertVisible(); }));
    // The title differs from a failed attempt, which shows "Connection Error" there and puts no
    // such prefix into the text.
    EXPECT_EQ(m.GlobalAlertTitle(), QStringLiteral("Disconnected"));
    EXPECT_EQ(m.GlobalAlertText(), QStringLiteral("Connection Error: Your peer has left the session."));
    EXPECT_EQ(m.RoomCode(), QStringLiteral(""));
}

// After a swap the peer may leave before the coordination link is closed: the user is told.
TEST_F(SessionFlowTests, PeerLeavingRightAfterASwapIsShown) {
    // Keeps the link open for half a second, during which the peer is dropped.
    h.timings.CloseLinkAfterEnterRoom = 500ms;
    peers->scripts = {Never(), Connects(true)};
    coordination->configure = [](ScriptedCoordination& c) {
        c.onSend = [](ScriptedCoordination& c, const std::string& type, const std::string&) {
            if (type == "offer") c.answer.TryComplete("answer");
            if (type == "swap_roles") c.offer.TryComplete("swapped offer");
        };
    };
    builders->configure = [](ScriptedBuilder& b, int) { b.peerThumbprint = OtherSide; };
    auto& m = Create();
    Join(QStringLiteral("AB12CD"));
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::InRoom_Idle; }));
    // Confirms that the attempt is still closing, which is the moment this test is about.
    EXPECT_TRUE(m.IsConnecting());
    // Index 1 is the listener that won after the swap; peer 0 lost the direct race.
    peers->created[1]->DropSession("Your peer has left the session.");
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::Lobby && m.IsGlobalAlertVisible(); }));
    EXPECT_EQ(m.GlobalAlertText(), QStringLiteral("Connection Error: Your peer has left the session."));
}

TEST_F(SessionFlowTests, LeavingLocallyShowsNoDisconnectBanner) {
    peers->scripts = {Connects(true)};
    coordination->configure = [](ScriptedCoordination& c) { RoomThenOffer(c); };
    auto& m = Create();
    Host();
    ASSERT_TRUE(PumpUntil([&] { return m.State() == S::InRoom_Idle; }));
    Settle();
    m.BackToLobbyCommand()->Execute();
    ASSERT_TRUE(PumpUntil([&] { return !m.BackToLobbyCommand()->IsRunning(); }));
    // A late drop from the peer just left must not bring up an alert in the lobby.
    peers->created[0]->DropSession("Your peer has left the session.");
    h.Drain();
    EXPECT_EQ(m.State(), S::Lobby);
    EXPECT_FALSE(m.IsGlobalAlertVisible());
    // The peer is told about the leave and does not merely see the connection vanish.
    EXPECT_TRUE(peers->created[0]->Called("Leave"));
    EXPECT_TRUE(HasToast("Session Left", "You left the session."));
}

// ---- Codes, classifiers, countdown ----

TEST_F(SessionFlowTests, OnlyLettersAndDigitsReachTheServer) {
    auto& m = Create();
    struct Row { QString Code; std::string Title; std::string Text; };
    // The rows cover blanks, punctuation, a path, 17 letters where 16 is the limit, and a letter
    // outside ASCII. Only the blank code gets the request to enter one.
    for (const auto& row : {Row{"   ", "Invalid Code", "Please enter an invite code."},
                            Row{"AB-12", "Invalid Code", "Invite code not found. Please check the code and try again."},
                            Row{"../x", "Invalid Code", "Invite code not found. Please check the code and try again."},
                            Row{"ABCDEFGHIJKLMNOPQ", "Invalid Code", "Invite code not found. Please check the code and try again."},
                            Row{"ÄB12", "Invalid Code", "Invite code not found. Please check the code and try again."}}) {
        // Four rows expect the same text, so a toast left from the row before would hide a missing
        // one.
        h.toasts->toasts.clear();
        Join(row.Code);
        ASSERT_TRUE(PumpUntil([&] { return !m.JoinRoomCommand()->IsRunning(); }));
        h.Drain();
        EXPECT_TRUE(HasToast(row.Title, row.Text)) << row.Code.toStdString();
        EXPECT_FALSE(m.IsConnecting());
    }
    // No client was made for these codes, so nothing was sent to a server.
    EXPECT_TRUE(coordination->created.empty());
    // The other side of the limit: A to P is 16 letters and passes.
    EXPECT_TRUE(MainWindowViewModel::IsAcceptableRoomCode(QStringLiteral("ABCDEFGHIJKLMNOP")));
}

TEST(SessionClassifiers, InvalidRoomCodeReasons) {
    struct Row { const char* Reason; bool Invalid; };
    // Case and outer blanks do not count, and a final full stop is accepted. "not found" without
    // the room is not enough, and neither is an empty or blank reason.
    for (const auto& row : {Row{"Room not found", true}, Row{"Invalid room", true}, Row{"This room does not exist.", true},
                            Row{"  this room does not exist  ", true}, Row{"not found", false}, Row{"", false},
                            Row{"   ", false}, Row{"room expired", false}, Row{"ROOM DOES NOT EXIST", true}})
        EXPECT_EQ(MainWindowViewModel::IsInvalidRoomCodeReason(QString::fromUtf8(row.Reason)), row.Invalid) << row.Reason;
}

TEST(SessionClassifiers, RoomExpiredReasons) {
    struct Row { const char* Reason; bool Expired; };
    // The whole reason has to match once blanks and a final full stop are gone: "room expired!"
    // and "the room expired" both fail.
    for (const auto& row : {Row{"ROOM EXPIRED", true}, Row{"  room expired.  ", true}, Row{"room expired!", false}, Row{"", false},
                            Row{"the room expired", false}})
        EXPECT_EQ(MainWindowViewModel::IsRoomExpiredReason(QString::fromUtf8(row.Reason)), row.Expired) << row.Reason;
}

TEST(SessionClassifiers, CountdownText) {
    // Minutes are not padded and seconds have two digits: 61 is 1 times 60 plus 1, so 1:01. The
    // last value below one hour, 3599, gives 59:59.
    EXPECT_EQ(MainWindowViewModel::FormatCountdown(600), QStringLiteral("10:00"));
    EXPECT_EQ(MainWindowViewModel::FormatCountdown(61), QStringLiteral("1:01"));
    EXPECT_EQ(MainWindowViewModel::FormatCountdown(3599), QStringLiteral("59:59"));
    EXPECT_EQ(MainWindowViewModel::FormatCountdown(0), QStringLiteral("0:00"));
}

TEST(SessionClassifiers, LogSafeEscapesAndCuts) {
    // The backslash is doubled too, so a real newline and a typed \x0A remain distinct in the log.
    EXPECT_EQ(LogSafe("a\nb\x01\\"), "a\\x0Ab\\x01\\\\");
    // Of 250 characters 200 are kept, and the three dots come on top of that limit.
    EXPECT_EQ(LogSafe(std::string(250, 'x')), std::string(200, 'x') + "...");
    // Thumbprints are hex text, so upper and lower case are equal, while a single different digit
    // is not.
    EXPECT_TRUE(SameThumbprint("aabb", "AABB"));
    EXPECT_FALSE(SameThumbprint("aabb", "AABC"));
}

} // namespace

namespace {
TEST_F(SessionFlowTests, CopyButtonsPutTheCodeAndTheInviteOnTheClipboard) {
    auto& m = Create();
    m.SetRoomCode(QStringLiteral("ROOM42"));
    m.CopyRoomCodeCommand()->Execute();
    // Pumped for because the command need not have finished when Execute() returns.
    ASSERT_TRUE(PumpUntil([&] { return h.ui->clipboard == "ROOM42"; }));
    m.CopyInviteCommand()->Execute();
    // The copied message must be the same text as the preview shown to the user.
    ASSERT_TRUE(PumpUntil([&] { return h.ui->clipboard == m.InvitePreview().toStdString(); }));
    EXPECT_NE(h.ui->clipboard.find(" and enter my code: ROOM42"), std::string::npos);
    h.Drain();
    EXPECT_TRUE(HasToast("Success", "Invite code copied to clipboard."));
    EXPECT_TRUE(HasToast("Success", "Invite message copied to clipboard."));
}
} // namespace
