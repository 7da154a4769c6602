/*
 * Runs a view model on the test's own thread while the core's io_context runs on a second one.
 * Nothing on the UI side advances unless the test pumps Qt events, so Drain and RunOnUi both queue
 * work and then wait through PumpUntil.
 */
#include "support/ViewModelHarness.h"

#include <QElapsedTimer>
#include <QEventLoop>

#include <boost/asio/co_spawn.hpp>

namespace Merrowgate::Gui::Testing {

// The condition is checked before any event is processed, so one that already holds returns at
// once. The deadline is checked between rounds; a slow handler can overrun it.
bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > deadline.count()) return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

// The marker queues behind the work already posted, so that work has run once done is set. Work
// posted later may still be queued on return.
void Drain(UiDispatcher& dispatcher) {
    bool done = false;
    dispatcher.Post([&done] { done = true; });
    PumpUntil([&done] { return done; });
}

void RunOnUi(const UiExecutor& executor, asio::awaitable<void> flow, std::chrono::milliseconds deadline) {
    bool finished = false;
    std::exception_ptr error;
    // The handler stores the exception before it sets finished, so the error is complete when the
    // wait ends.
    asio::co_spawn(executor, std::move(flow), [&](std::exception_ptr e) {
        error = e;
        finished = true;
    });
    if (!PumpUntil([&finished] { return finished; }, deadline)) throw std::runtime_error("The flow did not finish in time");
    if (error) std::rethrow_exception(error);
}

// The longest wait here is 150 ms, far below PumpUntil's default of ten seconds, so tests can let
// each one expire.
ViewModelTimings FastTimings() {
    using std::chrono::milliseconds;
    ViewModelTimings t;
    t.ToastExpiry = milliseconds(50);
    t.RoomExpiryTick = milliseconds(10);
    t.DisconnectGrace = milliseconds(20);
    t.CloseLinkAfterEnterRoom = milliseconds(40);
    t.DirectRaceBudget = milliseconds(30);
    t.SwappedOfferWait = milliseconds(30);
    t.SwappedAcceptWait = milliseconds(30);
    t.SwappedAnswerWait = milliseconds(30);
    t.SwappedRaceBudget = milliseconds(30);
    t.RelayInfoPushedWait = milliseconds(30);
    t.RelayInfoRequestedWait = milliseconds(50);
    t.RelayConnectWait = milliseconds(150);
    t.LeaveOnShutdown = milliseconds(20);
    return t;
}

// The work guard keeps run() from returning while the core has nothing to do.
ViewModelHarness::ViewModelHarness()
    : work_(asio::make_work_guard(core_)), thread_([this] { core_.run(); }), dispatcher_(std::make_unique<UiDispatcher>()) {
    // A store whose hash is the test's own EULA hash: the lobby by default.
    settings->stored.AcceptedEulaHash = eulaHash;
}

// The view model goes while the core and dispatcher still exist. The thread is joined before the
// dispatcher is destroyed, so no core handler can post to a dead one.
ViewModelHarness::~ViewModelHarness() {
    vm_.reset();
    work_.reset();
    core_.stop();
    if (thread_.joinable()) thread_.join();
    dispatcher_.reset();
}

MainWindowDependencies ViewModelHarness::Dependencies() {
    MainWindowDependencies deps;
    deps.CoreContext = &core_;
    deps.Dispatcher = dispatcher_.get();
    deps.Peers = peers;
    deps.Coordination = coordination;
    deps.OfferAnswer = offerAnswer;
    deps.Sessions = sessions;
    deps.WakeLock = wakeLock;
    deps.Settings = settings;
    deps.Accounts = accounts;
    deps.Account = account;
    deps.Updater = updater;
    deps.Ui = ui;
    // Reads the field at each call, so a test can change it after Create.
    deps.QuicSupported = [this] { return quicSupported; };
    deps.EulaText = eulaText;
    deps.EulaHash = eulaHash;
    deps.Timings = timings;
    return deps;
}

MainWindowViewModel& ViewModelHarness::Create() {
    // Destroys the old view model before the new one is built, so the two never share the fakes.
    // References from an earlier Create end here.
    vm_.reset();
    vm_ = std::make_unique<MainWindowViewModel>(Dependencies());
    Drain();
    return *vm_;
}

} // namespace Merrowgate::Gui::Testing
