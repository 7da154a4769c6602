// The binding surface of the main view model: property setters, derived values, the application state
// machine, toasts and banners, and the commands that only fire a trigger.
// Asio's cancellation bridge calls a member named emit: it comes before any Qt header.
#include "Foundation/AsioCancellation.h"

#include "ViewModels/MainWindowViewModel.h"
#include "ViewModels/ConnectionAttempt.h"

#include <QCoreApplication>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Shell/AppInfo.h"
#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Foundation/OneShot.h"
#include "Ports/IPeerSession.h"
#include "Ports/IToastHost.h"
#include "ViewModels/PendingTransferDisplay.h"
#include "ViewModels/ReceiveFlow.h"
#include "ViewModels/SendFlow.h"
#include "ViewModels/SessionFlow.h"
#include "ViewModels/WebSite.h"

namespace Merrowgate::Gui {

// ---------------------------------------------------------------------------------------------------------
// Property setters (the setter rule lives in ViewModelBase::SetProperty)
// ---------------------------------------------------------------------------------------------------------

void MainWindowViewModel::SetRoomCode(const QString& value) { SetProperty(roomCode_, value, "RoomCode", {"InvitePreview"}, {}); }
void MainWindowViewModel::SetStatusMessage(const QString& value) { SetProperty(statusMessage_, value, "StatusMessage", {}, {}); }
void MainWindowViewModel::SetConnectionPhase(const QString& value) { SetProperty(connectionPhase_, value, "ConnectionPhase", {}, {}); }
// Settings, Account and About test isConnecting_ in their can-execute checks, so they are listed
// here for a requery. A further command that depends on this flag has to join the list, or its
// button keeps the old enabled state.
void MainWindowViewModel::SetIsConnecting(bool value) { SetProperty(isConnecting_, value, "IsConnecting", {}, {openSettingsCommand_, openAccountCommand_, openAboutCommand_}); }
void MainWindowViewModel::SetProgressPercentage(double value) { SetProperty(progressPercentage_, value, "ProgressPercentage", {}, {}); }
void MainWindowViewModel::SetProgressText(const QString& value) { SetProperty(progressText_, value, "ProgressText", {}, {}); }
void MainWindowViewModel::SetUseFixedPort(bool value) { SetProperty(useFixedPort_, value, "UseFixedPort", {}, {}); }
// Kept as typed: the setter neither parses nor checks the text. The limit values and server
// addresses below are held the same way, so whoever uses them has to validate them first.
void MainWindowViewModel::SetFixedPortText(const QString& value) { SetProperty(fixedPortText_, value, "FixedPortText", {}, {}); }
// IsSpeedLimitsActive is the OR of the upload and download switches, so both setters name it. With
// one limit already on, switching on the other announces it although its value stays true.
void MainWindowViewModel::SetIsUploadLimitEnabled(bool value) { SetProperty(isUploadLimitEnabled_, value, "IsUploadLimitEnabled", {"IsSpeedLimitsActive"}, {}); }
void MainWindowViewModel::SetUploadLimitValueText(const QString& value) { SetProperty(uploadLimitValueText_, value, "UploadLimitValueText", {}, {}); }
void MainWindowViewModel::SetUploadLimitUnitIndex(int value) { SetProperty(uploadLimitUnitIndex_, value, "UploadLimitUnitIndex", {}, {}); }
void MainWindowViewModel::SetIsDownloadLimitEnabled(bool value) { SetProperty(isDownloadLimitEnabled_, value, "IsDownloadLimitEnabled", {"IsSpeedLimitsActive"}, {}); }
void MainWindowViewModel::SetDownloadLimitValueText(const QString& value) { SetProperty(downloadLimitValueText_, value, "DownloadLimitValueText", {}, {}); }
void MainWindowViewModel::SetDownloadLimitUnitIndex(int value) { SetProperty(downloadLimitUnitIndex_, value, "DownloadLimitUnitIndex", {}, {}); }
void MainWindowViewModel::SetSignalingServerText(const QString& value) { SetProperty(signalingServerText_, value, "SignalingServerText", {}, {}); }
void MainWindowViewModel::SetStunServerText(const QString& value) { SetProperty(stunServerText_, value, "StunServerText", {}, {}); }
void MainWindowViewModel::SetReceivedOutputPath(const QString& value) { SetProperty(receivedOutputPath_, value, "ReceivedOutputPath", {"CanOpenReceivedPath"}, {}); }
void MainWindowViewModel::SetSuccessMessage(const QString& value) { SetProperty(successMessage_, value, "SuccessMessage", {"CanOpenReceivedPath"}, {}); }
// CanSend is computed, not stored, so the flags it reads announce it from their setters. It also
// depends on the staged items and on the running send, which this setter does not cover.
void MainWindowViewModel::SetIsTransferInitiated(bool value) { SetProperty(isTransferInitiated_, value, "IsTransferInitiated", {"CanSend"}, {}); }
void MainWindowViewModel::SetIsProgressVisible(bool value) { SetProperty(isProgressVisible_, value, "IsProgressVisible", {"CanOpenReceivedPath"}, {}); }
// Feeds two derived values: a send in progress blocks another one (CanSend), and it marks this
// side as the one that may withdraw an offer (CanCancelBatchOffer).
void MainWindowViewModel::SetIsSending(bool value) { SetProperty(isSending_, value, "IsSending", {"CanSend", "CanCancelBatchOffer"}, {}); }
void MainWindowViewModel::SetIsRelayModeActive(bool value) { SetProperty(isRelayModeActive_, value, "IsRelayModeActive", {}, {}); }
void MainWindowViewModel::SetRoomExpiryCountdown(const QString& value) { SetProperty(roomExpiryCountdown_, value, "RoomExpiryCountdown", {}, {}); }
void MainWindowViewModel::SetIsUpdateAvailable(bool value) { SetProperty(isUpdateAvailable_, value, "IsUpdateAvailable", {}, {}); }
void MainWindowViewModel::SetLoginEmail(const QString& value) { SetProperty(loginEmail_, value, "LoginEmail", {}, {}); }
void MainWindowViewModel::SetLoginPassword(const QString& value) { SetProperty(loginPassword_, value, "LoginPassword", {}, {}); }
void MainWindowViewModel::SetLoginOtpCode(const QString& value) { SetProperty(loginOtpCode_, value, "LoginOtpCode", {}, {}); }
void MainWindowViewModel::SetLoginRequires2fa(bool value) { SetProperty(loginRequires2fa_, value, "LoginRequires2fa", {}, {}); }
void MainWindowViewModel::SetLoginErrorMessage(const QString& value) { SetProperty(loginErrorMessage_, value, "LoginErrorMessage", {}, {}); }
void MainWindowViewModel::SetIsGlobalAlertVisible(bool value) { SetProperty(isGlobalAlertVisible_, value, "IsGlobalAlertVisible", {}, {}); }
void MainWindowViewModel::SetGlobalAlertTitle(const QString& value) { SetProperty(globalAlertTitle_, value, "GlobalAlertTitle", {}, {}); }
void MainWindowViewModel::SetGlobalAlertText(const QString& value) { SetProperty(globalAlertText_, value, "GlobalAlertText", {}, {}); }
void MainWindowViewModel::SetGlobalAlertType(NotificationType value) { SetProperty(globalAlertType_, value, "GlobalAlertType", {"GlobalAlertColor"}, {}); }
void MainWindowViewModel::SetCanAcceptEula(bool value) { SetProperty(canAcceptEula_, value, "CanAcceptEula", {}, {acceptEulaCommand_}); }
// EulaText puts a notice in front of the agreement while this flag is set, so the text has to be
// announced along with it.
void MainWindowViewModel::SetIsEulaUpdate(bool value) { SetProperty(isEulaUpdate_, value, "IsEulaUpdate", {"EulaText"}, {}); }

void MainWindowViewModel::SetSubscriptionInfo(std::shared_ptr<const SubscriptionInfo> value) {
    // Compares the pointers, not the contents: a new record with equal values is still announced,
    // while the same record set again is not. An update therefore has to arrive as a new object.
    if (subscriptionInfo_ == value) return;
    emit PropertyChanging(QStringLiteral("SubscriptionInfo"));
    subscriptionInfo_ = std::move(value);
    // The names of the properties to be read again once the record is replaced. They are sent
    // after the new pointer is stored, so a handler that reads one back gets the new value. A new
    // getter built on the record needs its name here.
    for (const char* name : {"SubscriptionInfo", "IsSubscriptionActive", "LoggedInEmail", "IsLoggedIn", "HasWorkspace",
                             "BlockUnknownText", "TwoFactorText", "AuditLoggingText", "InternalOnlyText",
                             "FormattedPlanType", "HasPaidPlan"})
        Notify(name);
    RequeryCommands({createRoomCommand_});
}

// ---------------------------------------------------------------------------------------------------------
// Derived values
// ---------------------------------------------------------------------------------------------------------

bool MainWindowViewModel::IsInRoom() const noexcept {
    // Compares the numeric order of AppState, so it relies on the in-room states standing together
    // in the enum from InRoom_Idle to InRoom_Paused. A state inserted between those two counts as
    // in the room; one placed outside them does not.
    const int s = static_cast<int>(state_);
    return s >= static_cast<int>(AppState::InRoom_Idle) && s <= static_cast<int>(AppState::InRoom_Paused);
}

bool MainWindowViewModel::CanExitRoom() const noexcept {
    // Tests just the two states with a running or paused transfer, so it is also true outside a
    // room, for example in the Lobby. Combine it with IsInRoom where that matters.
    return state_ != AppState::InRoom_Transferring && state_ != AppState::InRoom_Paused;
}

bool MainWindowViewModel::CanCancelBatchOffer() const noexcept {
    // The state alone does not tell the two sides apart, since a receiver passes through
    // InRoom_Negotiating too. isSending_ does: EnterGathering sets it, and EnterIdle clears it
    // before the next batch.
    return (state_ == AppState::InRoom_Gathering || state_ == AppState::InRoom_Negotiating) && isSending_;
}

bool MainWindowViewModel::IsSleepPrevented() const noexcept {
    // The same kind of range as in IsInRoom, stretched to WaitingForConnection, so a host waiting
    // for a peer keeps the system awake as well. It needs WaitingForConnection to stand after the
    // in-room states in the enum.
    const int s = static_cast<int>(state_);
    return s >= static_cast<int>(AppState::InRoom_Idle) && s <= static_cast<int>(AppState::WaitingForConnection);
}

bool MainWindowViewModel::CanResume() const {
    // The side that paused is the side that may resume: when the peer paused, this stays false
    // although the state is InRoom_Paused. The peer is tested first because there is none outside
    // a session.
    return state_ == AppState::InRoom_Paused && CurrentPeer() &&
           CurrentPeer()->CurrentPauseInitiator() == Transfer::PauseInitiator::Local;
}

bool MainWindowViewModel::CanSend() const noexcept {
    // The flags follow the state machine, while IsRunning follows the send flow itself, so a send
    // still winding down blocks a new one even after EnterIdle has cleared both flags. send_ is
    // tested for null before it is asked.
    return !stagedItems_->IsEmpty() && !isTransferInitiated_ && !isSending_ && !(send_ && send_->IsRunning());
}

QString MainWindowViewModel::InvitePreview() const {
    return QStringLiteral("Join my Tallowick session! Download the app at ") +
           WebSite::WithoutScheme(WebSite::Page(QStringLiteral("download"))) +
           QStringLiteral(" and enter my code: ") + roomCode_;
}

bool MainWindowViewModel::IsSpeedLimitsActive() const noexcept { return isUploadLimitEnabled_ || isDownloadLimitEnabled_; }

bool MainWindowViewModel::CanOpenReceivedPath() const noexcept {
    // A path of nothing but spaces counts as no path. While progress is showing, the result stays
    // unavailable even if a path is set.
    return !receivedOutputPath_.trimmed().isEmpty() && !isProgressVisible_;
}

QString MainWindowViewModel::RelayWarningTooltip() const {
    return QStringLiteral("Connected through relay (slower). Click for tips to improve speed.");
}

QString MainWindowViewModel::EulaText() const {
    const QString text = QString::fromStdString(deps_.EulaText);
    if (!isEulaUpdate_) return text;
    // The notice goes into the returned text alone; deps_.EulaText keeps the agreement unchanged.
    return QStringLiteral("NOTE: The End User License Agreement has been updated since you last accepted it. "
                          "Please review the new terms below.\n\n") +
           text;
}

QColor MainWindowViewModel::GlobalAlertColor() const {
    switch (globalAlertType_) {
    case NotificationType::Success: return QColor(QStringLiteral("#22C55E"));
    case NotificationType::Warning: return QColor(QStringLiteral("#F2C94C"));
    case NotificationType::Error: return QColor(QStringLiteral("#EF4444"));
    // Information lands here, as does a kind that has no case of its own.
    default: return QColor(QStringLiteral("#3B82F6"));
    }
}

const QList<PendingTransferDisplay*>& MainWindowViewModel::PendingRows() const noexcept {
    // The getter returns a reference, so it needs a list that outlives the call when there is no
    // receive flow. The static empty list serves for that.
    static const QList<PendingTransferDisplay*> none;
    return receive_ ? receive_->Rows() : none;
}

QList<QObject*> MainWindowViewModel::PendingTransfers() const {
    QList<QObject*> rows;
    // Builds a new list on each call, but of the same row objects: the pointers are converted to
    // QObject* and the rows are not copied. A list kept by a caller does not follow later changes.
    for (auto* row : PendingRows()) rows.append(row);
    return rows;
}

QList<QObject*> MainWindowViewModel::PendingSendTransfers() const {
    QList<QObject*> rows;
    for (auto* row : PendingRows())
        if (row->Direction == Transfer::TransferDirection::Sending) rows.append(row);
    return rows;
}

bool MainWindowViewModel::HasPendingTransfers() const noexcept { return !PendingRows().isEmpty(); }

// Goes through the filtered list, so pending receives alone give false here while
// HasPendingTransfers gives true.
bool MainWindowViewModel::HasPendingSendTransfers() const { return !PendingSendTransfers().isEmpty(); }

QString MainWindowViewModel::AppVersionText() const {
    return QStringLiteral("Version ") + QString::fromStdString(AppInfo::GetAppVersion());
}

// ---------------------------------------------------------------------------------------------------------
// Commands: construction helpers and the commands that only fire a trigger or touch the banner
// ---------------------------------------------------------------------------------------------------------

void MainWindowViewModel::ReportCommandError(const std::string& command, std::exception_ptr error) {
    (void)command;
    // The toast shows just the text of the exception. The name of the command, or the tag when the
    // call comes from Spawn, is not shown to the user.
    ShowToast(QStringLiteral("Error"), QString::fromStdString(ExceptionMessage(error)), NotificationType::Error);
}

Command* MainWindowViewModel::MakeSync(const char* name, std::function<void(const QVariant&)> action,
                                       std::function<bool(const QVariant&)> canExecute) {
    return Command::Sync(this, name, std::move(action), std::move(canExecute),
                         [this](const std::string& command, std::exception_ptr error) { ReportCommandError(command, error); });
}

Command* MainWindowViewModel::MakeAsync(const char* name, std::function<asio::awaitable<void>(QVariant)> action,
                                        std::function<bool(const QVariant&)> canExecute) {
    // Uses the view model's own executor. A command whose run belongs to a flow is made with the
    // overload below and that flow's executor, so that disposing the flow also stops the run.
    return MakeAsync(name, ui_, std::move(action), std::move(canExecute));
}

Command* MainWindowViewModel::MakeAsync(const char* name, const UiExecutor& executor,
                                        std::function<asio::awaitable<void>(QVariant)> action,
                                        std::function<bool(const QVariant&)> canExecute) {
    return Command::Async(this, name, executor, std::move(action), std::move(canExecute),
                          [this](const std::string& command, std::exception_ptr error) { ReportCommandError(command, error); });
}

void MainWindowViewModel::Spawn(asio::awaitable<void> flow, std::string tag) {
    // The tag is passed as a copy because the lambda captures it too. The order in which arguments
    // are evaluated is not fixed, so moving it here could leave the lambda with an empty tag. The
    // handler may use this, since the scope calls it only while open.
    lifetime_.Spawn(std::move(flow), tag, [this, tag](std::exception_ptr error) { ReportCommandError(tag, error); });
}

Command* MainWindowViewModel::DismissGlobalAlertCommand() {
    // Made on first use and then kept, as with the other commands here: repeated reads return the
    // same object, so bindings and connections made to it stay valid.
    if (!dismissGlobalAlertCommand_)
        dismissGlobalAlertCommand_ = MakeSync("DismissGlobalAlertCommand", [this](const QVariant&) { DismissGlobalAlert(); });
    return dismissGlobalAlertCommand_;
}

Command* MainWindowViewModel::ShowRelayGuidanceCommand() {
    if (!showRelayGuidanceCommand_)
        showRelayGuidanceCommand_ = MakeSync("ShowRelayGuidanceCommand", [this](const QVariant&) { ShowRelayGuidance(); });
    return showRelayGuidanceCommand_;
}

// Settings, Account and About are not reachable while a host or join attempt runs: the attempt's own
// triggers (Wait, EnterRoom) would be refused there and its session would run without the room view.
Command* MainWindowViewModel::OpenSettingsCommand() {
    if (!openSettingsCommand_)
        openSettingsCommand_ = MakeSync("OpenSettingsCommand", [this](const QVariant&) { OpenSettings(); },
                                        [this](const QVariant&) { return !isConnecting_; });
    return openSettingsCommand_;
}

Command* MainWindowViewModel::OpenAboutCommand() {
    // The can-execute check reads isConnecting_ when asked; SetIsConnecting is what makes the
    // button ask again.
    if (!openAboutCommand_)
        openAboutCommand_ = MakeSync("OpenAboutCommand", [this](const QVariant&) { OpenAbout(); },
                                     [this](const QVariant&) { return !isConnecting_; });
    return openAboutCommand_;
}

Command* MainWindowViewModel::CloseAboutCommand() {
    if (!closeAboutCommand_)
        closeAboutCommand_ = MakeSync("CloseAboutCommand", [this](const QVariant&) { CloseAbout(); });
    return closeAboutCommand_;
}

Command* MainWindowViewModel::OpenAccountCommand() {
    if (!openAccountCommand_)
        openAccountCommand_ = MakeSync("OpenAccountCommand", [this](const QVariant&) { OpenAccount(); },
                                       [this](const QVariant&) { return !isConnecting_; });
    return openAccountCommand_;
}

void MainWindowViewModel::DismissGlobalAlert() { HideBanner(); }

void MainWindowViewModel::ShowRelayGuidance() {
    // The advice applies to a relayed connection only, so a call that comes when relay mode is off
    // shows nothing.
    if (!isRelayModeActive_) return;
    ShowBanner(QStringLiteral("Relay Mode Active"),
               QStringLiteral("For better speed, try:\n"
                              "1. Ask your ISP/IT department to avoid symmetric NAT when possible.\n"
                              "2. Make sure outbound and inbound UDP traffic is allowed.\n"
                              "3. Set a fixed port in settings and configure UDP port forwarding on your router/firewall.\n"
                              "4. Contact your IT department/network support to allow P2P QUIC traffic.\n"
                              "5. If this seems like a bug, contact Tallowick support: ") +
                   WebSite::WithoutScheme(WebSite::Page(QStringLiteral("support"))) + QStringLiteral("."),
               NotificationType::Warning);
}

// These four ignore the result of TryFire: where the current state does not permit the trigger,
// the call changes nothing and the user sees no message.
void MainWindowViewModel::OpenSettings() { TryFire(AppTrigger::OpenSettings); }
void MainWindowViewModel::OpenAbout() { TryFire(AppTrigger::OpenAbout); }
void MainWindowViewModel::CloseAbout() { TryFire(AppTrigger::CloseAbout); }
void MainWindowViewModel::OpenAccount() { TryFire(AppTrigger::OpenAccount); }

asio::awaitable<void> MainWindowViewModel::HandleJoinDeepLink(QString code) {
    // The coroutine may get its turn after the view model was disposed; it then ends before
    // touching a command.
    if (disposed_) co_return;
    Command* join = JoinRoomCommand();
    if (!join->CanExecute()) {
        // One join at a time: a link and a clipboard invitation at start must not run two.
        Log::Information("[UI] A join is already running; the invitation for code {Code} was dropped", code.toStdString());
        co_return;
    }
    // Execute() below is called without an argument, so the code has to be in RoomCode before the
    // join starts.
    SetRoomCode(code);
    // The join's run belongs to the session flow, as a click's does (the command spawns it in the flow's scope);
    // the caller waits for its end here, in the view model's own scope, which Dispose closes before the flows.
    auto ended = std::make_shared<OneShot<void>>();
    // Connected before Execute, so that a run that ends quickly is not missed. The lambda shares
    // ownership of the one-shot and does not refer to this coroutine's frame, which may be
    // destroyed first.
    const auto connection = QObject::connect(join, &Command::Completed, join, [ended] { ended->TryComplete(); });
    // Waits only when a run really started; after a refused Execute there might be no Completed
    // signal to end the wait.
    if (join->Execute()) {
        try {
            // A cancelled wait ends like a finished one, so the caller gets no exception. If the
            // scope closes while the coroutine is parked here, its frame is destroyed without
            // resuming and the disconnect below does not run.
            co_await ended->WaitAsync(lifetime_.Token());
        } catch (const OperationCanceledException&) {
        }
    }
    // The join command outlives this call. Without the disconnect, each invitation would leave one
    // more handler on it.
    QObject::disconnect(connection);
}

// ---------------------------------------------------------------------------------------------------------
// Toasts and banners
// ---------------------------------------------------------------------------------------------------------

void MainWindowViewModel::SetNotificationManager(IToastHost* host) { toastHost_ = host; }

// The cast gives null for an object that is not a toast host, and for null itself. From then on
// toasts are dropped until another host is attached.
void MainWindowViewModel::AttachToastHost(QObject* host) { SetNotificationManager(dynamic_cast<IToastHost*>(host)); }

asio::awaitable<void> MainWindowViewModel::DelayAsync(std::chrono::milliseconds delay, CancellationToken token) {
    // Not an Asio timer bound to a cancellation slot: the UI executor never runs work inline, so a slot's
    // cancellation could be delivered after the timer's operation had ended (a use after free).
    co_await Pause(delay, std::move(token));
}

void MainWindowViewModel::ShowToast(const QString& title, const QString& message, NotificationType kind) {
    // The local copy keeps the bridge alive through the Post call. The posted work holds a
    // QPointer and copies of the texts, so it finds null instead of a destroyed view model if it
    // runs late.
    auto bridge = bridge_;
    QPointer<MainWindowViewModel> self(this);
    bridge->Post([self, title, message, kind] {
        if (!self || !self->toastHost_) return; // no host yet: dropped, not kept for later
        self->toastHost_->Show(Toast{title.toStdString(), message.toStdString(), kind, self->deps_.Timings.ToastExpiry});
    });
}

void MainWindowViewModel::ShowBanner(const QString& title, const QString& text, NotificationType kind) {
    auto bridge = bridge_;
    QPointer<MainWindowViewModel> self(this);
    bridge->Post([self, title, text, kind] {
        if (!self) return;
        self->SetGlobalAlertTitle(title);
        self->SetGlobalAlertText(text);
        self->SetGlobalAlertType(kind);
        // Made visible last: title, text and colour are already in place, so the banner does not
        // appear with the contents of the one before.
        self->SetIsGlobalAlertVisible(true);
    });
}

// Works in the call itself, not through the bridge as ShowBanner does, so it has to be called on
// the UI thread.
void MainWindowViewModel::HideBanner() { SetIsGlobalAlertVisible(false); }

void MainWindowViewModel::MarkRelayModeActive() { SetIsRelayModeActive(true); }

// ---------------------------------------------------------------------------------------------------------
// The application state machine
// ---------------------------------------------------------------------------------------------------------

void MainWindowViewModel::InitializeMachine() {
    // The machine keeps no state of its own: it reads state_ through the first function and writes
    // it through StoreState. Every transition therefore also sends the property notifications and
    // updates the wake lock.
    machine_ = std::make_unique<StateMachine<AppState, AppTrigger>>([this] { return state_; },
                                                                    [this](AppState s) { StoreState(s); });
    auto& m = *machine_;
    using S = AppState;
    using T = AppTrigger;
    m.Configure(S::Eula).Permit(T::AcceptEula, S::Lobby).Ignore(T::Disconnect).Ignore(T::Cancel);
    // The Lobby is where the other screens and both ways into a room start. EnterRoom is permitted
    // here as well as from WaitingForConnection, so a session can begin without the waiting state.
    // Disconnect and Cancel leave the Lobby as it is.
    m.Configure(S::Lobby)
        .Permit(T::ShowEula, S::Eula)
        .Permit(T::Wait, S::WaitingForConnection)
        .Permit(T::EnterRoom, S::InRoom_Idle)
        .Permit(T::OpenSettings, S::Settings)
        .Permit(T::OpenAbout, S::About)
        .Permit(T::OpenAccount, S::Account)
        .Ignore(T::Disconnect)
        .Ignore(T::Cancel);
    // Disconnect is the way back to the Lobby from here; Cancel is ignored, so cancelling a batch
    // does not end the wait for a peer.
    m.Configure(S::WaitingForConnection)
        .Permit(T::EnterRoom, S::InRoom_Idle)
        .Permit(T::Disconnect, S::Lobby)
        .Ignore(T::Cancel);
    // A batch starts in one of two ways. Through InRoom_Gathering, EnterGathering marks this side
    // as the sender. Straight to InRoom_Negotiating, isSending_ is still false from EnterIdle
    // unless a flow has set it, which is how an incoming offer is told apart.
    m.Configure(S::InRoom_Idle)
        .Permit(T::StartGathering, S::InRoom_Gathering)
        .Permit(T::StartNegotiation, S::InRoom_Negotiating)
        .Permit(T::Disconnect, S::Lobby)
        .OnEntry([this] { EnterIdle(); });
    m.Configure(S::InRoom_Gathering)
        .Permit(T::StartNegotiation, S::InRoom_Negotiating)
        .Permit(T::Cancel, S::InRoom_Idle)
        .Permit(T::Disconnect, S::Lobby)
        .OnEntry([this] { EnterGathering(); });
    m.Configure(S::InRoom_Negotiating)
        .Permit(T::AcceptOffer, S::InRoom_Transferring)
        .Permit(T::Cancel, S::InRoom_Idle)
        .Permit(T::Disconnect, S::Lobby)
        .OnEntry([this] { EnterNegotiating(); });
    // FinishTransfer and Cancel both lead to InRoom_Idle, where EnterIdle clears the progress.
    // Pause goes elsewhere, so the progress reached so far is kept.
    m.Configure(S::InRoom_Transferring)
        .Permit(T::FinishTransfer, S::InRoom_Idle)
        .Permit(T::Cancel, S::InRoom_Idle)
        .Permit(T::Pause, S::InRoom_Paused)
        .Permit(T::Disconnect, S::Lobby)
        .OnEntry([this] { EnterTransferring(); });
    // Has no entry action: progress and flags stay as the transfer left them. FinishTransfer is
    // not permitted here, so a paused transfer has to be resumed before it can finish.
    m.Configure(S::InRoom_Paused)
        .Permit(T::Resume, S::InRoom_Transferring)
        .Permit(T::Cancel, S::InRoom_Idle)
        .Permit(T::Disconnect, S::Lobby);
    m.Configure(S::Settings).Permit(T::CloseSettings, S::Lobby).Permit(T::OpenAbout, S::About).Ignore(T::Disconnect);
    m.Configure(S::About).Permit(T::CloseAbout, S::Settings).Ignore(T::Disconnect);
    m.Configure(S::Account).Permit(T::CloseAccount, S::Lobby).Permit(T::Open2fa, S::TwoFactorVerification);
    // Leads back to Account, not to the Lobby; leaving from here takes Close2fa and then
    // CloseAccount.
    m.Configure(S::TwoFactorVerification).Permit(T::Close2fa, S::Account);
    m.OnTransitioned([this](const auto& t) { OnTransition(t.Source, t.Destination, t.Trigger); });
}

void MainWindowViewModel::StoreState(AppState state) {
    // Storing the current state again announces nothing and leaves the wake lock alone.
    if (state_ == state) return;
    emit PropertyChanging(QStringLiteral("State"));
    state_ = state;
    // Sent after state_ is stored, so a handler that reads these properties back gets the values
    // of the new state.
    for (const char* name : {"State", "IsInRoom", "CanExitRoom", "CanCancelBatchOffer", "IsSleepPrevented"}) Notify(name);
    UpdateWakeLock();
}

void MainWindowViewModel::UpdateWakeLock() {
    if (!deps_.WakeLock || disposed_) return;
    if (IsSleepPrevented()) {
        // Called on each state change inside the range, so the calls are not paired: Idle,
        // Gathering, Negotiating gives three Lock calls, and leaving the room for the Lobby gives
        // one Release. The wake lock has to treat a repeated Lock as one.
        deps_.WakeLock->Lock();
    } else {
        deps_.WakeLock->Release();
    }
}

// False until InitializeMachine has built the machine.
bool MainWindowViewModel::CanFire(AppTrigger trigger) const { return machine_ && machine_->CanFire(trigger); }

bool MainWindowViewModel::TryFire(AppTrigger trigger) {
    // Without a dispatcher the caller is taken to be on the UI thread, and the trigger fires
    // directly.
    if (dispatcher_ && !dispatcher_->IsUiThread()) {
        // Never block a core thread on the UI thread: the firing is posted, in order with toasts and banners.
        QPointer<MainWindowViewModel> self(this);
        bridge_->Post([self, trigger] {
            if (self) self->FireCore(trigger);
        });
        // Here true means posted, not taken: by the time FireCore runs, the state may have changed
        // and the trigger be refused. Only a call on the UI thread returns the real outcome.
        return true;
    }
    return FireCore(trigger);
}

bool MainWindowViewModel::FireCore(AppTrigger trigger) {
    try {
        // A trigger that the current state does not permit is an ordinary false, without a log
        // entry, so callers may fire one without checking first.
        if (!machine_ || !machine_->CanFire(trigger)) return false;
        machine_->Fire(trigger);
        // Reached once the entry action and OnTransition have run without throwing. An exception
        // from either ends in the handler below, where false does not prove that the state is
        // unchanged, since StoreState may already have run.
        return true;
    } catch (...) {
        Log::Error(std::current_exception(), "[UI State] Failed to fire trigger {Trigger} from state {State}",
                   ToString(trigger), ToString(state_));
        return false;
    }
}

void MainWindowViewModel::Flash() {
    if (deps_.Ui) deps_.Ui->FlashMainWindow();
}

void MainWindowViewModel::OnTransition(AppState source, AppState destination, AppTrigger trigger) {
    Log::Debug("[UI State] {Source} -> {Destination} via {Trigger}", ToString(source), ToString(destination),
               ToString(trigger));
    // Applies to both ways out of waiting, a peer arriving or a disconnect, so the countdown does
    // not run on in the room or the Lobby. The session flow has to exist before the machine can
    // leave this state.
    if (source == AppState::WaitingForConnection) session_->StopRoomExpiryTimer();

    // The window flashes for a session that begins, an offer from the peer, a batch that ends or
    // is cancelled, and a session that ends. A host who stops waiting does not get it:
    // WaitingForConnection to Lobby fails the last test. The entry action of InRoom_Negotiating
    // leaves isSending_ alone, so the second test does not depend on whether it has run.
    const bool flash =
        (destination == AppState::InRoom_Idle && trigger == AppTrigger::EnterRoom) ||
        (destination == AppState::InRoom_Negotiating && !isSending_) ||
        (destination == AppState::InRoom_Idle && (trigger == AppTrigger::FinishTransfer || trigger == AppTrigger::Cancel)) ||
        (destination == AppState::Lobby && trigger == AppTrigger::Disconnect && source != AppState::WaitingForConnection);
    if (flash) Flash();

    if (destination == AppState::Lobby && trigger == AppTrigger::Disconnect) {
        // The code is cleared after a disconnect only. Coming back to the Lobby from Settings or
        // Account keeps it, so a code typed before the visit is still there.
        SetRoomCode(QStringLiteral(""));
    } else if (destination == AppState::InRoom_Idle && trigger == AppTrigger::EnterRoom) {
        ShowToast(QStringLiteral("Session Joined"),
                  QStringLiteral("Successfully connected to the peer. You can now securely share files."),
                  NotificationType::Success);
    } else if (destination == AppState::InRoom_Transferring &&
               (trigger == AppTrigger::AcceptOffer || trigger == AppTrigger::StartTransfer)) {
        ShowToast(QStringLiteral("Transfer Started"), QStringLiteral("File transfer in progress."), NotificationType::Information);
    } else if (destination == AppState::InRoom_Transferring && trigger == AppTrigger::Resume) {
        // InRoom_Transferring is entered again after a pause; the trigger is what separates this
        // from a transfer that has just started.
        ShowToast(QStringLiteral("Transfer Resumed"), QStringLiteral("The file transfer has been resumed."),
                  NotificationType::Information);
    } else if (destination == AppState::InRoom_Paused && trigger == AppTrigger::Pause) {
        ShowToast(QStringLiteral("Transfer Paused"), QStringLiteral("The file transfer has been paused."),
                  NotificationType::Warning);
    }
}

// Runs on each entry to InRoom_Idle, whether a session began or a batch ended or was cancelled.
// SuccessMessage and ReceivedOutputPath are left alone on purpose of the display: the result of
// the last batch stays visible until the next one begins.
void MainWindowViewModel::EnterIdle() {
    SetIsProgressVisible(false);
    SetIsTransferInitiated(false);
    SetIsSending(false);
    SetProgressPercentage(0);
    SetProgressText(QStringLiteral(""));
    SetStatusMessage(QStringLiteral(""));
}

void MainWindowViewModel::EnterGathering() {
    // Set before negotiation starts, because EnterNegotiating, CanCancelBatchOffer and the flash
    // test in OnTransition read it to tell a send from a receive.
    SetIsSending(true);
    SetIsTransferInitiated(true);
    SetSuccessMessage(QString());
    SetReceivedOutputPath(QString());
}

void MainWindowViewModel::EnterNegotiating() {
    SetIsTransferInitiated(true);
    SetSuccessMessage(QString());
    // On the receiving side the path of the last batch survives while the new offer is being
    // answered. If the offer is declined, the path is still there; if it is accepted,
    // EnterTransferring clears it.
    if (isSending_) SetReceivedOutputPath(QString());
}

void MainWindowViewModel::EnterTransferring() {
    // Also runs after Resume. The percentage and text are not reset here, so a resumed transfer
    // continues from the progress shown before the pause.
    SetIsProgressVisible(true);
    SetReceivedOutputPath(QString());
}

} // namespace Merrowgate::Gui
