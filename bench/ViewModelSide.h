#pragma once
// One side of the view-model benchmarks: a main view model over the view-model harness (its UI dispatcher
// and the fakes of the services a benchmark does not reach: account, updater, window services), with the
// production connection ports over the core (peers, coordination client, offer/answer builder on loopback)
// and, when asked, the production settings and session stores.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Adapters/CoreConnectionAdapters.h"
#include "Adapters/ShellAdapters.h"
#include "ViewModels/MainWindowViewModel.h"
#include "support/ViewModelHarness.h"

namespace Bench {

// The only interface the offer/answer builder sees: loopback.
inline Merrowgate::Net::NetworkInterfaceProvider Loopback() {
    return [] {
        return std::vector<Merrowgate::Net::NetworkInterfaceInfo>{
            {"lo0", "lo0", true, false, {Merrowgate::IpAddress::Parse("127.0.0.1")}}};
    };
}

// An io_context served by its own threads, for a side whose core runs on more than the harness's one thread.
class CoreThreads {
public:
    explicit CoreThreads(int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~CoreThreads() {
        guard_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context& Context() { return context_; }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{context_.get_executor()};
    std::vector<std::thread> threads_;
};

struct ViewModelSideOptions {
    // 0: the harness's core thread; otherwise a pool of this many threads runs the core (peers, flows' timers).
    int CoreThreadCount = 0;
    // The settings record and the resumable-session store of the program (files under the data folder,
    // $XDG_DATA_HOME) instead of the in-memory fakes; the stored settings are kept, with the agreement
    // accepted and no STUN server.
    bool ProductionStores = false;
};

struct ViewModelSide {
    explicit ViewModelSide(ViewModelSideOptions options = {}) {
        namespace Gui = Merrowgate::Gui;
        h.settings->stored.StunServer = std::string();
        h.timings = Gui::ViewModelTimings{}; // the program's own time-outs
        if (options.CoreThreadCount > 0) core = std::make_unique<CoreThreads>(options.CoreThreadCount);
        auto deps = h.Dependencies();
        if (core) deps.CoreContext = &core->Context();
        const auto executor = deps.CoreContext->get_executor();
        deps.Peers = std::make_shared<Gui::CorePeerFactory>(executor);
        deps.Coordination = std::make_shared<Gui::CoreCoordinationClientFactory>(executor);
        deps.OfferAnswer = std::make_shared<Gui::CoreOfferAnswerBuilderFactory>(executor, Loopback());
        if (options.ProductionStores) {
            auto settings = std::make_shared<Gui::DataStoreSettings>();
            auto config = settings->Load();
            config.AcceptedEulaHash = h.eulaHash;
            config.StunServer = std::string();
            settings->Save(config);
            deps.Settings = settings;
            deps.Sessions = std::make_shared<Gui::CoreSessionStore>();
        }
        vm = std::make_unique<Gui::MainWindowViewModel>(deps);
        vm->SetNotificationManager(h.toasts.get());
        h.Drain();
    }
    ~ViewModelSide() {
        using namespace std::chrono_literals;
        Merrowgate::Gui::Testing::PumpUntil([&] { return !vm->IsConnecting() && !vm->BackToLobbyCommand()->IsRunning(); }, 20s);
        vm->Dispose();
        h.Drain();
        vm.reset();
    }
    ViewModelSide(const ViewModelSide&) = delete;
    ViewModelSide& operator=(const ViewModelSide&) = delete;

    Merrowgate::Gui::Testing::ViewModelHarness h;
    std::unique_ptr<CoreThreads> core; // after the harness: goes before it, after the view model
    std::unique_ptr<Merrowgate::Gui::MainWindowViewModel> vm;
};

} // namespace Bench
