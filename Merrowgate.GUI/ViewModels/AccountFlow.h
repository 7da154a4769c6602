#pragma once
// The settings and account flows of the main window: the settings panel, the speed-limits window, the
// things the system opens (links, the logs folder, the received item) and the account panel (start-up
// initialisation, sign-in with an optional second factor, sign-out, refresh).
//
// Numbers are read and written in the user's locale (UserInput). The settings panel replaces the stored
// record; the speed-limits window changes only its limits and applies them to the running peer. A store
// that cannot be written leaves everything as it was and says so in an Error toast. The account calls are
// awaited in the flow's scope: disposed, none of them resumes.
//
// The form fields and the account record are the view model's properties; the flow reads and sets them
// through the surface.
#include <QString>
#include <QVariant>

#include "Foundation/AsioFwd.h"
#include "ViewModels/MainWindowFlow.h"

namespace Merrowgate::Gui {

class AppConfig;

class AccountFlow final : public MainWindowFlow {
public:
    using MainWindowFlow::MainWindowFlow;

    // Shows the stored settings record in the form fields.
    void LoadConfig();
    // Stores the settings record and makes it the current one; false (with an Error toast) when the store
    // could not be written, and then nothing has changed.
    bool SaveConfig(const AppConfig& updated);
    // Pushes the stored speed limits into the current peer (none: nothing).
    void ApplyThrottling();

    void SaveSettings();
    void CloseSettings();
    asio::awaitable<void> OpenSpeedLimits(QVariant parameter);
    void SaveSpeedLimits(const QVariant& parameter);
    void OpenUrl(const QVariant& parameter);
    void SeeLogs();
    void OpenReceivedPath();

    // Started once with the view model (not awaited): the account client's initialisation and first refresh.
    void StartAccountInitialisation();
    // Reloads the account record from the account cache (always notifies).
    void ReloadSubscription();
    asio::awaitable<void> Login();
    void Close2fa();
    void CloseAccount();
    asio::awaitable<void> Logout();
    asio::awaitable<void> SyncSubscription();

    static QString CreditsText();

private:
    asio::awaitable<void> InitializeAuthManagerAsync();
};

} // namespace Merrowgate::Gui
