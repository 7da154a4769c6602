#pragma once
// The main window's view model: the binding surface of every panel (properties, commands, signals), the
// application state machine, toasts and banners, and the flows it composes.
//
// The work a view model starts is owned by the flow that starts it. Each flow is an object of its own
// (MainWindowFlow) with its own FlowScope and its own state, and reaches the view model only through
// MainWindowSurface, which the view model implements (the binding surface, the bridge, the settings record,
// and the hand-overs between flows):
//   SessionFlow   hosting, joining, leaving, role swap, relay, the countdown; the attempt and the current peer
//   SendFlow      staging, sending, withdrawing an offer, pause/resume/cancel, resending a pending send
//   ReceiveFlow   incoming offers and their dialog, receiving, the pending-transfers list
//   AccountFlow   settings, speed limits, the things the system opens, sign-in and the account
// The view model keeps its own scope (lifetime_) for its start-up work (update check, QUIC check) and deep
// links; its getters, setters and command getters stay here and forward to the flows. An asynchronous
// command's runs belong to its flow (made with the flow's executor).
//
// Files: MainWindowViewModel.cpp (properties, state machine, toasts, banners), MainWindowViewModelLifecycle.cpp
// (construction, EULA gate, update and QUIC checks, Dispose), and the command getters and forwarders per flow in
// MainWindowViewModelSession.cpp, MainWindowViewModelTransfer.cpp (with the transfer half of the peer wiring:
// the transition mapping, progress and outcomes) and MainWindowViewModelSettings.cpp.
//
// Dispose (idempotent) detaches the bridge, closes the view model's scope, then disposes the flows in an order
// in which no flow waits on one disposed before it: send (it awaits the receive flow's pending-list load),
// receive (an offer still in its dialog is rejected before this side leaves), session (the peer leaves), account.
// The flows are destroyed before every member they use.
//
// Threads: everything here runs on the UI thread. Core events are re-posted through the bridge (detached by
// Dispose: late events are dropped); the flows' coroutines co_await the core and resume on the UI thread through
// their scope's executor, and none resumes once its flow is disposed. ShowToast, ShowBanner and TryFire may be
// called from any thread: they post.
#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shell/AccountRecords.h"
#include "Shell/AppConfig.h"
#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/StateMachine.h"
#include "Transfer/PeerTypes.h"
#include "ViewModels/AppState.h"
#include "ViewModels/Command.h"
#include "ViewModels/FlowScope.h"
#include "ViewModels/MainWindowDependencies.h"
#include "ViewModels/MainWindowSurface.h"
#include "ViewModels/PendingTransfersModel.h"
#include "ViewModels/StagedItemsModel.h"
#include "ViewModels/UiDispatcher.h"
#include "ViewModels/ViewModelBase.h"

namespace Merrowgate {
template <class T>
class OneShot;
namespace Transfer {
class ProgressInfo;
}
} // namespace Merrowgate

namespace Merrowgate::Gui {

class IPeerSession;
class IToastHost;
class PendingTransferDisplay;
class FileOfferDialogViewModel;
class SettingsWriter;
class AccountFlow;
class SessionFlow;
class SendFlow;
class ReceiveFlow;

class MainWindowViewModel : public ViewModelBase, private MainWindowSurface {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object")

    Q_PROPERTY(Merrowgate::Gui::AppStates::AppState State READ State NOTIFY StateChanged)
    Q_PROPERTY(QString RoomCode READ RoomCode WRITE SetRoomCode NOTIFY RoomCodeChanged)
    Q_PROPERTY(QString StatusMessage READ StatusMessage NOTIFY StatusMessageChanged)
    Q_PROPERTY(QString ConnectionPhase READ ConnectionPhase NOTIFY ConnectionPhaseChanged)
    Q_PROPERTY(bool IsConnecting READ IsConnecting NOTIFY IsConnectingChanged)
    Q_PROPERTY(double ProgressPercentage READ ProgressPercentage NOTIFY ProgressPercentageChanged)
    Q_PROPERTY(QString ProgressText READ ProgressText NOTIFY ProgressTextChanged)
    Q_PROPERTY(bool UseFixedPort READ UseFixedPort WRITE SetUseFixedPort NOTIFY UseFixedPortChanged)
    Q_PROPERTY(QString FixedPortText READ FixedPortText WRITE SetFixedPortText NOTIFY FixedPortTextChanged)
    Q_PROPERTY(bool IsUploadLimitEnabled READ IsUploadLimitEnabled WRITE SetIsUploadLimitEnabled NOTIFY IsUploadLimitEnabledChanged)
    Q_PROPERTY(QString UploadLimitValueText READ UploadLimitValueText WRITE SetUploadLimitValueText NOTIFY UploadLimitValueTextChanged)
    Q_PROPERTY(int UploadLimitUnitIndex READ UploadLimitUnitIndex WRITE SetUploadLimitUnitIndex NOTIFY UploadLimitUnitIndexChanged)
    Q_PROPERTY(bool IsDownloadLimitEnabled READ IsDownloadLimitEnabled WRITE SetIsDownloadLimitEnabled NOTIFY IsDownloadLimitEnabledChanged)
    Q_PROPERTY(QString DownloadLimitValueText READ DownloadLimitValueText WRITE SetDownloadLimitValueText NOTIFY DownloadLimitValueTextChanged)
    Q_PROPERTY(int DownloadLimitUnitIndex READ DownloadLimitUnitIndex WRITE SetDownloadLimitUnitIndex NOTIFY DownloadLimitUnitIndexChanged)
    Q_PROPERTY(QString SignalingServerText READ SignalingServerText NOTIFY SignalingServerTextChanged)
    Q_PROPERTY(QString StunServerText READ StunServerText NOTIFY StunServerTextChanged)
    Q_PROPERTY(QString ReceivedOutputPath READ ReceivedOutputPath NOTIFY ReceivedOutputPathChanged)
    Q_PROPERTY(QString SuccessMessage READ SuccessMessage NOTIFY SuccessMessageChanged)
    Q_PROPERTY(bool IsTransferInitiated READ IsTransferInitiated NOTIFY IsTransferInitiatedChanged)
    Q_PROPERTY(bool IsProgressVisible READ IsProgressVisible NOTIFY IsProgressVisibleChanged)
    Q_PROPERTY(bool IsSending READ IsSending NOTIFY IsSendingChanged)
    Q_PROPERTY(bool IsRelayModeActive READ IsRelayModeActive NOTIFY IsRelayModeActiveChanged)
    Q_PROPERTY(QString RoomExpiryCountdown READ RoomExpiryCountdown NOTIFY RoomExpiryCountdownChanged)
    Q_PROPERTY(bool IsUpdateAvailable READ IsUpdateAvailable NOTIFY IsUpdateAvailableChanged)
    Q_PROPERTY(QString LoginEmail READ LoginEmail WRITE SetLoginEmail NOTIFY LoginEmailChanged)
    Q_PROPERTY(QString LoginPassword READ LoginPassword WRITE SetLoginPassword NOTIFY LoginPasswordChanged)
    Q_PROPERTY(QString LoginOtpCode READ LoginOtpCode WRITE SetLoginOtpCode NOTIFY LoginOtpCodeChanged)
    Q_PROPERTY(bool LoginRequires2fa READ LoginRequires2fa NOTIFY LoginRequires2faChanged)
    Q_PROPERTY(QString LoginErrorMessage READ LoginErrorMessage NOTIFY LoginErrorMessageChanged)
    Q_PROPERTY(bool IsGlobalAlertVisible READ IsGlobalAlertVisible NOTIFY IsGlobalAlertVisibleChanged)
    Q_PROPERTY(QString GlobalAlertTitle READ GlobalAlertTitle NOTIFY GlobalAlertTitleChanged)
    Q_PROPERTY(QString GlobalAlertText READ GlobalAlertText NOTIFY GlobalAlertTextChanged)
    Q_PROPERTY(Merrowgate::Gui::NotificationTypes::NotificationType GlobalAlertType READ GlobalAlertType NOTIFY GlobalAlertTypeChanged)
    Q_PROPERTY(bool CanAcceptEula READ CanAcceptEula WRITE SetCanAcceptEula NOTIFY CanAcceptEulaChanged)
    Q_PROPERTY(bool IsEulaUpdate READ IsEulaUpdate NOTIFY IsEulaUpdateChanged)
    Q_PROPERTY(bool IsInRoom READ IsInRoom NOTIFY IsInRoomChanged)
    Q_PROPERTY(bool CanExitRoom READ CanExitRoom NOTIFY CanExitRoomChanged)
    Q_PROPERTY(bool CanCancelBatchOffer READ CanCancelBatchOffer NOTIFY CanCancelBatchOfferChanged)
    Q_PROPERTY(bool IsSleepPrevented READ IsSleepPrevented NOTIFY IsSleepPreventedChanged)
    Q_PROPERTY(bool CanResume READ CanResume NOTIFY CanResumeChanged)
    Q_PROPERTY(bool CanSend READ CanSend NOTIFY CanSendChanged)
    Q_PROPERTY(QString InvitePreview READ InvitePreview NOTIFY InvitePreviewChanged)
    Q_PROPERTY(bool IsSpeedLimitsActive READ IsSpeedLimitsActive NOTIFY IsSpeedLimitsActiveChanged)
    Q_PROPERTY(bool CanOpenReceivedPath READ CanOpenReceivedPath NOTIFY CanOpenReceivedPathChanged)
    Q_PROPERTY(QString RelayWarningTooltip READ RelayWarningTooltip CONSTANT)
    Q_PROPERTY(QString EulaText READ EulaText NOTIFY EulaTextChanged)
    Q_PROPERTY(QColor GlobalAlertColor READ GlobalAlertColor NOTIFY GlobalAlertColorChanged)
    Q_PROPERTY(bool IsSubscriptionActive READ IsSubscriptionActive NOTIFY IsSubscriptionActiveChanged)
    Q_PROPERTY(QString LoggedInEmail READ LoggedInEmail NOTIFY LoggedInEmailChanged)
    Q_PROPERTY(bool IsLoggedIn READ IsLoggedIn NOTIFY IsLoggedInChanged)
    Q_PROPERTY(bool HasWorkspace READ HasWorkspace NOTIFY HasWorkspaceChanged)
    Q_PROPERTY(QString BlockUnknownText READ BlockUnknownText NOTIFY BlockUnknownTextChanged)
    Q_PROPERTY(QString TwoFactorText READ TwoFactorText NOTIFY TwoFactorTextChanged)
    Q_PROPERTY(QString AuditLoggingText READ AuditLoggingText NOTIFY AuditLoggingTextChanged)
    Q_PROPERTY(QString InternalOnlyText READ InternalOnlyText NOTIFY InternalOnlyTextChanged)
    Q_PROPERTY(QString FormattedPlanType READ FormattedPlanType NOTIFY FormattedPlanTypeChanged)
    Q_PROPERTY(bool HasPaidPlan READ HasPaidPlan NOTIFY HasPaidPlanChanged)
    Q_PROPERTY(Merrowgate::Gui::StagedItemsModel* StagedItems READ StagedItemsRows CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::PendingTransfersModel* PendingTransfers READ PendingTransfersRows CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::PendingSendTransfersModel* PendingSendTransfers READ PendingSendTransfersRows CONSTANT)
    Q_PROPERTY(bool HasPendingTransfers READ HasPendingTransfers NOTIFY HasPendingTransfersChanged)
    Q_PROPERTY(bool HasPendingSendTransfers READ HasPendingSendTransfers NOTIFY HasPendingSendTransfersChanged)
    Q_PROPERTY(QString CreditsText READ CreditsText CONSTANT)
    Q_PROPERTY(QString AppVersionText READ AppVersionText CONSTANT)
    // Settings and account: the workspace's display name (announced with HasWorkspace).
    Q_PROPERTY(QString WorkspaceName READ WorkspaceName NOTIFY HasWorkspaceChanged)
    Q_PROPERTY(Merrowgate::Gui::Command* AcceptEulaCommand READ AcceptEulaCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* ApplyUpdateCommand READ ApplyUpdateCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* DismissGlobalAlertCommand READ DismissGlobalAlertCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* ShowRelayGuidanceCommand READ ShowRelayGuidanceCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* OpenSettingsCommand READ OpenSettingsCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* OpenAboutCommand READ OpenAboutCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* CloseAboutCommand READ CloseAboutCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* OpenAccountCommand READ OpenAccountCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* CloseAccountCommand READ CloseAccountCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* LoginCommand READ LoginCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* Close2faCommand READ Close2faCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* LogoutCommand READ LogoutCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* SyncSubscriptionCommand READ SyncSubscriptionCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* OpenUrlCommand READ OpenUrlCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* SeeLogsCommand READ SeeLogsCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* OpenReceivedPathCommand READ OpenReceivedPathCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* SaveSettingsCommand READ SaveSettingsCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* CloseSettingsCommand READ CloseSettingsCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* OpenSpeedLimitsCommand READ OpenSpeedLimitsCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* SaveSpeedLimitsCommand READ SaveSpeedLimitsCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* CreateRoomCommand READ CreateRoomCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* JoinRoomCommand READ JoinRoomCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* CopyRoomCodeCommand READ CopyRoomCodeCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* CopyInviteCommand READ CopyInviteCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* CancelWaitingForPeerCommand READ CancelWaitingForPeerCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* BackToLobbyCommand READ BackToLobbyCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* BrowseFilesCommand READ BrowseFilesCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* BrowseFoldersCommand READ BrowseFoldersCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* RemoveStagedItemCommand READ RemoveStagedItemCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* ClearStagedItemsCommand READ ClearStagedItemsCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* SendFilesCommand READ SendFilesCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* CancelBatchOfferCommand READ CancelBatchOfferCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* PauseTransferCommand READ PauseTransferCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* ResumeTransferCommand READ ResumeTransferCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* CancelTransferCommand READ CancelTransferCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* RefreshPendingTransfersCommand READ RefreshPendingTransfersCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* RemovePendingTransferCommand READ RemovePendingTransferCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* SendPendingTransferCommand READ SendPendingTransferCommand CONSTANT)

public:
    // Builds the view model on the UI thread: loads the settings and the cached account record, runs the
    // EULA gate, queues the pending-list refresh and starts the update check and the account client's
    // initialisation (neither awaited).
    explicit MainWindowViewModel(MainWindowDependencies dependencies, QObject* parent = nullptr);
    ~MainWindowViewModel() override;

    // ---- Observable properties (setters follow the setter rule of ViewModelBase) ----
    AppState State() const noexcept { return state_; }
    const QString& RoomCode() const noexcept { return roomCode_; }
    const QString& StatusMessage() const noexcept { return statusMessage_; }
    const QString& ConnectionPhase() const noexcept { return connectionPhase_; }
    bool IsConnecting() const noexcept { return isConnecting_; }
    double ProgressPercentage() const noexcept { return progressPercentage_; }
    const QString& ProgressText() const noexcept { return progressText_; }
    bool UseFixedPort() const noexcept { return useFixedPort_; }
    const QString& FixedPortText() const noexcept { return fixedPortText_; }
    bool IsUploadLimitEnabled() const noexcept { return isUploadLimitEnabled_; }
    const QString& UploadLimitValueText() const noexcept { return uploadLimitValueText_; }
    int UploadLimitUnitIndex() const noexcept { return uploadLimitUnitIndex_; }
    bool IsDownloadLimitEnabled() const noexcept { return isDownloadLimitEnabled_; }
    const QString& DownloadLimitValueText() const noexcept { return downloadLimitValueText_; }
    int DownloadLimitUnitIndex() const noexcept { return downloadLimitUnitIndex_; }
    const QString& SignalingServerText() const noexcept { return signalingServerText_; }
    const QString& StunServerText() const noexcept { return stunServerText_; }
    const QString& ReceivedOutputPath() const noexcept { return receivedOutputPath_; }
    const QString& SuccessMessage() const noexcept { return successMessage_; }
    bool IsTransferInitiated() const noexcept { return isTransferInitiated_; }
    bool IsProgressVisible() const noexcept { return isProgressVisible_; }
    bool IsSending() const noexcept { return isSending_; }
    bool IsRelayModeActive() const noexcept { return isRelayModeActive_; }
    const QString& RoomExpiryCountdown() const noexcept { return roomExpiryCountdown_; }
    bool IsUpdateAvailable() const noexcept { return isUpdateAvailable_; }
    const QString& LoginEmail() const noexcept { return loginEmail_; }
    const QString& LoginPassword() const noexcept { return loginPassword_; }
    const QString& LoginOtpCode() const noexcept { return loginOtpCode_; }
    bool LoginRequires2fa() const noexcept { return loginRequires2fa_; }
    const QString& LoginErrorMessage() const noexcept { return loginErrorMessage_; }
    bool IsGlobalAlertVisible() const noexcept { return isGlobalAlertVisible_; }
    const QString& GlobalAlertTitle() const noexcept { return globalAlertTitle_; }
    const QString& GlobalAlertText() const noexcept { return globalAlertText_; }
    NotificationType GlobalAlertType() const noexcept { return globalAlertType_; }
    bool CanAcceptEula() const noexcept { return canAcceptEula_; }
    bool IsEulaUpdate() const noexcept { return isEulaUpdate_; }

    // Derived values (computed on every read).
    bool IsInRoom() const noexcept;
    bool CanExitRoom() const noexcept;
    bool CanCancelBatchOffer() const noexcept;
    bool IsSleepPrevented() const noexcept;
    bool CanResume() const;
    bool CanSend() const noexcept;
    QString InvitePreview() const;
    bool IsSpeedLimitsActive() const noexcept;
    bool CanOpenReceivedPath() const noexcept;
    QString RelayWarningTooltip() const;
    QString EulaText() const;
    QColor GlobalAlertColor() const;
    bool IsSubscriptionActive() const;
    QString LoggedInEmail() const;
    bool IsLoggedIn() const;
    bool HasWorkspace() const;
    QString BlockUnknownText() const;
    QString TwoFactorText() const;
    QString AuditLoggingText() const;
    QString InternalOnlyText() const;
    QString FormattedPlanType() const;
    bool HasPaidPlan() const;
    const QStringList& StagedItems() const noexcept { return stagedItems_->Paths(); }
    StagedItemsModel* StagedItemsRows() const noexcept { return stagedItems_; }
    QList<QObject*> PendingTransfers() const;
    // The pending rows (the receive flow's list).
    const QList<PendingTransferDisplay*>& PendingRows() const noexcept;
    QList<QObject*> PendingSendTransfers() const;
    // The same rows as list models for the views (the receive flow's).
    PendingTransfersModel* PendingTransfersRows();
    PendingSendTransfersModel* PendingSendTransfersRows();
    bool HasPendingTransfers() const noexcept;
    bool HasPendingSendTransfers() const;
    QString CreditsText() const;
    QString AppVersionText() const;
    QString WorkspaceName() const;

    // The account record (compared by identity: a reloaded record always notifies).
    const std::shared_ptr<const SubscriptionInfo>& GetSubscriptionInfo() const noexcept { return subscriptionInfo_; }
    void SetSubscriptionInfo(std::shared_ptr<const SubscriptionInfo> value);

    void SetRoomCode(const QString& value);
    void SetStatusMessage(const QString& value);
    void SetConnectionPhase(const QString& value);
    void SetIsConnecting(bool value);
    void SetProgressPercentage(double value);
    void SetProgressText(const QString& value);
    void SetUseFixedPort(bool value);
    void SetFixedPortText(const QString& value);
    void SetIsUploadLimitEnabled(bool value);
    void SetUploadLimitValueText(const QString& value);
    void SetUploadLimitUnitIndex(int value);
    void SetIsDownloadLimitEnabled(bool value);
    void SetDownloadLimitValueText(const QString& value);
    void SetDownloadLimitUnitIndex(int value);
    void SetSignalingServerText(const QString& value);
    void SetStunServerText(const QString& value);
    void SetReceivedOutputPath(const QString& value);
    void SetSuccessMessage(const QString& value);
    void SetIsTransferInitiated(bool value);
    void SetIsProgressVisible(bool value);
    void SetIsSending(bool value);
    void SetIsRelayModeActive(bool value);
    void SetRoomExpiryCountdown(const QString& value);
    void SetIsUpdateAvailable(bool value);
    void SetLoginEmail(const QString& value);
    void SetLoginPassword(const QString& value);
    void SetLoginOtpCode(const QString& value);
    void SetLoginRequires2fa(bool value);
    void SetLoginErrorMessage(const QString& value);
    void SetIsGlobalAlertVisible(bool value);
    void SetGlobalAlertTitle(const QString& value);
    void SetGlobalAlertText(const QString& value);
    void SetGlobalAlertType(NotificationType value);
    void SetCanAcceptEula(bool value);
    void SetIsEulaUpdate(bool value);

    // ---- Commands (created on first use; each runs the method of the same name) ----
    Command* AcceptEulaCommand();      // sync; MainWindowViewModelLifecycle.cpp
    Command* ApplyUpdateCommand();      // sync; MainWindowViewModelLifecycle.cpp
    Command* DismissGlobalAlertCommand();      // sync; MainWindowViewModel.cpp (core)
    Command* ShowRelayGuidanceCommand();      // sync; MainWindowViewModel.cpp (core)
    Command* OpenSettingsCommand();      // sync; MainWindowViewModel.cpp (core)
    Command* OpenAboutCommand();      // sync; MainWindowViewModel.cpp (core)
    Command* CloseAboutCommand();      // sync; MainWindowViewModel.cpp (core)
    Command* OpenAccountCommand();      // sync; MainWindowViewModel.cpp (core)
    Command* CloseAccountCommand();      // sync; AccountFlow
    Command* LoginCommand();      // async; AccountFlow
    Command* Close2faCommand();      // sync; AccountFlow
    Command* LogoutCommand();      // async; AccountFlow
    Command* SyncSubscriptionCommand();      // async; AccountFlow
    Command* OpenUrlCommand();      // sync; AccountFlow
    Command* SeeLogsCommand();      // sync; AccountFlow
    Command* OpenReceivedPathCommand();      // sync; AccountFlow
    Command* SaveSettingsCommand();      // sync; AccountFlow
    Command* CloseSettingsCommand();      // sync; AccountFlow
    Command* OpenSpeedLimitsCommand();      // async; AccountFlow
    Command* SaveSpeedLimitsCommand();      // sync; AccountFlow
    Command* CreateRoomCommand();      // async; SessionFlow
    Command* JoinRoomCommand();      // async; SessionFlow
    Command* CopyRoomCodeCommand();      // async; SessionFlow
    Command* CopyInviteCommand();      // async; SessionFlow
    Command* CancelWaitingForPeerCommand();      // async; SessionFlow
    Command* BackToLobbyCommand();      // async; SessionFlow
    Command* BrowseFilesCommand();      // async; SendFlow
    Command* BrowseFoldersCommand();      // async; SendFlow
    Command* RemoveStagedItemCommand();      // sync; SendFlow
    Command* ClearStagedItemsCommand();      // sync; SendFlow
    Command* SendFilesCommand();      // async; SendFlow
    Command* CancelBatchOfferCommand();      // async; SendFlow
    Command* PauseTransferCommand();      // async; SendFlow
    Command* ResumeTransferCommand();      // async; SendFlow
    Command* CancelTransferCommand();      // async; SendFlow
    Command* RefreshPendingTransfersCommand();      // async; ReceiveFlow
    Command* RemovePendingTransferCommand();      // async; ReceiveFlow
    Command* SendPendingTransferCommand();      // async; SendFlow

    // ---- State machine ----
    // On the UI thread: true when permitted or ignored (and processed), false when not allowed or when it
    // failed. From another thread the firing is posted (FIFO with toasts and banners) and true is returned:
    // no core thread ever blocks on the UI thread.
    bool TryFire(AppTrigger trigger);
    // Whether the trigger is permitted or ignored in the current state.
    bool CanFire(AppTrigger trigger) const;

    // ---- Toasts and banners (any thread; they post) ----
    void ShowToast(const QString& title, const QString& message, NotificationType kind);
    void ShowBanner(const QString& title, const QString& text, NotificationType kind);
    // Hides the banner at once (UI thread); title, text and kind stay.
    void HideBanner();
    void MarkRelayModeActive();
    // The window's toast host, handed over once the window has opened; toasts before that are dropped.
    void SetNotificationManager(IToastHost* host);
    // The same from QML: the window's ToastQueue.
    Q_INVOKABLE void AttachToastHost(QObject* host);
    IToastHost* NotificationManager() const noexcept { return toastHost_; }

    // ---- Called by the window and the application object ----
    Q_INVOKABLE void AddStagedItems(const QStringList& paths);
    // Sets the room code and runs the join through JoinRoomCommand; a second request while a join runs is
    // dropped with a log line.
    asio::awaitable<void> HandleJoinDeepLink(QString code);
    // When QUIC is unavailable: the "Unsupported Feature" box, then the main window closes.
    asio::awaitable<void> CheckQuicSupportAsync();
    Q_INVOKABLE void StartQuicSupportCheck();
    // One idempotent shutdown: bridges detached, timers stopped, background work cancelled, wake lock
    // released, the peer told it leaves (when there is time) and disposed.
    Q_INVOKABLE void Dispose();
    bool IsDisposed() const noexcept { return disposed_; }

    const ViewModelTimings& Timings() const noexcept { return deps_.Timings; }
    // Waits on the UI thread (a timer of the core's io_context that completes on the UI thread); throws
    // OperationCanceledException when the token is cancelled first.
    asio::awaitable<void> DelayAsync(std::chrono::milliseconds delay, CancellationToken token = {});
    const UiExecutor& Ui() const noexcept { return ui_; }

signals:
    void StateChanged();
    void RoomCodeChanged();
    void StatusMessageChanged();
    void ConnectionPhaseChanged();
    void IsConnectingChanged();
    void ProgressPercentageChanged();
    void ProgressTextChanged();
    void UseFixedPortChanged();
    void FixedPortTextChanged();
    void IsUploadLimitEnabledChanged();
    void UploadLimitValueTextChanged();
    void UploadLimitUnitIndexChanged();
    void IsDownloadLimitEnabledChanged();
    void DownloadLimitValueTextChanged();
    void DownloadLimitUnitIndexChanged();
    void SignalingServerTextChanged();
    void StunServerTextChanged();
    void ReceivedOutputPathChanged();
    void SuccessMessageChanged();
    void IsTransferInitiatedChanged();
    void IsProgressVisibleChanged();
    void IsSendingChanged();
    void IsRelayModeActiveChanged();
    void RoomExpiryCountdownChanged();
    void IsUpdateAvailableChanged();
    void LoginEmailChanged();
    void LoginPasswordChanged();
    void LoginOtpCodeChanged();
    void LoginRequires2faChanged();
    void LoginErrorMessageChanged();
    void IsGlobalAlertVisibleChanged();
    void GlobalAlertTitleChanged();
    void GlobalAlertTextChanged();
    void GlobalAlertTypeChanged();
    void CanAcceptEulaChanged();
    void IsEulaUpdateChanged();
    void IsInRoomChanged();
    void CanExitRoomChanged();
    void CanCancelBatchOfferChanged();
    void IsSleepPreventedChanged();
    void CanResumeChanged();
    void CanSendChanged();
    void InvitePreviewChanged();
    void IsSpeedLimitsActiveChanged();
    void CanOpenReceivedPathChanged();
    void EulaTextChanged();
    void GlobalAlertColorChanged();
    void IsSubscriptionActiveChanged();
    void LoggedInEmailChanged();
    void IsLoggedInChanged();
    void HasWorkspaceChanged();
    void BlockUnknownTextChanged();
    void TwoFactorTextChanged();
    void AuditLoggingTextChanged();
    void InternalOnlyTextChanged();
    void FormattedPlanTypeChanged();
    void HasPaidPlanChanged();
    void PendingTransfersChanged();
    void PendingSendTransfersChanged();
    void HasPendingTransfersChanged();
    void HasPendingSendTransfersChanged();
    // Settings and speed limits: asks the open speed-limits window to close (the view model never holds it).
    void CloseSpeedLimitsRequested();

protected:
    // ---- Command methods (bodies in the concern files) ----
    void AcceptEula();
    void ApplyUpdate();
    void DismissGlobalAlert();
    void ShowRelayGuidance();
    void OpenSettings();
    void OpenAbout();
    void CloseAbout();
    void OpenAccount();

    // ---- Lifecycle (MainWindowViewModelLifecycle.cpp) ----
    void RunEulaGate();
    asio::awaitable<void> CheckForUpdatesAsync();

    // ---- State machine (MainWindowViewModel.cpp) ----
    void InitializeMachine();
    void StoreState(AppState state);
    void UpdateWakeLock();
    bool FireCore(AppTrigger trigger);
    void OnTransition(AppState source, AppState destination, AppTrigger trigger);
    void EnterIdle();
    void EnterGathering();
    void EnterNegotiating();
    void EnterTransferring();
    void Flash();

public:
    // Close descriptions of the coordination server, the countdown text, the accepted room codes (SessionFlow's).
    static bool IsInvalidRoomCodeReason(const QString& reason);
    static bool IsRoomExpiredReason(const QString& reason);
    static QString FormatCountdown(int seconds);
    static bool IsAcceptableRoomCode(const QString& code);
    // True once the peer's connection has completed with true (never waits).
    static bool IsConnectedToPeer(const std::shared_ptr<IPeerSession>& peer);
    Q_INVOKABLE void StartRoomExpiryTimer(int seconds);
    const std::shared_ptr<IPeerSession>& CurrentPeer() const noexcept override;

protected:
    // ---- Progress and outcomes of the transfers (MainWindowViewModelTransfer.cpp) ----
    void HandleFileTransferCompleted(Transfer::FileTransferStatus status);
    void TrackProgress() override;

    // ---- The transfer half of the peer wiring (MainWindowViewModelTransfer.cpp) ----
    // Called through WireTransfers by the session flow for each peer it makes: the scan, acceptance, rejection,
    // offer, receive-complete and state-changed handlers and the transition mapping, each re-posted to the UI
    // thread for the current peer, and handed to the send and receive flows where they act.
    void SetPeerTransferHandlers(const std::shared_ptr<IPeerSession>& peer);
    // The transfer part of a peer disconnect (UI thread): closes the offer dialog, clears the staged items,
    // the pending batch id and the scan record, and queues a pending-list refresh.
    void ResetTransfersAfterDisconnect();
    // Posts one refresh of the pending list (the receive flow's).
    void QueuePendingTransfersRefresh() override;
    void DropPendingSendRow(const QString& batchId) override;
    asio::awaitable<void> LoadPendingTransfersAsync() override;
    void ApplyPeerTransition(const std::shared_ptr<IPeerSession>& peer, Transfer::PeerState source, Transfer::PeerState destination,
                             Transfer::PeerTrigger trigger);
    void ApplyProgress(const std::shared_ptr<IPeerSession>& peer, std::uint64_t run, const Transfer::ProgressInfo& info);
    void CloseOfferDialog() override;
    friend struct TransferTestAccess;

    // Shows an error that escaped a command or flow (already logged) as an Error toast.
    void ReportCommandError(const std::string& command, std::exception_ptr error);
    Command* MakeSync(const char* name, std::function<void(const QVariant&)> action,
                      std::function<bool(const QVariant&)> canExecute = {});
    Command* MakeAsync(const char* name, std::function<asio::awaitable<void>(QVariant)> action,
                       std::function<bool(const QVariant&)> canExecute = {});
    // An asynchronous command whose runs belong to a flow (they run in the flow's scope).
    Command* MakeAsync(const char* name, const UiExecutor& executor, std::function<asio::awaitable<void>(QVariant)> action,
                       std::function<bool(const QVariant&)> canExecute = {});
    // Starts a flow of the view model on the UI thread (not awaited); errors are logged and toasted.
    void Spawn(asio::awaitable<void> flow, std::string tag);

    MainWindowDependencies deps_;
    UiDispatcher* dispatcher_ = nullptr;
    // The view model's own coroutines: its start-up work (update and QUIC checks), its own commands, and what a
    // caller runs on Ui() (deep links). Closed first by Dispose (cancelled first): none of them resumes after
    // that, whatever core wait it was parked on. The flows have scopes of their own.
    FlowScope lifetime_;
    // lifetime_'s executor.
    UiExecutor ui_;
    std::shared_ptr<UiBridge> bridge_;
    std::unique_ptr<StateMachine<AppState, AppTrigger>> machine_;
    AppConfig config_;
    // Every write of the settings record goes through it: on the file pool, in the order made.
    std::unique_ptr<SettingsWriter> settingsWriter_;
    IToastHost* toastHost_ = nullptr;
    bool disposed_ = false;

    // Backing fields of the observable properties.
    AppState state_ = AppState::Lobby;
    QString roomCode_{QStringLiteral("")};
    QString statusMessage_{QStringLiteral("")};
    QString connectionPhase_{QStringLiteral("")};
    bool isConnecting_{false};
    double progressPercentage_{0};
    QString progressText_{QStringLiteral("")};
    bool useFixedPort_{false};
    QString fixedPortText_{QStringLiteral("")};
    bool isUploadLimitEnabled_{false};
    QString uploadLimitValueText_{QStringLiteral("")};
    int uploadLimitUnitIndex_{0};
    bool isDownloadLimitEnabled_{false};
    QString downloadLimitValueText_{QStringLiteral("")};
    int downloadLimitUnitIndex_{0};
    QString signalingServerText_{QStringLiteral("")};
    QString stunServerText_{QStringLiteral("")};
    QString receivedOutputPath_{};
    QString successMessage_{};
    bool isTransferInitiated_{false};
    bool isProgressVisible_{false};
    bool isSending_{false};
    bool isRelayModeActive_{false};
    QString roomExpiryCountdown_{QStringLiteral("")};
    bool isUpdateAvailable_{false};
    QString loginEmail_{QStringLiteral("")};
    QString loginPassword_{QStringLiteral("")};
    QString loginOtpCode_{QStringLiteral("")};
    bool loginRequires2fa_{false};
    QString loginErrorMessage_{QStringLiteral("")};
    bool isGlobalAlertVisible_{false};
    QString globalAlertTitle_{QStringLiteral("")};
    QString globalAlertText_{QStringLiteral("")};
    NotificationType globalAlertType_{NotificationType::Information};
    bool canAcceptEula_{false};
    bool isEulaUpdate_{false};
    std::shared_ptr<const SubscriptionInfo> subscriptionInfo_;
    StagedItemsModel* stagedItems_ = new StagedItemsModel(this);

    // The progress and outcome of the running transfer (MainWindowViewModelTransfer.cpp).
    QString completionSummary_;
    // Tag of the progress callback installed last: reports of an earlier run are dropped.
    std::uint64_t progressRun_ = 0;
    // The peer that callback was installed on.
    std::weak_ptr<IPeerSession> progressPeer_;

    // Commands.
    Command* acceptEulaCommand_ = nullptr;
    Command* applyUpdateCommand_ = nullptr;
    Command* dismissGlobalAlertCommand_ = nullptr;
    Command* showRelayGuidanceCommand_ = nullptr;
    Command* openSettingsCommand_ = nullptr;
    Command* openAboutCommand_ = nullptr;
    Command* closeAboutCommand_ = nullptr;
    Command* openAccountCommand_ = nullptr;
    Command* closeAccountCommand_ = nullptr;
    Command* loginCommand_ = nullptr;
    Command* close2faCommand_ = nullptr;
    Command* logoutCommand_ = nullptr;
    Command* syncSubscriptionCommand_ = nullptr;
    Command* openUrlCommand_ = nullptr;
    Command* seeLogsCommand_ = nullptr;
    Command* openReceivedPathCommand_ = nullptr;
    Command* saveSettingsCommand_ = nullptr;
    Command* closeSettingsCommand_ = nullptr;
    Command* openSpeedLimitsCommand_ = nullptr;
    Command* saveSpeedLimitsCommand_ = nullptr;
    Command* createRoomCommand_ = nullptr;
    Command* joinRoomCommand_ = nullptr;
    Command* copyRoomCodeCommand_ = nullptr;
    Command* copyInviteCommand_ = nullptr;
    Command* cancelWaitingForPeerCommand_ = nullptr;
    Command* backToLobbyCommand_ = nullptr;
    Command* browseFilesCommand_ = nullptr;
    Command* browseFoldersCommand_ = nullptr;
    Command* removeStagedItemCommand_ = nullptr;
    Command* clearStagedItemsCommand_ = nullptr;
    Command* sendFilesCommand_ = nullptr;
    Command* cancelBatchOfferCommand_ = nullptr;
    Command* pauseTransferCommand_ = nullptr;
    Command* resumeTransferCommand_ = nullptr;
    Command* cancelTransferCommand_ = nullptr;
    Command* refreshPendingTransfersCommand_ = nullptr;
    Command* removePendingTransferCommand_ = nullptr;
    Command* sendPendingTransferCommand_ = nullptr;

    // The flows, last: disposed by Dispose, destroyed before every member they use.
    std::unique_ptr<AccountFlow> account_;
    std::unique_ptr<SessionFlow> session_;
    std::unique_ptr<SendFlow> send_;
    std::unique_ptr<ReceiveFlow> receive_;

private:
    // ---- MainWindowSurface: what the flows reach of the view model ----
    MainWindowSurface& Surface() noexcept { return *this; }
    MainWindowViewModel& View() noexcept override { return *this; }
    const MainWindowDependencies& Deps() const noexcept override { return deps_; }
    const std::shared_ptr<UiBridge>& Bridge() const noexcept override { return bridge_; }
    AppConfig& Config() noexcept override { return config_; }
    SettingsWriter& Writer() noexcept override { return *settingsWriter_; }
    void NotifyChanged(const char* property) override { Notify(property); }
    void ReportError(const std::string& tag, std::exception_ptr error) override { ReportCommandError(tag, error); }
    void WireTransfers(const std::shared_ptr<IPeerSession>& peer) override { SetPeerTransferHandlers(peer); }
    void ClearStaging() override;
    void ShowTransferOutcome(Transfer::FileTransferStatus status) override { HandleFileTransferCompleted(status); }
};

} // namespace Merrowgate::Gui
