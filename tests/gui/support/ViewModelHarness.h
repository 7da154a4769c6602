#pragma once
// Builds a MainWindowViewModel over the fakes, on the test's UI thread (the thread that runs the
// QGuiApplication), with the core's io_context on a thread of its own and millisecond timings.
//
//   ViewModelHarness h;            // fakes ready to configure
//   h.settings->stored.AcceptedEulaHash = ...;
//   auto& vm = h.Create();         // constructs the view model
//   ASSERT_TRUE(PumpUntil([&] { return vm.IsUpdateAvailable(); }));
#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ViewModels/MainWindowViewModel.h"
#include "ViewModels/UiDispatcher.h"
#include "support/GuiFakes.h"

namespace Merrowgate::Gui::Testing {

// Processes Qt events until the condition holds or the deadline passes; returns the condition's value.
bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(10));
// Runs every piece of work already posted to the dispatcher (FIFO), and the work it posts in turn, once.
void Drain(UiDispatcher& dispatcher);
// Runs a coroutine on the UI executor and pumps until it has finished; rethrows what it threw.
void RunOnUi(const UiExecutor& executor, asio::awaitable<void> flow,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Timings of milliseconds for tests.
ViewModelTimings FastTimings();

class ViewModelHarness {
public:
    ViewModelHarness();
    ~ViewModelHarness();
    ViewModelHarness(const ViewModelHarness&) = delete;
    ViewModelHarness& operator=(const ViewModelHarness&) = delete;

    // The dependencies over the fakes below (the EULA text and hash as set here).
    MainWindowDependencies Dependencies();
    // Constructs the view model (replacing an earlier one) and drains the work its constructor posted.
    MainWindowViewModel& Create();
    MainWindowViewModel& Vm() { return *vm_; }
    // Disposes and destroys the view model; the core and the dispatcher stay (as they do while the program closes).
    void DestroyViewModel() { vm_.reset(); }
    UiDispatcher& Dispatcher() { return *dispatcher_; }
    asio::io_context& Core() { return core_; }
    void Drain() { Testing::Drain(*dispatcher_); }
    // Hands the fake toast host over (as the window does once it has opened).
    void AttachToastHost() { vm_->SetNotificationManager(toasts.get()); }

    std::shared_ptr<FakePeerFactory> peers = std::make_shared<FakePeerFactory>();
    std::shared_ptr<FakeCoordinationClientFactory> coordination = std::make_shared<FakeCoordinationClientFactory>();
    std::shared_ptr<FakeOfferAnswerBuilderFactory> offerAnswer = std::make_shared<FakeOfferAnswerBuilderFactory>();
    std::shared_ptr<FakeSessionStore> sessions = std::make_shared<FakeSessionStore>();
    std::shared_ptr<FakeWakeLock> wakeLock = std::make_shared<FakeWakeLock>();
    std::shared_ptr<FakeSettingsStore> settings = std::make_shared<FakeSettingsStore>();
    std::shared_ptr<FakeAccountStore> accounts = std::make_shared<FakeAccountStore>();
    std::shared_ptr<FakeAccountClient> account = std::make_shared<FakeAccountClient>();
    std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
    std::shared_ptr<FakeUiServices> ui = std::make_shared<FakeUiServices>();
    std::shared_ptr<FakeToastHost> toasts = std::make_shared<FakeToastHost>();
    bool quicSupported = true;
    std::string eulaText = "Terms of use.";
    std::string eulaHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    ViewModelTimings timings = FastTimings();

private:
    asio::io_context core_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::unique_ptr<UiDispatcher> dispatcher_;
    std::unique_ptr<MainWindowViewModel> vm_;
};

} // namespace Merrowgate::Gui::Testing
