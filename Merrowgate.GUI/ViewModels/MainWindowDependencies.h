#pragma once
// What the main view model is built from: the ports it talks through, the core's executor, the UI
// dispatcher and the timings. The application object fills it with the production implementations
// (Adapters/); tests fill it with fakes.
#include <functional>
#include <memory>
#include <string>

#include "Foundation/AsioFwd.h"
#include "Ports/IAccountClient.h"
#include "Ports/IAccountStore.h"
#include "Ports/ICoordinationClient.h"
#include "Ports/IOfferAnswerBuilder.h"
#include "Ports/IPeerFactory.h"
#include "Ports/ISessionStore.h"
#include "Ports/ISettingsStore.h"
#include "Ports/IUiServices.h"
#include "Ports/IUpdater.h"
#include "Ports/IWakeLock.h"
#include "ViewModels/ViewModelTimings.h"

namespace boost::asio {
class io_context;
}

namespace Merrowgate::Gui {

class UiDispatcher;

struct MainWindowDependencies {
    // The core's io_context (run by the core's threads); timers and sockets of UI flows use it.
    asio::io_context* CoreContext = nullptr;
    // The UI thread's dispatcher (owned by the caller, outlives the view model).
    UiDispatcher* Dispatcher = nullptr;

    std::shared_ptr<IPeerFactory> Peers;
    std::shared_ptr<ICoordinationClientFactory> Coordination;
    std::shared_ptr<IOfferAnswerBuilderFactory> OfferAnswer;
    std::shared_ptr<ISessionStore> Sessions;
    std::shared_ptr<IWakeLock> WakeLock;
    std::shared_ptr<ISettingsStore> Settings;
    std::shared_ptr<IAccountStore> Accounts;
    std::shared_ptr<IAccountClient> Account;
    std::shared_ptr<IUpdater> Updater;
    std::shared_ptr<IUiServices> Ui;
    // Whether QUIC can listen and connect on this system.
    std::function<bool()> QuicSupported;

    // The agreement's text and hash (by default EulaContent's).
    std::string EulaText;
    std::string EulaHash;

    ViewModelTimings Timings;
};

} // namespace Merrowgate::Gui
