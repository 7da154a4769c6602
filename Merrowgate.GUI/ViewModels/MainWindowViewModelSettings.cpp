// Settings, speed limits, the account panel and the About texts of the main view model.
//
// PARTLY STUB: LoadConfig, the account start-up and the account display values stand; the commands'
// flows are built by the settings/account work.
#include "ViewModels/MainWindowViewModel.h"

#include <QDesktopServices>
#include <QUrl>

#include "AppPaths.h"
#include "Foundation/Errors.h"
#include "Foundation/Log.h"

namespace Merrowgate::Gui {

namespace {
QString LimitText(double value) { return value > 0 ? QLocale().toString(value) : QStringLiteral(""); }
} // namespace

void MainWindowViewModel::LoadConfig() {
    SetUseFixedPort(config_.UseFixedPort);
    SetFixedPortText(QString::number(config_.PortV4));
    SetIsUploadLimitEnabled(config_.IsUploadLimitEnabled);
    SetUploadLimitValueText(LimitText(config_.UploadLimitValue));
    SetUploadLimitUnitIndex(config_.UploadLimitUnit == AppConfig::Megabits ? 1 : 0);
    SetIsDownloadLimitEnabled(config_.IsDownloadLimitEnabled);
    SetDownloadLimitValueText(LimitText(config_.DownloadLimitValue));
    SetDownloadLimitUnitIndex(config_.DownloadLimitUnit == AppConfig::Megabits ? 1 : 0);
    SetSignalingServerText(QString::fromStdString(config_.SignalingServer()));
    SetStunServerText(QString::fromStdString(config_.StunServer.value_or(std::string())));
}

asio::awaitable<void> MainWindowViewModel::InitializeAuthManagerAsync() {
    if (!deps_.Account) co_return;
    co_await deps_.Account->InitializeAsync();
    if (disposed_) co_return;
    ReloadSubscription();
    const bool refreshed = co_await deps_.Account->SyncSubscriptionAsync();
    if (refreshed && !disposed_) ReloadSubscription();
}

void MainWindowViewModel::ReloadSubscription() {
    SetSubscriptionInfo(std::make_shared<const SubscriptionInfo>(deps_.Accounts ? deps_.Accounts->Load() : SubscriptionInfo{}));
}

// ---- Account display values ----

bool MainWindowViewModel::IsLoggedIn() const {
    return subscriptionInfo_ && subscriptionInfo_->CachedEmail && !subscriptionInfo_->CachedEmail->empty();
}

QString MainWindowViewModel::LoggedInEmail() const {
    return subscriptionInfo_ && subscriptionInfo_->CachedEmail ? QString::fromStdString(*subscriptionInfo_->CachedEmail)
                                                               : QStringLiteral("");
}

bool MainWindowViewModel::IsSubscriptionActive() const { return subscriptionInfo_ && subscriptionInfo_->HasActiveAccess; }

bool MainWindowViewModel::HasWorkspace() const { return subscriptionInfo_ && subscriptionInfo_->Workspace.has_value(); }

namespace {
QString Flag(const std::shared_ptr<const SubscriptionInfo>& info, std::optional<bool> WorkspaceSettings::*member) {
    bool on = false;
    if (info && info->Workspace && info->Workspace->Settings) on = ((*info->Workspace->Settings).*member).value_or(false);
    return on ? QStringLiteral("Enabled") : QStringLiteral("Disabled");
}
} // namespace

QString MainWindowViewModel::BlockUnknownText() const { return Flag(subscriptionInfo_, &WorkspaceSettings::BlockUnknown); }
QString MainWindowViewModel::TwoFactorText() const { return Flag(subscriptionInfo_, &WorkspaceSettings::TwoFactorMandated); }
QString MainWindowViewModel::AuditLoggingText() const { return Flag(subscriptionInfo_, &WorkspaceSettings::AuditLogging); }
QString MainWindowViewModel::InternalOnlyText() const { return Flag(subscriptionInfo_, &WorkspaceSettings::InternalOnly); }

QString MainWindowViewModel::FormattedPlanType() const {
    if (HasWorkspace()) return QStringLiteral("Team");
    const QString plan = subscriptionInfo_ && subscriptionInfo_->PlanType ? QString::fromStdString(*subscriptionInfo_->PlanType)
                                                                          : QString();
    if (plan.isEmpty()) return QStringLiteral("Free");
    const QLocale locale;
    return locale.toUpper(plan.left(1)) + locale.toLower(plan.mid(1));
}

bool MainWindowViewModel::HasPaidPlan() const {
    if (HasWorkspace()) return true;
    if (!subscriptionInfo_ || !subscriptionInfo_->PlanType) return false;
    const QString plan = QString::fromStdString(*subscriptionInfo_->PlanType);
    return !plan.isEmpty() && plan.compare(QStringLiteral("free"), Qt::CaseInsensitive) != 0;
}

// ---- Commands ----

Command* MainWindowViewModel::CloseAccountCommand() {
    if (!closeAccountCommand_) closeAccountCommand_ = MakeSync("CloseAccountCommand", [this](const QVariant&) { CloseAccount(); });
    return closeAccountCommand_;
}
Command* MainWindowViewModel::LoginCommand() {
    if (!loginCommand_) loginCommand_ = MakeAsync("LoginCommand", [this](QVariant) { return Login(); });
    return loginCommand_;
}
Command* MainWindowViewModel::Close2faCommand() {
    if (!close2faCommand_) close2faCommand_ = MakeSync("Close2faCommand", [this](const QVariant&) { Close2fa(); });
    return close2faCommand_;
}
Command* MainWindowViewModel::LogoutCommand() {
    if (!logoutCommand_) logoutCommand_ = MakeAsync("LogoutCommand", [this](QVariant) { return Logout(); });
    return logoutCommand_;
}
Command* MainWindowViewModel::SyncSubscriptionCommand() {
    if (!syncSubscriptionCommand_)
        syncSubscriptionCommand_ = MakeAsync("SyncSubscriptionCommand", [this](QVariant) { return SyncSubscription(); });
    return syncSubscriptionCommand_;
}
Command* MainWindowViewModel::OpenUrlCommand() {
    if (!openUrlCommand_) openUrlCommand_ = MakeSync("OpenUrlCommand", [this](const QVariant& p) { OpenUrl(p); });
    return openUrlCommand_;
}
Command* MainWindowViewModel::SeeLogsCommand() {
    if (!seeLogsCommand_) seeLogsCommand_ = MakeSync("SeeLogsCommand", [this](const QVariant&) { SeeLogs(); });
    return seeLogsCommand_;
}
Command* MainWindowViewModel::OpenReceivedPathCommand() {
    if (!openReceivedPathCommand_)
        openReceivedPathCommand_ = MakeSync("OpenReceivedPathCommand", [this](const QVariant&) { OpenReceivedPath(); });
    return openReceivedPathCommand_;
}
Command* MainWindowViewModel::SaveSettingsCommand() {
    if (!saveSettingsCommand_) saveSettingsCommand_ = MakeSync("SaveSettingsCommand", [this](const QVariant&) { SaveSettings(); });
    return saveSettingsCommand_;
}
Command* MainWindowViewModel::CloseSettingsCommand() {
    if (!closeSettingsCommand_)
        closeSettingsCommand_ = MakeSync("CloseSettingsCommand", [this](const QVariant&) { CloseSettings(); });
    return closeSettingsCommand_;
}
Command* MainWindowViewModel::OpenSpeedLimitsCommand() {
    if (!openSpeedLimitsCommand_)
        openSpeedLimitsCommand_ =
            MakeAsync("OpenSpeedLimitsCommand", [this](QVariant p) { return OpenSpeedLimits(std::move(p)); });
    return openSpeedLimitsCommand_;
}
Command* MainWindowViewModel::SaveSpeedLimitsCommand() {
    if (!saveSpeedLimitsCommand_)
        saveSpeedLimitsCommand_ = MakeSync("SaveSpeedLimitsCommand", [this](const QVariant& p) { SaveSpeedLimits(p); });
    return saveSpeedLimitsCommand_;
}

// The password never stays readable after the account panel closes.
void MainWindowViewModel::CloseAccount() {
    SetLoginRequires2fa(false);
    SetLoginPassword(QStringLiteral(""));
    TryFire(AppTrigger::CloseAccount);
}

// STUB: sign in, with or without the second factor.
asio::awaitable<void> MainWindowViewModel::Login() { co_return; }

// STUB: leave the two-factor card.
void MainWindowViewModel::Close2fa() {
    SetLoginOtpCode(QStringLiteral(""));
    TryFire(AppTrigger::Close2fa);
}

// STUB: sign out.
asio::awaitable<void> MainWindowViewModel::Logout() { co_return; }

// STUB: refresh the account record.
asio::awaitable<void> MainWindowViewModel::SyncSubscription() { co_return; }

// STUB: open an http(s) address with the default handler.
void MainWindowViewModel::OpenUrl(const QVariant& parameter) {
    if (deps_.Ui) deps_.Ui->OpenUrl(parameter.toString().toStdString());
}

// Opens the logs folder in the file manager.
void MainWindowViewModel::SeeLogs() {
    if (deps_.Ui) deps_.Ui->ShowInFileManager(AppPaths::LogFolder().string());
}

// STUB: show the received item in the file manager.
void MainWindowViewModel::OpenReceivedPath() {
    if (deps_.Ui && !receivedOutputPath_.isEmpty()) deps_.Ui->ShowInFileManager(receivedOutputPath_.toStdString());
}

// STUB: validate, store, close the settings panel.
void MainWindowViewModel::SaveSettings() { TryFire(AppTrigger::CloseSettings); }

void MainWindowViewModel::CloseSettings() {
    LoadConfig();
    TryFire(AppTrigger::CloseSettings);
}

// STUB: show the speed-limits window modally.
asio::awaitable<void> MainWindowViewModel::OpenSpeedLimits(QVariant) {
    if (deps_.Ui) co_await deps_.Ui->ShowModalAsync(ModalWindow::SpeedLimits, this);
}

// STUB: validate, store and apply the limits, close the speed-limits window.
void MainWindowViewModel::SaveSpeedLimits(const QVariant&) {}

} // namespace Merrowgate::Gui
