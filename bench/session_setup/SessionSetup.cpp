// Session set-up on loopback with the development server: the time from "Host Session" until both main view
// models are in the room (the host's room code read and typed by the joiner at once), and the time the core
// alone needs for the same direct connection (coordination, offer/answer, QUIC handshake, no view models).
// Median of 20 runs each. Ends with "session_setup vm_ms=<n> core_ms=<n> ratio=<n>".
//
//   bench_session_setup [runs]
#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Connection/Client.h"
#include "Foundation/Log.h"
#include "Connection/Server.h"
#include "Connection/SignalingUtils.h"
#include "Connection/WebSocketSignaling.h"
#include "Quic/SessionCertificate.h"
#include "ViewModels/MainWindowViewModel.h"
#include "support/DevServerFixture.h"
#include "support/IoThread.h"
#include "support/ViewModelHarness.h"
#include "ViewModelSide.h"

using namespace Merrowgate;
using namespace Merrowgate::Gui;
namespace CoreTesting = Merrowgate::Testing;
namespace GuiTesting = Merrowgate::Gui::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using Side = Bench::ViewModelSide;

// Both sides are built before the clock starts and torn down after it is read, so neither cost
// enters the result. A wait that fails throws, and main does not catch it, so no median is printed
// from partial runs.
double ViewModelRun() {
    Side host;
    Side joiner;
    const auto start = Clock::now();
    host.vm->CreateRoomCommand()->Execute();
    // The host must have its room before the joiner can type anything: RoomCode() is read only
    // once the host waits for a connection.
    if (!GuiTesting::PumpUntil([&] { return host.vm->State() == AppState::WaitingForConnection; }, 20s))
        throw std::runtime_error("no room");
    joiner.vm->SetRoomCode(host.vm->RoomCode());
    joiner.vm->JoinRoomCommand()->Execute();
    if (!GuiTesting::PumpUntil([&] {
            return host.vm->State() == AppState::InRoom_Idle && joiner.vm->State() == AppState::InRoom_Idle;
        }, 30s))
        throw std::runtime_error("the view models did not meet");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    joiner.vm->BackToLobbyCommand()->Execute();
    host.vm->BackToLobbyCommand()->Execute();
    // The result is ignored because the time is already taken. The wait lets both commands finish
    // before the two sides are destroyed at the end of the scope.
    GuiTesting::PumpUntil([&] { return !joiner.vm->BackToLobbyCommand()->IsRunning() && !host.vm->BackToLobbyCommand()->IsRunning(); });
    return ms;
}

// Plays both peers in one process by driving the signaling, the offer/answer and the QUIC peers
// directly. Each step is awaited before the next, so the time is the sum of a strictly ordered
// set-up.
double CoreRun(const std::string& url) {
    CoreTesting::IoThread io(4);
    // Each side makes its session certificate as part of the set-up, as the view models do.
    const auto start = Clock::now();
    const auto hostCertificate = Quic::SessionCertificate::CreateSelfSignedCertificate();
    const auto joinerCertificate = Quic::SessionCertificate::CreateSelfSignedCertificate();
    auto host = Connection::WebSocketSignaling::Create(io.Executor(), url);
    if (!io.Run(host->ConnectAsync(Connection::Role::Server, "")).first) throw std::runtime_error("host connect");
    const auto room = io.Run(host->PendingRoomInfo.WaitAsync(10s));
    auto joiner = Connection::WebSocketSignaling::Create(io.Executor(), url);
    if (!io.Run(joiner->ConnectAsync(Connection::Role::Client, *room.id)).first) throw std::runtime_error("joiner connect");
    Connection::SignalingUtils joinerUtils(io.Executor(), "", 0, false, Bench::Loopback());
    io.Run(joiner->SendAsync(io.Run(joinerUtils.ConstructOfferAsync(joinerCertificate->Thumbprint())), "offer"));
    const auto offer = io.Run(host->PendingOffer.WaitAsync(10s));
    Connection::SignalingUtils hostUtils(io.Executor(), "", 0, false, Bench::Loopback());
    const auto answer = io.Run(hostUtils.ConstructAnswerAsync(offer, hostCertificate->Thumbprint()));
    // The held sockets must be let go before the server starts, because it listens on the same
    // local port that the answer was built with.
    hostUtils.ReleaseHoldSockets();
    auto server = std::make_shared<Connection::Server>(io.Executor(), hostCertificate);
    // The server listens before the answer is sent, so the joiner cannot learn where to dial
    // before somebody is there.
    io.Run(server->StartAsync(hostUtils.LocalPort(), hostUtils.ClientThumbprint, hostUtils.ClientIps, hostUtils.ClientPorts));
    io.Run(host->SendAsync(answer, "answer"));
    joinerUtils.ProcessAnswer(io.Run(joiner->PendingAnswer.WaitAsync(10s)));
    // The client dials from these reserved ports, so the sockets that held them must be released
    // first.
    joinerUtils.ReleaseHoldSockets();
    auto client = std::make_shared<Connection::Client>(io.Executor(), joinerCertificate);
    io.Run(client->StartAsync(joinerUtils.Candidates, joinerUtils.ServerThumbprint, joinerUtils.ReservedPorts), 20s);
    const bool both = io.Run(client->GotConnectedToPeer()->WaitAsync(10s)) && io.Run(server->GotConnectedToPeer()->WaitAsync(10s));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!both) throw std::runtime_error("the core peers did not connect");
    // An exception from a stop is swallowed so that both peers are still disposed and the measured
    // time is returned.
    for (std::shared_ptr<Transfer::QuicPeer> peer : {std::shared_ptr<Transfer::QuicPeer>(client), std::shared_ptr<Transfer::QuicPeer>(server)}) {
        try {
            io.Run(peer->StopAsync());
        } catch (...) {
        }
        peer->Dispose();
    }
    io.Run(joiner->DisposeAsync());
    io.Run(host->DisposeAsync());
    return ms;
}

// Sorts its own copy, so the caller's order stays. Values 5, 1, 9 give 5; values 3, 1, 2, 10 give
// (2 + 3) / 2 = 2.5. It needs at least one value, which main ensures by running at least once.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    // The last argument 0 keeps a platform that the caller has already chosen. It has to be set
    // before QGuiApplication is constructed, which reads it.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    // Text that is not a number becomes 0 in atoi and is raised to 1.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    // Both paths log as the program does by default (Information); TALLOWICK_BENCH_QUIET=1 keeps warnings only.
    if (const char* quiet = std::getenv("TALLOWICK_BENCH_QUIET"); quiet && std::string(quiet) == "1")
        Log::SetMinimumLevel(Log::Level::Warning);
    CoreTesting::DevServerProcess server;
    // Both variables replace inherited values and are set before the first view models are built.
    setenv("TALLOWICK_SIGNALING_URL", server.WebSocketBase().c_str(), 1);
    setenv("TALLOWICK_STUN_SERVER", "", 1);

    std::vector<double> vm, core;
    for (int i = 0; i < runs; ++i) {
        // The two measurements alternate, so a slow phase of the machine falls on both series and
        // not on one alone.
        vm.push_back(ViewModelRun());
        core.push_back(CoreRun(server.WebSocketBase()));
        std::fprintf(stderr, "run %d: vm %.1f ms, core %.1f ms\n", i + 1, vm.back(), core.back());
    }
    const double vmMs = Median(vm);
    const double coreMs = Median(core);
    // The ratio uses the unrounded medians: 12.4 and 4.4 print as 12 and 4, but with a ratio of
    // 2.82, not 3.00.
    std::printf("session_setup vm_ms=%.0f core_ms=%.0f ratio=%.2f\n", vmMs, coreMs, vmMs / coreMs);
    return 0;
}
