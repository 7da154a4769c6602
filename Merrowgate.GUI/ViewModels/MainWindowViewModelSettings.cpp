// Settings, speed limits, the account panel and the About texts of the main view model.
//
// Numbers are read and written in the user's locale (UserInput). The settings panel replaces the stored
// record; the speed-limits window changes only its limits and applies them to the running peer. A store
// that cannot be written leaves everything as it was and says so in an Error toast.
//
// The account flows await the account client on the UI thread. The view model may be destroyed while a
// call is out: every flow re-checks it (a weak pointer) after each await before touching its state.
#include "ViewModels/MainWindowViewModel.h"

#include <QPointer>

#include "Shell/AppPaths.h"
#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Ports/IPeerSession.h"
#include "Shell/StaticUtils.h"
#include "ViewModels/SettingsWriter.h"
#include "ViewModels/UserInput.h"

namespace Merrowgate::Gui {

namespace {

constexpr std::int32_t MinimumPort = 2000;
constexpr std::int32_t MaximumPort = 49000;

const QString& ErrorTitle() {
    static const QString title = QStringLiteral("Error");
    return title;
}

QString LimitText(double value) { return value > 0 ? UserInput::FormatNumber(value) : QStringLiteral(""); }

std::string UnitForIndex(int index) { return index == 1 ? AppConfig::Megabits : AppConfig::MegabytesPerSecond; }

int IndexForUnit(const std::string& unit) { return unit == AppConfig::Megabits ? 1 : 0; }

// A limit as the settings panel takes it: enabled, the text must be a number above 0 (none: refused);
// disabled, a number above 0 replaces the stored value and anything else keeps it.
std::optional<double> SettingsLimit(bool enabled, const QString& text, double stored) {
    const auto parsed = UserInput::ParseNumber(text);
    const bool positive = parsed && *parsed > 0;
    if (enabled) return positive ? parsed : std::nullopt;
    return positive ? *parsed : stored;
}

// The same for the speed-limits window, which ignores the text of a disabled limit.
std::optional<double> WindowLimit(bool enabled, const QString& text, double stored) {
    if (!enabled) return stored;
    const auto parsed = UserInput::ParseNumber(text);
    if (parsed && *parsed > 0) return parsed;
    return std::nullopt;
}

std::string ToStd(const QString& text) { return text.toStdString(); }

} // namespace

void MainWindowViewModel::LoadConfig() {
    SetUseFixedPort(config_.UseFixedPort);
    SetFixedPortText(QString::number(config_.PortV4));
    SetIsUploadLimitEnabled(config_.IsUploadLimitEnabled);
    SetUploadLimitValueText(LimitText(config_.UploadLimitValue));
    SetUploadLimitUnitIndex(IndexForUnit(config_.UploadLimitUnit));
    SetIsDownloadLimitEnabled(config_.IsDownloadLimitEnabled);
    SetDownloadLimitValueText(LimitText(config_.DownloadLimitValue));
    SetDownloadLimitUnitIndex(IndexForUnit(config_.DownloadLimitUnit));
    SetSignalingServerText(QString::fromStdString(config_.SignalingServer()));
    SetStunServerText(QString::fromStdString(config_.StunServer.value_or(std::string())));
}

// ---- Settings panel ----

void MainWindowViewModel::SaveSettings() {
    AppConfig updated = config_;
    updated.UseFixedPort = useFixedPort_;
    updated.PortV4 = AppConfig::DefaultPort;
    updated.IsUploadLimitEnabled = isUploadLimitEnabled_;
    updated.IsDownloadLimitEnabled = isDownloadLimitEnabled_;
    updated.UploadLimitUnit = UnitForIndex(uploadLimitUnitIndex_);
    updated.DownloadLimitUnit = UnitForIndex(downloadLimitUnitIndex_);

    const QString portText = fixedPortText_.trimmed();
    if (portText.isEmpty()) {
        updated.UseFixedPort = false;
    } else {
        const auto port = UserInput::ParseInteger(portText);
        if (!port || *port < MinimumPort || *port > MaximumPort) {
            ShowToast(ErrorTitle(),
                      QStringLiteral("Port must be empty or between %1 and %2.").arg(MinimumPort).arg(MaximumPort),
                      NotificationType::Error);
            return;
        }
        updated.PortV4 = *port;
    }

    const auto upload = SettingsLimit(isUploadLimitEnabled_, uploadLimitValueText_, config_.UploadLimitValue);
    if (!upload) {
        ShowToast(ErrorTitle(), QStringLiteral("Upload limit must be a valid positive number."), NotificationType::Error);
        return;
    }
    updated.UploadLimitValue = *upload;
    const auto download = SettingsLimit(isDownloadLimitEnabled_, downloadLimitValueText_, config_.DownloadLimitValue);
    if (!download) {
        ShowToast(ErrorTitle(), QStringLiteral("Download limit must be a valid positive number."), NotificationType::Error);
        return;
    }
    updated.DownloadLimitValue = *download;

    // Checked only: the coordination address is a built-in setting and is never stored.
    if (!signalingServerText_.trimmed().isEmpty() && !StaticUtils::IsValidWebSocketUri(ToStd(signalingServerText_))) {
        ShowToast(ErrorTitle(),
                  QStringLiteral("Invalid signaling server URL. Make sure it starts with ws:// or wss:// and that the "
                                 "host and port are correct."),
                  NotificationType::Error);
        return;
    }

    updated.StunServer = stunServerText_.trimmed().isEmpty() ? AppConfig().StunServer : ToStd(stunServerText_);

    if (!SaveConfig(updated)) return;
    LoadConfig();
    TryFire(AppTrigger::CloseSettings);
    ShowToast(QStringLiteral("Success"), QStringLiteral("Settings saved."), NotificationType::Success);
}

void MainWindowViewModel::CloseSettings() {
    LoadConfig();
    TryFire(AppTrigger::CloseSettings);
}

bool MainWindowViewModel::SaveConfig(const AppConfig& updated) {
    try {
        settingsWriter_->SaveNow(updated);
    } catch (...) {
        const auto reason = ExceptionMessage(std::current_exception());
        Log::Error(std::current_exception(), "[UI] Could not save the settings. Reason: \"{Reason}\"", reason);
        ShowToast(ErrorTitle(), QStringLiteral("Could not save the settings: ") + QString::fromStdString(reason),
                  NotificationType::Error);
        return false;
    }
    config_ = updated;
    return true;
}

// ---- Speed limits ----

asio::awaitable<void> MainWindowViewModel::OpenSpeedLimits(QVariant) {
    // The window is the view's: it is shown over the main window and closes itself when asked
    // (CloseSpeedLimitsRequested) or by the user; the command stays busy until then.
    auto ui = deps_.Ui;
    if (ui) co_await ui->ShowModalAsync(ModalWindow::SpeedLimits, this);
}

void MainWindowViewModel::SaveSpeedLimits(const QVariant&) {
    const auto upload = WindowLimit(isUploadLimitEnabled_, uploadLimitValueText_, config_.UploadLimitValue);
    if (!upload) {
        ShowToast(ErrorTitle(), QStringLiteral("Upload limit must be a valid positive number."), NotificationType::Error);
        return;
    }
    const auto download = WindowLimit(isDownloadLimitEnabled_, downloadLimitValueText_, config_.DownloadLimitValue);
    if (!download) {
        ShowToast(ErrorTitle(), QStringLiteral("Download limit must be a valid positive number."), NotificationType::Error);
        return;
    }

    AppConfig updated = config_;
    updated.IsUploadLimitEnabled = isUploadLimitEnabled_;
    updated.UploadLimitValue = *upload;
    updated.UploadLimitUnit = UnitForIndex(uploadLimitUnitIndex_);
    updated.IsDownloadLimitEnabled = isDownloadLimitEnabled_;
    updated.DownloadLimitValue = *download;
    updated.DownloadLimitUnit = UnitForIndex(downloadLimitUnitIndex_);
    if (!SaveConfig(updated)) return;

    SetIsUploadLimitEnabled(config_.IsUploadLimitEnabled);
    SetUploadLimitValueText(UserInput::FormatNumber(config_.UploadLimitValue));
    SetUploadLimitUnitIndex(IndexForUnit(config_.UploadLimitUnit));
    SetIsDownloadLimitEnabled(config_.IsDownloadLimitEnabled);
    SetDownloadLimitValueText(UserInput::FormatNumber(config_.DownloadLimitValue));
    SetDownloadLimitUnitIndex(IndexForUnit(config_.DownloadLimitUnit));

    ApplyThrottling();
    emit CloseSpeedLimitsRequested();
    ShowToast(QStringLiteral("Success"), QStringLiteral("Speed limits applied."), NotificationType::Success);
}

void MainWindowViewModel::ApplyThrottling() {
    if (!currentPeer_) return;
    auto limit = [](bool enabled, double value, const std::string& unit) -> std::optional<std::int64_t> {
        if (!enabled || !(value > 0)) return std::nullopt;
        return UserInput::ToBytesPerSecond(value, QString::fromStdString(unit));
    };
    currentPeer_->SetUploadLimit(limit(config_.IsUploadLimitEnabled, config_.UploadLimitValue, config_.UploadLimitUnit));
    currentPeer_->SetDownloadLimit(
        limit(config_.IsDownloadLimitEnabled, config_.DownloadLimitValue, config_.DownloadLimitUnit));
}

// ---- Things the system opens ----

void MainWindowViewModel::OpenUrl(const QVariant& parameter) {
    const QString address = parameter.toString();
    // Only web pages: a link never starts a program or opens a local file.
    if (!UserInput::IsOpenableWebAddress(address)) {
        Log::Warning("[UI] Refused to open a link that is not a web address");
        ShowToast(ErrorTitle(), QStringLiteral("This link cannot be opened."), NotificationType::Error);
        return;
    }
    if (!deps_.Ui || !deps_.Ui->OpenUrl(ToStd(address.trimmed())))
        ShowToast(ErrorTitle(), QStringLiteral("Could not open the link in your web browser."), NotificationType::Error);
}

void MainWindowViewModel::SeeLogs() {
    if (!deps_.Ui || !deps_.Ui->ShowInFileManager(AppPaths::LogFolder().string()))
        ShowToast(ErrorTitle(), QStringLiteral("Could not open logs folder."), NotificationType::Error);
}

void MainWindowViewModel::OpenReceivedPath() {
    if (receivedOutputPath_.trimmed().isEmpty()) return;
    if (!deps_.Ui || !deps_.Ui->ShowInFileManager(ToStd(receivedOutputPath_)))
        ShowToast(ErrorTitle(), QStringLiteral("Could not open the received item in your file explorer."),
                  NotificationType::Error);
}

// ---- About ----

QString MainWindowViewModel::CreditsText() const {
    return QStringLiteral("Open source libraries used:\n"
                          "- Qt 6 (Qt Quick, Qt Quick Controls, Qt D-Bus): LGPL-3.0, linked dynamically\n"
                          "- Boost (Asio, Beast, JSON): Boost Software License 1.0\n"
                          "- ngtcp2 (QUIC): MIT License\n"
                          "- GnuTLS (TLS 1.3, certificates): LGPL-2.1-or-later\n"
                          "- OpenSSL (HTTPS and WebSocket TLS): Apache License 2.0\n"
                          "- spdlog (structured logging): MIT License\n"
                          "- {fmt} (text formatting): MIT License\n"
                          "- Brotli (control messages): MIT License\n"
                          "- zlib (update archives): zlib License\n"
                          "- libsecret (key storage in the Secret Service): LGPL-2.1-or-later\n"
                          "- libsystemd (sd-bus, keeping the computer awake): LGPL-2.1-or-later\n"
                          "\n"
                          "And thanks to all the other open source contributors!");
}

// ---- Account ----

asio::awaitable<void> MainWindowViewModel::InitializeAuthManagerAsync() {
    auto account = deps_.Account;
    if (!account) co_return;
    QPointer<MainWindowViewModel> self(this);
    co_await account->InitializeAsync();
    if (!self || self->disposed_) co_return;
    ReloadSubscription();
    co_await account->SyncSubscriptionAsync();
    // Whatever the refresh gave: a refused key has emptied the cache, and the panel shows that.
    if (!self || self->disposed_) co_return;
    ReloadSubscription();
}

void MainWindowViewModel::ReloadSubscription() {
    SetSubscriptionInfo(std::make_shared<const SubscriptionInfo>(deps_.Accounts ? deps_.Accounts->Load() : SubscriptionInfo{}));
}

asio::awaitable<void> MainWindowViewModel::Login() {
    if (loginRequires2fa_ && loginOtpCode_.trimmed().isEmpty()) co_return;
    auto account = deps_.Account;
    if (!account) co_return;
    QPointer<MainWindowViewModel> self(this);
    const QString maskedEmail = UserInput::MaskEmail(loginEmail_);
    Log::Information("[Auth] Attempting login for user: {Email}", ToStd(maskedEmail));
    SetLoginErrorMessage(QStringLiteral(""));

    std::optional<std::string> code;
    if (!loginOtpCode_.isEmpty()) code = ToStd(loginOtpCode_);
    const bool codeSent = code.has_value();
    const LoginResponse reply = co_await account->LoginAsync(ToStd(loginEmail_), ToStd(loginPassword_), std::move(code));
    if (!self || self->disposed_) co_return;

    // Signed in means a key is held: the client reports the key only when it kept it.
    const bool signedIn = reply.ApiKey && !reply.ApiKey->empty();
    if (signedIn) {
        Log::Information("[Auth] Login successful for user {Email}", ToStd(maskedEmail));
        ShowToast(QStringLiteral("Login Successful"), QStringLiteral("You have successfully logged in."),
                  NotificationType::Success);
        SetLoginRequires2fa(false);
        ReloadSubscription();
        TryFire(AppTrigger::Close2fa);
        TryFire(AppTrigger::CloseAccount);
        SetLoginEmail(QStringLiteral(""));
        SetLoginPassword(QStringLiteral(""));
        SetLoginOtpCode(QStringLiteral(""));
        co_return;
    }
    if (reply.Requires2Fa.value_or(false)) {
        Log::Information("[Auth] 2FA required for user {Email}", ToStd(maskedEmail));
        SetLoginRequires2fa(true);
        // Asked again after a code was sent: the code was refused, and the card says so.
        QString refused;
        if (codeSent)
            refused = reply.Error && !reply.Error->empty() ? QString::fromStdString(*reply.Error)
                                                           : QStringLiteral("The verification code was not accepted.");
        SetLoginErrorMessage(refused.isNull() ? QStringLiteral("") : refused);
        TryFire(AppTrigger::Open2fa);
        co_return;
    }
    const QString error = reply.Error && !reply.Error->empty()
                              ? QString::fromStdString(*reply.Error)
                              : QStringLiteral("The account service did not complete the sign-in. Please try again.");
    Log::Warning("[Auth] Login failed for user {Email}: {Error}", ToStd(maskedEmail), ToStd(error));
    SetLoginErrorMessage(error);
    ShowToast(QStringLiteral("Login Failed"), error, NotificationType::Error);
}

void MainWindowViewModel::Close2fa() {
    SetLoginRequires2fa(false);
    SetLoginOtpCode(QStringLiteral(""));
    SetLoginErrorMessage(QStringLiteral(""));
    TryFire(AppTrigger::Close2fa);
}

void MainWindowViewModel::CloseAccount() {
    SetLoginRequires2fa(false);
    TryFire(AppTrigger::CloseAccount);
    // Left without signing in: the typed password does not stay behind in the form or here. On the
    // two-factor card the account panel stays open and the password is still needed for the code.
    if (state_ != AppState::Account && state_ != AppState::TwoFactorVerification) SetLoginPassword(QStringLiteral(""));
}

asio::awaitable<void> MainWindowViewModel::Logout() {
    auto account = deps_.Account;
    if (!account) co_return;
    QPointer<MainWindowViewModel> self(this);
    Log::Information("[Auth] Logging out user");
    co_await account->LogoutAsync();
    if (!self || self->disposed_) co_return;
    ReloadSubscription();
    TryFire(AppTrigger::CloseAccount);
    ShowToast(QStringLiteral("Logged Out"), QStringLiteral("You have successfully logged out."), NotificationType::Success);
}

asio::awaitable<void> MainWindowViewModel::SyncSubscription() {
    auto account = deps_.Account;
    if (!account) co_return;
    QPointer<MainWindowViewModel> self(this);
    Log::Information("[Auth] Syncing subscription");
    const bool refreshed = co_await account->SyncSubscriptionAsync();
    if (!self || self->disposed_) co_return;
    ReloadSubscription();
    if (refreshed) {
        ShowToast(QStringLiteral("Synced"), QStringLiteral("Account data synchronized."), NotificationType::Information);
    } else if (!IsLoggedIn()) {
        ShowToast(QStringLiteral("Signed Out"), QStringLiteral("Your sign-in is no longer valid. Please sign in again."),
                  NotificationType::Warning);
    } else {
        ShowToast(QStringLiteral("Sync Failed"),
                  QStringLiteral("Could not refresh your account data. The panel shows what was last received."),
                  NotificationType::Warning);
    }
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

QString MainWindowViewModel::WorkspaceName() const {
    return HasWorkspace() ? QString::fromStdString(subscriptionInfo_->Workspace->Name.value_or(std::string()))
                          : QStringLiteral("");
}

namespace {
bool Policy(const std::shared_ptr<const SubscriptionInfo>& info, std::optional<bool> WorkspaceSettings::*member) {
    return info && info->Workspace && info->Workspace->Settings && ((*info->Workspace->Settings).*member).value_or(false);
}
QString EnabledText(bool on) { return on ? QStringLiteral("Enabled") : QStringLiteral("Disabled"); }
} // namespace

QString MainWindowViewModel::BlockUnknownText() const { return EnabledText(Policy(subscriptionInfo_, &WorkspaceSettings::BlockUnknown)); }
QString MainWindowViewModel::AuditLoggingText() const { return EnabledText(Policy(subscriptionInfo_, &WorkspaceSettings::AuditLogging)); }
QString MainWindowViewModel::InternalOnlyText() const { return EnabledText(Policy(subscriptionInfo_, &WorkspaceSettings::InternalOnly)); }
QString MainWindowViewModel::TwoFactorText() const {
    return Policy(subscriptionInfo_, &WorkspaceSettings::TwoFactorMandated) ? QStringLiteral("Enabled") : QStringLiteral("Optional");
}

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

} // namespace Merrowgate::Gui
