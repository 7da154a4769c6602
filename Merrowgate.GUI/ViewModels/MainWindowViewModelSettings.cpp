// The account panel's display values of the main view model and the commands of the settings and account flows
// (AccountFlow).
#include "ViewModels/MainWindowViewModel.h"

#include <QLocale>

#include "ViewModels/AccountFlow.h"

namespace Merrowgate::Gui {

QString MainWindowViewModel::CreditsText() const { return AccountFlow::CreditsText(); }

// ---- Account display values ----

bool MainWindowViewModel::IsLoggedIn() const {
    // An email stored as an empty string counts as logged out, just like a missing email or a null
    // subscriptionInfo_.
    return subscriptionInfo_ && subscriptionInfo_->CachedEmail && !subscriptionInfo_->CachedEmail->empty();
}

QString MainWindowViewModel::LoggedInEmail() const {
    // The pointer is tested before the optional, and either one missing gives an empty string, so
    // the caller needs no check of its own.
    return subscriptionInfo_ && subscriptionInfo_->CachedEmail ? QString::fromStdString(*subscriptionInfo_->CachedEmail)
                                                               : QStringLiteral("");
}

bool MainWindowViewModel::IsSubscriptionActive() const { return subscriptionInfo_ && subscriptionInfo_->HasActiveAccess; }

// Short-circuiting keeps the null pointer from being read. The members below rely on this check
// before they go through subscriptionInfo_->Workspace.
bool MainWindowViewModel::HasWorkspace() const { return subscriptionInfo_ && subscriptionInfo_->Workspace.has_value(); }

QString MainWindowViewModel::WorkspaceName() const {
    // HasWorkspace has already proved both the pointer and the optional, so only Name can still be
    // missing, and that gives an empty string.
    return HasWorkspace() ? QString::fromStdString(subscriptionInfo_->Workspace->Name.value_or(std::string()))
                          : QStringLiteral("");
}

namespace {
// The pointer to member picks which policy is read, so one null-checked walk serves all four
// texts. A missing link on the way (info, Workspace, Settings) or an unset policy gives false: a
// workspace whose AuditLogging has no value reads as "Disabled".
bool Policy(const std::shared_ptr<const SubscriptionInfo>& info, std::optional<bool> WorkspaceSettings::*member) {
    return info && info->Workspace && info->Workspace->Settings && ((*info->Workspace->Settings).*member).value_or(false);
}
QString EnabledText(bool on) { return on ? QStringLiteral("Enabled") : QStringLiteral("Disabled"); }
} // namespace

QString MainWindowViewModel::BlockUnknownText() const { return EnabledText(Policy(subscriptionInfo_, &WorkspaceSettings::BlockUnknown)); }
QString MainWindowViewModel::AuditLoggingText() const { return EnabledText(Policy(subscriptionInfo_, &WorkspaceSettings::AuditLogging)); }
QString MainWindowViewModel::InternalOnlyText() const { return EnabledText(Policy(subscriptionInfo_, &WorkspaceSettings::InternalOnly)); }
// A policy that is not mandated reads "Optional" here, so EnabledText with its "Disabled" does not
// fit.
QString MainWindowViewModel::TwoFactorText() const {
    return Policy(subscriptionInfo_, &WorkspaceSettings::TwoFactorMandated) ? QStringLiteral("Enabled") : QStringLiteral("Optional");
}

QString MainWindowViewModel::FormattedPlanType() const {
    // The workspace outranks PlanType: with both present the text is "Team", whatever the plan
    // string holds.
    if (HasWorkspace()) return QStringLiteral("Team");
    const QString plan = subscriptionInfo_ && subscriptionInfo_->PlanType ? QString::fromStdString(*subscriptionInfo_->PlanType)
                                                                          : QString();
    if (plan.isEmpty()) return QStringLiteral("Free");
    const QLocale locale;
    // Only the first letter is raised and the rest is lowered, by the default locale's case rules:
    // "PRO" and "pro" both become "Pro". A one-letter plan works too, as mid(1) is then empty.
    return locale.toUpper(plan.left(1)) + locale.toLower(plan.mid(1));
}

bool MainWindowViewModel::HasPaidPlan() const {
    // This is the same precedence as in FormattedPlanType, so a plan shown as "Team" also counts
    // as paid.
    if (HasWorkspace()) return true;
    if (!subscriptionInfo_ || !subscriptionInfo_->PlanType) return false;
    const QString plan = QString::fromStdString(*subscriptionInfo_->PlanType);
    // Any non-empty name other than "free" counts as paid, including names this code does not
    // know; "Free" and "FREE" do not. An empty string is unpaid here and shown as "Free" above, so
    // the two methods must change together.
    return !plan.isEmpty() && plan.compare(QStringLiteral("free"), Qt::CaseInsensitive) != 0;
}

// ---- Commands ----

Command* MainWindowViewModel::CloseAccountCommand() {
    // Each command is built on the first request and kept in its member, so later calls return the
    // same object. The lambda holds only this and reads account_ when the command runs.
    if (!closeAccountCommand_) closeAccountCommand_ = MakeSync("CloseAccountCommand", [this](const QVariant&) { account_->CloseAccount(); });
    return closeAccountCommand_;
}
Command* MainWindowViewModel::LoginCommand() {
    // Unlike the synchronous commands, this one calls account_->Executor() while it is being
    // built, so account_ must be set before the first request for the command, not just before its
    // first run.
    if (!loginCommand_) loginCommand_ = MakeAsync("LoginCommand", account_->Executor(), [this](QVariant) { return account_->Login(); });
    return loginCommand_;
}
Command* MainWindowViewModel::Close2faCommand() {
    if (!close2faCommand_) close2faCommand_ = MakeSync("Close2faCommand", [this](const QVariant&) { account_->Close2fa(); });
    return close2faCommand_;
}
Command* MainWindowViewModel::LogoutCommand() {
    if (!logoutCommand_) logoutCommand_ = MakeAsync("LogoutCommand", account_->Executor(), [this](QVariant) { return account_->Logout(); });
    return logoutCommand_;
}
Command* MainWindowViewModel::SyncSubscriptionCommand() {
    if (!syncSubscriptionCommand_)
        syncSubscriptionCommand_ = MakeAsync("SyncSubscriptionCommand", account_->Executor(), [this](QVariant) { return account_->SyncSubscription(); });
    return syncSubscriptionCommand_;
}
Command* MainWindowViewModel::OpenUrlCommand() {
    // The parameter is handed to OpenUrl untouched; its type is not checked at this level.
    if (!openUrlCommand_) openUrlCommand_ = MakeSync("OpenUrlCommand", [this](const QVariant& p) { account_->OpenUrl(p); });
    return openUrlCommand_;
}
Command* MainWindowViewModel::SeeLogsCommand() {
    if (!seeLogsCommand_) seeLogsCommand_ = MakeSync("SeeLogsCommand", [this](const QVariant&) { account_->SeeLogs(); });
    return seeLogsCommand_;
}
Command* MainWindowViewModel::OpenReceivedPathCommand() {
    if (!openReceivedPathCommand_)
        openReceivedPathCommand_ = MakeSync("OpenReceivedPathCommand", [this](const QVariant&) { account_->OpenReceivedPath(); });
    return openReceivedPathCommand_;
}
Command* MainWindowViewModel::SaveSettingsCommand() {
    if (!saveSettingsCommand_) saveSettingsCommand_ = MakeSync("SaveSettingsCommand", [this](const QVariant&) { account_->SaveSettings(); });
    return saveSettingsCommand_;
}
Command* MainWindowViewModel::CloseSettingsCommand() {
    if (!closeSettingsCommand_)
        closeSettingsCommand_ = MakeSync("CloseSettingsCommand", [this](const QVariant&) { account_->CloseSettings(); });
    return closeSettingsCommand_;
}
Command* MainWindowViewModel::OpenSpeedLimitsCommand() {
    // The asynchronous handler takes its parameter by value and moves it on into OpenSpeedLimits,
    // so it does not hold a reference to the caller's argument while the work is running.
    if (!openSpeedLimitsCommand_)
        openSpeedLimitsCommand_ =
            MakeAsync("OpenSpeedLimitsCommand", account_->Executor(), [this](QVariant p) { return account_->OpenSpeedLimits(std::move(p)); });
    return openSpeedLimitsCommand_;
}
Command* MainWindowViewModel::SaveSpeedLimitsCommand() {
    if (!saveSpeedLimitsCommand_)
        saveSpeedLimitsCommand_ = MakeSync("SaveSpeedLimitsCommand", [this](const QVariant& p) { account_->SaveSpeedLimits(p); });
    return saveSpeedLimitsCommand_;
}

} // namespace Merrowgate::Gui
