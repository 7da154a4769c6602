// Start-up and shutdown of the main view model: construction order, the EULA gate, the background update
// check, the QUIC support check and the one idempotent Dispose.
#include "ViewModels/MainWindowViewModel.h"

#include <exception>

#include <boost/asio/io_context.hpp>

#include "Shell/EulaContent.h"
#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/Log.h"
#include "Ports/IPeerSession.h"
#include "ViewModels/AccountFlow.h"
#include "ViewModels/PendingTransferDisplay.h"
#include "ViewModels/ReceiveFlow.h"
#include "ViewModels/SendFlow.h"
#include "ViewModels/SessionFlow.h"
#include "ViewModels/SettingsWriter.h"

namespace Merrowgate::Gui {

MainWindowViewModel::MainWindowViewModel(MainWindowDependencies dependencies, QObject* parent)
    : ViewModelBase(parent),
      deps_(std::move(dependencies)),
      dispatcher_(deps_.Dispatcher),
      lifetime_(deps_.Dispatcher, *static_cast<asio::execution_context*>(deps_.CoreContext)),
      ui_(lifetime_.Executor()),
      bridge_(std::make_shared<UiBridge>(deps_.Dispatcher)) {
    if (deps_.EulaText.empty()) deps_.EulaText = std::string(EulaContent::Text());
    if (deps_.EulaHash.empty()) deps_.EulaHash = EulaContent::GetHash();

    // The cached account record (never fails: an empty record).
    subscriptionInfo_ = std::make_shared<const SubscriptionInfo>(deps_.Accounts ? deps_.Accounts->Load() : SubscriptionInfo{});

    // The settings: a file that cannot be read for any reason gives the defaults, never a failed start.
    try {
        if (deps_.Settings) config_ = deps_.Settings->Load();
    } catch (...) {
        Log::Warning(std::current_exception(), "[UI] Could not read the settings; using the defaults. Reason: \"{Reason}\"",
                     ExceptionMessage(std::current_exception()));
        config_ = AppConfig();
    }
    settingsWriter_ = std::make_unique<SettingsWriter>(deps_.Settings);
    account_ = std::make_unique<AccountFlow>(Surface(), ui_);
    session_ = std::make_unique<SessionFlow>(Surface(), ui_);
    send_ = std::make_unique<SendFlow>(Surface(), ui_, *stagedItems_);
    receive_ = std::make_unique<ReceiveFlow>(Surface(), ui_);

    InitializeMachine();
    account_->LoadConfig();
    RunEulaGate();

    // Runs after the constructor and the window's creation.
    QPointer<MainWindowViewModel> self(this);
    bridge_->Post([self] {
        if (self && !self->disposed_) self->RefreshPendingTransfersCommand()->Execute();
    });
    Spawn(CheckForUpdatesAsync(), "[Updater] Update check");
    account_->StartAccountInitialisation();
}

MainWindowViewModel::~MainWindowViewModel() {
    // Nobody is told about changes of an object that is going away.
    blockSignals(true);
    Dispose();
}

void MainWindowViewModel::RunEulaGate() {
    const std::string& stored = config_.AcceptedEulaHash;
    if (stored == deps_.EulaHash) return; // ordinal: a hash differing only in letter case is a different one
    SetIsEulaUpdate(!stored.empty());
    TryFire(AppTrigger::ShowEula);
}

Command* MainWindowViewModel::AcceptEulaCommand() {
    if (!acceptEulaCommand_)
        acceptEulaCommand_ = MakeSync("AcceptEulaCommand", [this](const QVariant&) { AcceptEula(); },
                                      [this](const QVariant&) { return canAcceptEula_; });
    return acceptEulaCommand_;
}

Command* MainWindowViewModel::ApplyUpdateCommand() {
    if (!applyUpdateCommand_)
        applyUpdateCommand_ = MakeSync("ApplyUpdateCommand", [this](const QVariant&) { ApplyUpdate(); });
    return applyUpdateCommand_;
}

void MainWindowViewModel::AcceptEula() {
    AppConfig updated = config_;
    updated.AcceptedEulaHash = deps_.EulaHash;
    try {
        settingsWriter_->SaveNow(updated);
    } catch (...) {
        // The acceptance is not stored: stay on the EULA card and say so.
        Log::Error(std::current_exception(), "[UI] Could not save the EULA acceptance");
        ShowToast(QStringLiteral("Error"),
                  QStringLiteral("Could not save your acceptance: ") +
                      QString::fromStdString(ExceptionMessage(std::current_exception())),
                  NotificationType::Error);
        return;
    }
    config_ = std::move(updated);
    TryFire(AppTrigger::AcceptEula);
}

void MainWindowViewModel::ApplyUpdate() {
    if (deps_.Updater) deps_.Updater->ApplyNowAndRestart();
}

asio::awaitable<void> MainWindowViewModel::CheckForUpdatesAsync() {
    if (!deps_.Updater) co_return;
    const bool staged = co_await deps_.Updater->PrepareUpdateSilentlyAsync();
    if (staged && !disposed_) SetIsUpdateAvailable(true);
}

asio::awaitable<void> MainWindowViewModel::CheckQuicSupportAsync() {
    if (!deps_.QuicSupported) co_return;
    // On the file pool: the check is the program's first call into the QUIC and TLS libraries, which are loaded
    // then, after the window has shown.
    if (co_await RunBlockingAsync(deps_.QuicSupported)) co_return;
    if (!deps_.Ui) co_return;
    MessageBoxRequest request{"Unsupported Feature", "QUIC is not supported on this system.\nThe application will now close.",
                              MessageBoxButtons::Ok, MessageBoxIcon::Error};
    co_await deps_.Ui->ShowMessageBoxAsync(std::move(request));
    deps_.Ui->CloseMainWindow();
}

void MainWindowViewModel::StartQuicSupportCheck() { Spawn(CheckQuicSupportAsync(), "[UI] QUIC support check"); }

void MainWindowViewModel::Dispose() {
    if (disposed_) return;
    disposed_ = true;
    // Late core events and posted work are dropped from here on.
    bridge_->Detach();
    // The view model's own coroutines first (start-up work, a deep link awaiting the join command's run), then
    // each flow: its coroutines are cancelled and none resumes from here on; their frames are destroyed on the
    // UI thread when their continuations come back.
    lifetime_.Close();
    send_->Dispose();
    receive_->Dispose();
    session_->Dispose();
    account_->Dispose();
    if (deps_.WakeLock) deps_.WakeLock->Release();
    // A record queued just before the window closes still reaches the disk.
    settingsWriter_->Flush();
}

} // namespace Merrowgate::Gui
