// Commands, the UI dispatcher and its executor, and the bridge for core events.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QThread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "Foundation/OneShot.h"
#include "ViewModels/Command.h"
#include "support/TestLogSink.h"
#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {
namespace {

using Merrowgate::Testing::ScopedLogCapture;

// Runs commands, the UI dispatcher and the event bridge on the test's own thread and checks what
// each one leaves behind. Two small coroutines feed the command tests: one stays suspended until
// its gate completes, the other ends with an exception. Posted work and resumed flows make
// progress only while the event loop is pumped, so the tests alternate a step with Drain or
// PumpUntil before they look at the outcome. The dispatcher tests then cover thread, order and
// lifetime, and end with flows that wait on the core or on a delay and must come back to the UI
// thread.
asio::awaitable<void> WaitFor(std::shared_ptr<OneShot<void>> gate, int* runs) {
    ++*runs;
    co_await gate->WaitAsync();
}

// The co_return after the throw is never reached, but it makes this function a coroutine. Without
// it the exception would leave the plain call inside the command's lambda, before there was a flow
// to await.
asio::awaitable<void> Fail() {
    throw std::runtime_error("flow broke");
    co_return;
}

TEST(CommandTests, AnAsyncCommandRefusesASecondRunWhileRunning) {
    ViewModelHarness h;
    auto& vm = h.Create();
    auto gate = std::make_shared<OneShot<void>>();
    int runs = 0;
    // The gate is copied into the coroutine's own parameter, while runs is a plain pointer, so the
    // counter has to live until the flow has ended.
    auto* command = Command::Async(&vm, "JoinLikeCommand", vm.Ui(), [&](QVariant) { return WaitFor(gate, &runs); });
    QSignalSpy running(command, &Command::IsRunningChanged);
    QSignalSpy canExecute(command, &Command::CanExecuteChanged);
    QSignalSpy completed(command, &Command::Completed);

    EXPECT_TRUE(command->Execute());
    // The command counts as running as soon as Execute returns, before the loop is pumped. That
    // closes the gap in which a second call could slip in.
    EXPECT_TRUE(command->IsRunning());
    EXPECT_FALSE(command->CanExecute());
    EXPECT_FALSE(command->Execute()); // refused
    // Lets the accepted run reach the gate. Had the refused call been queued instead of dropped,
    // runs would be 2 here.
    h.Drain();
    EXPECT_EQ(runs, 1);
    gate->TryComplete();
    ASSERT_TRUE(PumpUntil([&] { return completed.count() == 1; }));
    EXPECT_FALSE(command->IsRunning());
    EXPECT_TRUE(command->CanExecute());
    EXPECT_EQ(running.count(), 2);    // started, ended
    EXPECT_EQ(canExecute.count(), 2); // re-queried at start and end
}

TEST(CommandTests, WhatACommandThrowsIsLoggedAndShownNeverRaised) {
    ViewModelHarness h;
    auto& vm = h.Create();
    std::vector<std::string> reported;
    auto onError = [&](const std::string& name, std::exception_ptr) { reported.push_back(name); };
    auto* sync = Command::Sync(&vm, "SyncCommand", [](const QVariant&) { throw std::runtime_error("sync broke"); }, {}, onError);
    auto* async = Command::Async(&vm, "AsyncCommand", vm.Ui(), [](QVariant) { return Fail(); }, {}, onError);
    ScopedLogCapture log;
    EXPECT_NO_THROW(sync->Execute());
    // The spy is attached before Execute so that the completion cannot be missed.
    QSignalSpy completed(async, &Command::Completed);
    EXPECT_NO_THROW(async->Execute());
    ASSERT_TRUE(PumpUntil([&] { return completed.count() == 1; }));
    // Each failure reaches the callback once, under the command's name, in addition to the log
    // line checked below.
    EXPECT_EQ(reported, (std::vector<std::string>{"SyncCommand", "AsyncCommand"}));
    EXPECT_TRUE(log->Contains(Log::Level::Error, "[UI] SyncCommand failed. Reason: \"sync broke\""));
    EXPECT_TRUE(log->Contains(Log::Level::Error, "[UI] AsyncCommand failed. Reason: \"flow broke\""));
    EXPECT_FALSE(async->IsRunning());
}

TEST(CommandTests, ASecondInvitationWhileAJoinRunsIsDropped) {
    ViewModelHarness h;
    auto& vm = h.Create();
    h.AttachToastHost();
    auto gate = std::make_shared<OneShot<void>>();
    h.coordination->connectGate = gate; // the first join waits for the coordination server
    ScopedLogCapture log;
    // A link and a clipboard invitation at start: the second arrives while the first join runs.
    SpawnOnUi(vm.Ui(), vm.HandleJoinDeepLink("abc123"), "link");
    h.Drain();
    // A precondition for the rest: the second link must meet a join that is already held at the
    // gate.
    ASSERT_TRUE(vm.JoinRoomCommand()->IsRunning());
    SpawnOnUi(vm.Ui(), vm.HandleJoinDeepLink("zzz999"), "clipboard");
    h.Drain();
    gate->TryComplete();
    // Reaching this phase shows that the first join went on normally after the gate opened.
    ASSERT_TRUE(PumpUntil([&] { return vm.ConnectionPhase() == QStringLiteral("Connecting to peer..."); }));
    h.Drain();
    EXPECT_EQ(vm.RoomCode(), "abc123"); // the first code stays (it is normalised when the room is entered)
    vm.BackToLobbyCommand()->Execute(); // the join waits for an answer that never comes: end it
    ASSERT_TRUE(PumpUntil([&] { return !vm.JoinRoomCommand()->IsRunning() && !vm.BackToLobbyCommand()->IsRunning(); }));
    EXPECT_EQ(h.coordination->created.size(), 1u);
    EXPECT_TRUE(log->Contains(Log::Level::Information, "the invitation for code zzz999 was dropped"));
}

TEST(CommandTests, ABlankInvitationShowsTheInviteCodeError) {
    ViewModelHarness h;
    auto& vm = h.Create();
    h.AttachToastHost();
    RunOnUi(vm.Ui(), vm.HandleJoinDeepLink("   "));
    h.Drain();
    ASSERT_EQ(h.toasts->toasts.size(), 1u);
    EXPECT_EQ(h.toasts->toasts[0].Message, "Please enter an invite code.");
}

TEST(DispatcherTests, WorkPostedFromManyThreadsRunsOnTheUiThreadInOrderPerThread) {
    UiDispatcher dispatcher;
    // No lock guards this vector: the posted lambdas are expected to run one after another on the
    // dispatcher's thread. Only the flag is atomic, since it is there to report a breach of that.
    std::vector<std::pair<int, int>> seen;
    std::atomic<bool> offThread{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes t while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                dispatcher.Post([&, t, i] {
                    if (QThread::currentThread() != dispatcher.thread()) offThread = true;
                    seen.emplace_back(t, i);
                });
        });
    }
    // Joining first means that all 4 * 100 posts are queued before the drain.
    for (auto& thread : threads) thread.join();
    Drain(dispatcher);
    ASSERT_EQ(seen.size(), 400u);
    EXPECT_FALSE(offThread);
    // Holds the next index expected from each thread. Entries of different threads may interleave,
    // but those of thread 2, say, must arrive as 0, 1, 2 and so on.
    std::vector<int> next(4, 0);
    for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++);
}

TEST(DispatcherTests, ADetachedBridgeDropsQueuedAndLateEvents) {
    UiDispatcher dispatcher;
    auto bridge = std::make_shared<UiBridge>(&dispatcher);
    int ran = 0;
    bridge->Post([&] { ++ran; });
    // One event is already queued at this point and one follows. Neither may run, so the detached
    // state has to count at delivery as well as at posting.
    bridge->Detach();
    bridge->Post([&] { ++ran; });
    Drain(dispatcher);
    EXPECT_EQ(ran, 0);
}

TEST(DispatcherTests, ABridgeOutlivingItsDispatcherDropsEvents) {
    auto dispatcher = std::make_unique<UiDispatcher>();
    auto bridge = std::make_shared<UiBridge>(dispatcher.get());
    dispatcher.reset();
    int ran = 0;
    bridge->Post([&] { ++ran; });
    // The dispatcher is gone and cannot be drained, so the application's own event queue is pumped
    // instead.
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 0);
}

asio::awaitable<void> AwaitCoreTimerThenRecordThread(asio::io_context& core, QThread** resumedOn) {
    // Work on the core's thread, then back: the coroutine resumes on the UI thread.
    co_await asio::post(core.get_executor(), asio::use_awaitable);
    // The timer belongs to the core's executor, but use_awaitable resumes the coroutine on the
    // executor it was spawned with.
    asio::steady_timer timer(core.get_executor(), std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    *resumedOn = QThread::currentThread();
}

TEST(DispatcherTests, AFlowAwaitingTheCoreResumesOnTheUiThread) {
    ViewModelHarness h;
    auto& vm = h.Create();
    QThread* resumedOn = nullptr;
    RunOnUi(vm.Ui(), AwaitCoreTimerThenRecordThread(h.Core(), &resumedOn));
    EXPECT_EQ(resumedOn, QThread::currentThread());
}

TEST(DispatcherTests, DelayAsyncWaitsOnTheUiThreadAndCanBeCancelled) {
    ViewModelHarness h;
    auto& vm = h.Create();
    RunOnUi(vm.Ui(), vm.DelayAsync(std::chrono::milliseconds(5)));
    CancellationSource source;
    // The token is cancelled before the delay starts, so the exception must come at once and not
    // after 30 seconds.
    source.Cancel();
    EXPECT_THROW(RunOnUi(vm.Ui(), vm.DelayAsync(std::chrono::seconds(30), source.Token())), OperationCanceledException);
}

} // namespace
} // namespace Merrowgate::Gui::Testing
