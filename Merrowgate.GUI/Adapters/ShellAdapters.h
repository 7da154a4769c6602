#pragma once
// The production ports over the shell services and the core's stores: settings, account cache, account
// client, updater, wake lock and resumable-session store. The stores keep their files in the data folder they
// are given (by default the per-user one), so that two windows in one process need not share them.
#include <filesystem>
#include <memory>

#include "Shell/AuthManager.h"
#include "Foundation/AsioFwd.h"
#include "Ports/IAccountClient.h"
#include "Ports/IAccountStore.h"
#include "Ports/ISessionStore.h"
#include "Ports/ISettingsStore.h"
#include "Ports/IUpdater.h"
#include "Ports/IWakeLock.h"
#include "Shell/UpdateService.h"

namespace Merrowgate::Transfer {
class TransferSessionManager;
class WakeLock;
} // namespace Merrowgate::Transfer

namespace Merrowgate::Gui {

class DataStoreSettings final : public ISettingsStore {
public:
    // An empty folder: the per-user data folder (found on every load and save).
    explicit DataStoreSettings(std::filesystem::path dataFolder = {}) : dataFolder_(std::move(dataFolder)) {}
    AppConfig Load() override;
    void Save(const AppConfig& config) override;

private:
    std::filesystem::path Folder() const;
    std::filesystem::path dataFolder_;
};

class SubscriptionAccountStore final : public IAccountStore {
public:
    // An empty folder: the per-user data folder (found on every load and save).
    explicit SubscriptionAccountStore(std::filesystem::path dataFolder = {}) : dataFolder_(std::move(dataFolder)) {}
    SubscriptionInfo Load() override;
    void Save(const SubscriptionInfo& info) override;
    void Clear() override;

private:
    std::filesystem::path Folder() const;
    std::filesystem::path dataFolder_;
};

class AuthManagerAccountClient final : public IAccountClient {
public:
    explicit AuthManagerAccountClient(asio::any_io_executor executor, AuthManagerOptions options = {});
    asio::awaitable<void> InitializeAsync() override;
    asio::awaitable<LoginResponse> LoginAsync(std::string email, std::string password,
                                              std::optional<std::string> otpCode) override;
    asio::awaitable<void> LogoutAsync() override;
    asio::awaitable<bool> SyncSubscriptionAsync() override;

private:
    std::shared_ptr<AuthManager> manager_;
};

class UpdateServiceUpdater final : public IUpdater {
public:
    explicit UpdateServiceUpdater(asio::any_io_executor executor, UpdateOptions options = {});
    asio::awaitable<bool> PrepareUpdateSilentlyAsync() override;
    void ApplyNowAndRestart() override;

private:
    std::shared_ptr<UpdateService> service_;
};

class SystemWakeLock final : public IWakeLock {
public:
    SystemWakeLock();
    ~SystemWakeLock() override;
    void Lock() override;
    void Release() override;
    bool IsHeld() const override;

private:
    std::unique_ptr<Transfer::WakeLock> lock_;
};

class CoreSessionStore final : public ISessionStore {
public:
    // An empty folder: the per-user data folder.
    explicit CoreSessionStore(std::filesystem::path dataFolder = {});
    ~CoreSessionStore() override;
    asio::awaitable<void> SaveSendSessionAsync(Transfer::PendingSendTransfer session) override;
    asio::awaitable<void> SaveReceiveSessionAsync(Transfer::PendingReceiveTransfer session) override;
    asio::awaitable<std::optional<Transfer::PendingReceiveTransfer>> LoadReceiveSessionAsync(std::string batchId) override;
    asio::awaitable<std::vector<Transfer::PendingSendTransfer>> LoadAllSendSessionsAsync() override;
    asio::awaitable<std::vector<Transfer::PendingReceiveTransfer>> LoadAllReceiveSessionsAsync() override;
    asio::awaitable<void> RemoveSessionAsync(std::string batchId, Transfer::TransferDirection direction,
                                             bool deleteStagingFolder) override;

private:
    std::shared_ptr<Transfer::TransferSessionManager> manager_;
};

} // namespace Merrowgate::Gui
