// Settings, speed limits, the things the system opens, and the account panel (see AccountFlow.h).
#include "ViewModels/AccountFlow.h"

#include <QLocale>

#include "Shell/AppConfig.h"
#include "Shell/AppPaths.h"
#include "Shell/StaticUtils.h"
#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Ports/IPeerSession.h"
#include "ViewModels/MainWindowDependencies.h"
#include "ViewModels/MainWindowSurface.h"
#include "ViewModels/MainWindowViewModel.h"
#include "ViewModels/SettingsWriter.h"
#include "ViewModels/UserInput.h"

namespace Merrowgate::Gui {


namespace {

// Both bounds are inclusive: 2000 and 49000 are accepted, 1999 and 49001 are refused. The refusal
// toast prints these same constants, so the text follows a change here.
constexpr std::int32_t MinimumPort = 2000;
constexpr std::int32_t MaximumPort = 49000;

const QString& ErrorTitle() {
    static const QString title = QStringLiteral("Error");
    return title;
}

// Zero or below shows as an empty field instead of "0". SettingsLimit reads an empty field of a
// disabled limit as "keep the stored value", so showing and saving such a limit changes nothing.
QString LimitText(double value) { return value > 0 ? UserInput::FormatNumber(value) : QStringLiteral(""); }

// Any index but 1 gives megabytes per second, including the -1 that a Qt combo box reports for no
// selection. Keep this in step with IndexForUnit, its inverse.
std::string UnitForIndex(int index) { return index == 1 ? AppConfig::Megabits : AppConfig::MegabytesPerSecond; }

// A stored unit that is not recognised shows as index 0, and the next save then writes it back as
// megabytes per second.
int IndexForUnit(const std::string& unit) { return unit == AppConfig::Megabits ? 1 : 0; }

// A limit as the settings panel takes it: enabled, the text must be a number above 0 (none: refused);
// disabled, a number above 0 replaces the stored value and anything else keeps it.
std::optional<double> SettingsLimit(bool enabled, const QString& text, double stored) {
    const auto parsed = UserInput::ParseNumber(text);
    const bool positive = parsed && *parsed > 0;
    // An empty result means "refuse the save" and arises only here, for an enabled limit whose
    // text is unreadable, zero or negative.
    if (enabled) return positive ? parsed : std::nullopt;
    // With 5 stored and the limit disabled, "8" gives 8, while "abc", "0" or an empty field gives
    // 5.
    return positive ? *parsed : stored;
}

// The same for the speed-limits window, which ignores the text of a disabled limit.
std::optional<double> WindowLimit(bool enabled, const QString& text, double stored) {
    // Returned before the text is parsed, so a disabled limit can never block the save. With 5
    // stored and "8" typed the result is still 5, where SettingsLimit would give 8.
    if (!enabled) return stored;
    const auto parsed = UserInput::ParseNumber(text);
    if (parsed && *parsed > 0) return parsed;
    return std::nullopt;
}

std::string ToStd(const QString& text) { return text.toStdString(); }

} // namespace

// Overwrites all the form fields, including edits not yet saved, with the record held in memory;
// the store is not read. SaveSettings therefore calls it only after SaveConfig has replaced that
// record, and CloseSettings uses it to drop what was typed.
void AccountFlow::LoadConfig() {
    Vm().SetUseFixedPort(surface_.Config().UseFixedPort);
    Vm().SetFixedPortText(QString::number(surface_.Config().PortV4));
    Vm().SetIsUploadLimitEnabled(surface_.Config().IsUploadLimitEnabled);
    Vm().SetUploadLimitValueText(LimitText(surface_.Config().UploadLimitValue));
    Vm().SetUploadLimitUnitIndex(IndexForUnit(surface_.Config().UploadLimitUnit));
    Vm().SetIsDownloadLimitEnabled(surface_.Config().IsDownloadLimitEnabled);
    Vm().SetDownloadLimitValueText(LimitText(surface_.Config().DownloadLimitValue));
    Vm().SetDownloadLimitUnitIndex(IndexForUnit(surface_.Config().DownloadLimitUnit));
    Vm().SetSignalingServerText(QString::fromStdString(surface_.Config().SignalingServer()));
    Vm().SetStunServerText(QString::fromStdString(surface_.Config().StunServer.value_or(std::string())));
}

// ---- Settings panel ----

void AccountFlow::SaveSettings() {
    // Works on a copy, so a failed check further down can simply return and leave the current
    // record untouched. Settings that the panel does not show are carried over unchanged.
    AppConfig updated = surface_.Config();
    updated.UseFixedPort = Vm().UseFixedPort();
    // Stands when the port field is empty; a valid number replaces it below.
    updated.PortV4 = AppConfig::DefaultPort;
    updated.IsUploadLimitEnabled = Vm().IsUploadLimitEnabled();
    updated.IsDownloadLimitEnabled = Vm().IsDownloadLimitEnabled();
    updated.UploadLimitUnit = UnitForIndex(Vm().UploadLimitUnitIndex());
    updated.DownloadLimitUnit = UnitForIndex(Vm().DownloadLimitUnitIndex());

    const QString portText = Vm().FixedPortText().trimmed();
    if (portText.isEmpty()) {
        // Without a number there is no port to fix, so an empty field turns the option off even
        // when its box is ticked.
        updated.UseFixedPort = false;
    } else {
        const auto port = UserInput::ParseInteger(portText);
        // The text is checked whether or not the fixed port is switched on: "80" in the field
        // stops the save even with the option off.
        if (!port || *port < MinimumPort || *port > MaximumPort) {
            Vm().ShowToast(ErrorTitle(),
                      QStringLiteral("Port must be empty or between %1 and %2.").arg(MinimumPort).arg(MaximumPort),
                      NotificationType::Error);
            return;
        }
        updated.PortV4 = *port;
    }

    // The fallback comes from the stored record, not from the form. Only an enabled limit can come
    // back empty here, so the toast never appears for a disabled one.
    const auto upload = SettingsLimit(Vm().IsUploadLimitEnabled(), Vm().UploadLimitValueText(), surface_.Config().UploadLimitValue);
    if (!upload) {
        Vm().ShowToast(ErrorTitle(), QStringLiteral("Upload limit must be a valid positive number."), NotificationType::Error);
        return;
    }
    updated.UploadLimitValue = *upload;
    const auto download = SettingsLimit(Vm().IsDownloadLimitEnabled(), Vm().DownloadLimitValueText(), surface_.Config().DownloadLimitValue);
    if (!download) {
        Vm().ShowToast(ErrorTitle(), QStringLiteral("Download limit must be a valid positive number."), NotificationType::Error);
        return;
    }
    updated.DownloadLimitValue = *download;

    // Checked only: the coordination address is a built-in setting and is never stored.
    if (!Vm().SignalingServerText().trimmed().isEmpty() && !StaticUtils::IsValidWebSocketUri(ToStd(Vm().SignalingServerText()))) {
        Vm().ShowToast(ErrorTitle(),
                  QStringLiteral("Invalid signaling server URL. Make sure it starts with ws:// or wss:// and that the "
                                 "host and port are correct."),
                  NotificationType::Error);
        return;
    }

    // An empty field brings back the built-in default, taken from a freshly constructed AppConfig,
    // rather than storing an empty address.
    updated.StunServer = Vm().StunServerText().trimmed().isEmpty() ? AppConfig().StunServer : ToStd(Vm().StunServerText());

    // On failure SaveConfig has already shown the reason. Returning here leaves the panel open
    // with the typed values, so the user can try again.
    if (!SaveConfig(updated)) return;
    // Shows what was really stored, which can differ from what was typed: an empty port field now
    // holds the default port, and unreadable text of a disabled limit turns back into the stored
    // number.
    LoadConfig();
    Vm().TryFire(AppTrigger::CloseSettings);
    Vm().ShowToast(QStringLiteral("Success"), QStringLiteral("Settings saved."), NotificationType::Success);
}

void AccountFlow::CloseSettings() {
    LoadConfig();
    Vm().TryFire(AppTrigger::CloseSettings);
}

// The store is written first and the record in memory second, so the two cannot drift apart when
// writing fails. Exceptions of any type end here and become a false result, which callers must
// check before they report success or use the new values.
bool AccountFlow::SaveConfig(const AppConfig& updated) {
    try {
        surface_.Writer().SaveNow(updated);
    } catch (...) {
        const auto reason = ExceptionMessage(std::current_exception());
        Log::Error(std::current_exception(), "[UI] Could not save the settings. Reason: \"{Reason}\"", reason);
        Vm().ShowToast(ErrorTitle(), QStringLiteral("Could not save the settings: ") + QString::fromStdString(reason),
                  NotificationType::Error);
        return false;
    }
    // Reached only after a successful write. From here on LoadConfig and ApplyThrottling see the
    // new values.
    surface_.Config() = updated;
    return true;
}

// ---- Speed limits ----

asio::awaitable<void> AccountFlow::OpenSpeedLimits(QVariant) {
    // The window is the view's: it is shown over the main window and closes itself when asked
    // (CloseSpeedLimitsRequested) or by the user; the command stays busy until then.
    auto ui = surface_.Deps().Ui;
    // Waits until the window has closed. The view model is passed along because the window edits
    // the same limit fields as the settings panel. Without a Ui the command ends at once.
    if (ui) co_await ui->ShowModalAsync(ModalWindow::SpeedLimits, &Vm());
}

void AccountFlow::SaveSpeedLimits(const QVariant&) {
    // Both limits are checked before anything is copied or stored, so a bad download limit also
    // holds back a valid upload limit.
    const auto upload = WindowLimit(Vm().IsUploadLimitEnabled(), Vm().UploadLimitValueText(), surface_.Config().UploadLimitValue);
    if (!upload) {
        Vm().ShowToast(ErrorTitle(), QStringLiteral("Upload limit must be a valid positive number."), NotificationType::Error);
        return;
    }
    const auto download = WindowLimit(Vm().IsDownloadLimitEnabled(), Vm().DownloadLimitValueText(), surface_.Config().DownloadLimitValue);
    if (!download) {
        Vm().ShowToast(ErrorTitle(), QStringLiteral("Download limit must be a valid positive number."), NotificationType::Error);
        return;
    }

    // Starts from the stored record and changes the six limit fields only. Unsaved edits to the
    // port or server fields of the form are not picked up.
    AppConfig updated = surface_.Config();
    updated.IsUploadLimitEnabled = Vm().IsUploadLimitEnabled();
    updated.UploadLimitValue = *upload;
    updated.UploadLimitUnit = UnitForIndex(Vm().UploadLimitUnitIndex());
    updated.IsDownloadLimitEnabled = Vm().IsDownloadLimitEnabled();
    updated.DownloadLimitValue = *download;
    updated.DownloadLimitUnit = UnitForIndex(Vm().DownloadLimitUnitIndex());
    if (!SaveConfig(updated)) return;

    // Refreshes just the limit fields. LoadConfig would also reset the port and server fields and
    // lose edits made there.
    Vm().SetIsUploadLimitEnabled(surface_.Config().IsUploadLimitEnabled);
    Vm().SetUploadLimitValueText(UserInput::FormatNumber(surface_.Config().UploadLimitValue));
    Vm().SetUploadLimitUnitIndex(IndexForUnit(surface_.Config().UploadLimitUnit));
    Vm().SetIsDownloadLimitEnabled(surface_.Config().IsDownloadLimitEnabled);
    Vm().SetDownloadLimitValueText(UserInput::FormatNumber(surface_.Config().DownloadLimitValue));
    Vm().SetDownloadLimitUnitIndex(IndexForUnit(surface_.Config().DownloadLimitUnit));

    // Must follow SaveConfig, because the limits are read from the current record and not from the
    // form.
    ApplyThrottling();
    emit Vm().CloseSpeedLimitsRequested();
    Vm().ShowToast(QStringLiteral("Success"), QStringLiteral("Speed limits applied."), NotificationType::Success);
}

// Translates the stored limits into bytes per second for the running peer. Both directions are
// sent each time; a limit that is off goes out as an empty value instead of being skipped, so the
// peer is told about switching off as well.
void AccountFlow::ApplyThrottling() {
    if (!surface_.CurrentPeer()) return;
    auto limit = [](bool enabled, double value, const std::string& unit) -> std::optional<std::int64_t> {
        // Written as a negated comparison so that NaN, for which every ordering comparison is
        // false, also counts as no limit.
        if (!enabled || !(value > 0)) return std::nullopt;
        return UserInput::ToBytesPerSecond(value, QString::fromStdString(unit));
    };
    surface_.CurrentPeer()->SetUploadLimit(limit(surface_.Config().IsUploadLimitEnabled, surface_.Config().UploadLimitValue, surface_.Config().UploadLimitUnit));
    surface_.CurrentPeer()->SetDownloadLimit(
        limit(surface_.Config().IsDownloadLimitEnabled, surface_.Config().DownloadLimitValue, surface_.Config().DownloadLimitUnit));
}

// ---- Things the system opens ----

void AccountFlow::OpenUrl(const QVariant& parameter) {
    // A parameter that cannot be converted to text becomes an empty string and goes through the
    // same check as any other address.
    const QString address = parameter.toString();
    // Only web pages: a link never starts a program or opens a local file.
    if (!UserInput::IsOpenableWebAddress(address)) {
        Log::Warning("[UI] Refused to open a link that is not a web address");
        Vm().ShowToast(ErrorTitle(), QStringLiteral("This link cannot be opened."), NotificationType::Error);
        return;
    }
    // The short circuit makes a missing Ui count as a failure to open, so the user gets the same
    // toast in both cases.
    if (!surface_.Deps().Ui || !surface_.Deps().Ui->OpenUrl(ToStd(address.trimmed())))
        Vm().ShowToast(ErrorTitle(), QStringLiteral("Could not open the link in your web browser."), NotificationType::Error);
}

void AccountFlow::SeeLogs() {
    if (!surface_.Deps().Ui || !surface_.Deps().Ui->ShowInFileManager(AppPaths::LogFolder().string()))
        Vm().ShowToast(ErrorTitle(), QStringLiteral("Could not open logs folder."), NotificationType::Error);
}

void AccountFlow::OpenReceivedPath() {
    // With nothing received there is nothing to show, so this returns without a toast.
    if (Vm().ReceivedOutputPath().trimmed().isEmpty()) return;
    if (!surface_.Deps().Ui || !surface_.Deps().Ui->ShowInFileManager(ToStd(Vm().ReceivedOutputPath())))
        Vm().ShowToast(ErrorTitle(), QStringLiteral("Could not open the received item in your file explorer."),
                  NotificationType::Error);
}

// ---- About ----

QString AccountFlow::CreditsText() {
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

void AccountFlow::StartAccountInitialisation() { Spawn(InitializeAuthManagerAsync(), "[AuthManager] Initialisation"); }

// Fills the panel in two steps: first with the account record already in the cache, so the user
// does not wait for the refresh, then with whatever the refresh left there.
asio::awaitable<void> AccountFlow::InitializeAuthManagerAsync() {
    auto account = surface_.Deps().Account;
    if (!account) co_return;
    co_await account->InitializeAsync();
    // The flow may have been disposed during the wait, and the view model must not be touched
    // after that. The same check follows each account call in this class and belongs after any new
    // one.
    if (IsDisposed()) co_return;
    ReloadSubscription();
    co_await account->SyncSubscriptionAsync();
    // Whatever the refresh gave: a refused key has emptied the cache, and the panel shows that.
    if (IsDisposed()) co_return;
    ReloadSubscription();
}

void AccountFlow::ReloadSubscription() {
    // Without an account cache the panel gets a default record, never a null pointer. A new object
    // is made on each call, so its pointer differs from the one the view model still holds even
    // when the contents are equal.
    Vm().SetSubscriptionInfo(std::make_shared<const SubscriptionInfo>(surface_.Deps().Accounts ? surface_.Deps().Accounts->Load() : SubscriptionInfo{}));
}

asio::awaitable<void> AccountFlow::Login() {
    // On the second-factor step a blank code does nothing at all: no request, no message.
    if (Vm().LoginRequires2fa() && Vm().LoginOtpCode().trimmed().isEmpty()) co_return;
    auto account = surface_.Deps().Account;
    if (!account) co_return;
    // Built once before the wait, because the form can change while the request runs. The log
    // lines below use this masked form, never the typed address.
    const QString maskedEmail = UserInput::MaskEmail(Vm().LoginEmail());
    Log::Information("[Auth] Attempting login for user: {Email}", ToStd(maskedEmail));
    Vm().SetLoginErrorMessage(QStringLiteral(""));

    std::optional<std::string> code;
    // Left empty when no code was typed, which tells the account client that this is a plain
    // password attempt.
    if (!Vm().LoginOtpCode().isEmpty()) code = ToStd(Vm().LoginOtpCode());
    // Remembered from the moment of sending. The field may have changed by the time the reply
    // arrives, and the reply is read differently depending on whether a code went out.
    const bool codeSent = code.has_value();
    const LoginResponse reply = co_await account->LoginAsync(ToStd(Vm().LoginEmail()), ToStd(Vm().LoginPassword()), std::move(code));
    if (IsDisposed()) co_return;

    // Signed in means a key is held: the client reports the key only when it kept it.
    const bool signedIn = reply.ApiKey && !reply.ApiKey->empty();
    if (signedIn) {
        Log::Information("[Auth] Login successful for user {Email}", ToStd(maskedEmail));
        Vm().ShowToast(QStringLiteral("Login Successful"), QStringLiteral("You have successfully logged in."),
                  NotificationType::Success);
        Vm().SetLoginRequires2fa(false);
        // Loads the new account record before the panels close, so the main window does not return
        // with the signed-out data.
        ReloadSubscription();
        // The sign-in may have finished with or without the two-factor card. Its trigger is fired
        // first, because the card lies on top of the account panel that the second trigger closes.
        Vm().TryFire(AppTrigger::Close2fa);
        Vm().TryFire(AppTrigger::CloseAccount);
        // Cleared only on success. After a failure or a request for a code, the address and
        // password stay for the next attempt.
        Vm().SetLoginEmail(QStringLiteral(""));
        Vm().SetLoginPassword(QStringLiteral(""));
        Vm().SetLoginOtpCode(QStringLiteral(""));
        co_return;
    }
    if (reply.Requires2Fa.value_or(false)) {
        Log::Information("[Auth] 2FA required for user {Email}", ToStd(maskedEmail));
        // From now on Login refuses a blank code, until a successful sign-in, Close2fa or
        // CloseAccount resets the flag.
        Vm().SetLoginRequires2fa(true);
        // Asked again after a code was sent: the code was refused, and the card says so.
        QString refused;
        // The first request for a code comes after a password-only attempt, so codeSent is false
        // and no error is shown. If "123456" was sent and the service asks again, the card shows
        // its error text, or the fallback when that is missing or empty.
        if (codeSent)
            refused = reply.Error && !reply.Error->empty() ? QString::fromStdString(*reply.Error)
                                                           : QStringLiteral("The verification code was not accepted.");
        Vm().SetLoginErrorMessage(refused.isNull() ? QStringLiteral("") : refused);
        Vm().TryFire(AppTrigger::Open2fa);
        co_return;
    }
    const QString error = reply.Error && !reply.Error->empty()
                              ? QString::fromStdString(*reply.Error)
                              : QStringLiteral("The account service did not complete the sign-in. Please try again.");
    Log::Warning("[Auth] Login failed for user {Email}: {Error}", ToStd(maskedEmail), ToStd(error));
    Vm().SetLoginErrorMessage(error);
    Vm().ShowToast(QStringLiteral("Login Failed"), error, NotificationType::Error);
}

// Goes back to the account panel with the address and password still filled in. The code must be
// cleared, or the next Login would send the old one along.
void AccountFlow::Close2fa() {
    Vm().SetLoginRequires2fa(false);
    Vm().SetLoginOtpCode(QStringLiteral(""));
    Vm().SetLoginErrorMessage(QStringLiteral(""));
    Vm().TryFire(AppTrigger::Close2fa);
}

void AccountFlow::CloseAccount() {
    Vm().SetLoginRequires2fa(false);
    // Fired before the state is read below: the check must see where the trigger led, not where it
    // started.
    Vm().TryFire(AppTrigger::CloseAccount);
    // Left without signing in: the typed password does not stay behind in the form or here. On the
    // two-factor card the account panel stays open and the password is still needed for the code.
    if (Vm().State() != AppState::Account && Vm().State() != AppState::TwoFactorVerification) Vm().SetLoginPassword(QStringLiteral(""));
}

asio::awaitable<void> AccountFlow::Logout() {
    auto account = surface_.Deps().Account;
    if (!account) co_return;
    Log::Information("[Auth] Logging out user");
    co_await account->LogoutAsync();
    if (IsDisposed()) co_return;
    // Comes after the sign-out has completed, so the panel shows what the cache holds afterwards.
    ReloadSubscription();
    Vm().TryFire(AppTrigger::CloseAccount);
    Vm().ShowToast(QStringLiteral("Logged Out"), QStringLiteral("You have successfully logged out."), NotificationType::Success);
}

asio::awaitable<void> AccountFlow::SyncSubscription() {
    auto account = surface_.Deps().Account;
    if (!account) co_return;
    Log::Information("[Auth] Syncing subscription");
    const bool refreshed = co_await account->SyncSubscriptionAsync();
    if (IsDisposed()) co_return;
    // Done for a failed refresh too, and before IsLoggedIn is asked below, so that the choice
    // between "Signed Out" and "Sync Failed" rests on the record as the refresh left it.
    ReloadSubscription();
    if (refreshed) {
        Vm().ShowToast(QStringLiteral("Synced"), QStringLiteral("Account data synchronized."), NotificationType::Information);
    } else if (!Vm().IsLoggedIn()) {
        Vm().ShowToast(QStringLiteral("Signed Out"), QStringLiteral("Your sign-in is no longer valid. Please sign in again."),
                  NotificationType::Warning);
    } else {
        Vm().ShowToast(QStringLiteral("Sync Failed"),
                  QStringLiteral("Could not refresh your account data. The panel shows what was last received."),
                  NotificationType::Warning);
    }
}

} // namespace Merrowgate::Gui
