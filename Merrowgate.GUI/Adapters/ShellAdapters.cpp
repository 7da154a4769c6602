/*
 * Puts the settings, account, updater, wake lock and session services behind the ports the view
 * model uses. The calls are passed on nearly unchanged; the login reply is the one result that is
 * altered. The two file-backed stores work out their folder on each call and keep no loaded data.
 * The coroutine adapters share ownership of their service with the calls in progress, so a
 * suspended call does not depend on the adapter still existing.
 */
#include "Adapters/ShellAdapters.h"

#include "Shell/DataStore.h"
#include "Transfer/TransferSessionManager.h"
#include "Transfer/WakeLock.h"

namespace Merrowgate::Gui {

// With no folder given, AppRoot is asked again on each load and save instead of being remembered
// from construction.
std::filesystem::path DataStoreSettings::Folder() const { return dataFolder_.empty() ? AppPaths::AppRoot() : dataFolder_; }
AppConfig DataStoreSettings::Load() { return DataStore::Load(Folder()); }
void DataStoreSettings::Save(const AppConfig& config) { DataStore::Save(config, Folder()); }

// Same rule as for the settings, so Load, Save and Clear work on one folder as long as AppRoot
// gives the same answer.
std::filesystem::path SubscriptionAccountStore::Folder() const {
    return dataFolder_.empty() ? AppPaths::AppRoot() : dataFolder_;
}
SubscriptionInfo SubscriptionAccountStore::Load() { return SubscriptionStore::Load(Folder()); }
void SubscriptionAccountStore::Save(const SubscriptionInfo& info) { SubscriptionStore::Save(info, Folder()); }
void SubscriptionAccountStore::Clear() { SubscriptionStore::Clear(Folder()); }

AuthManagerAccountClient::AuthManagerAccountClient(asio::any_io_executor executor, AuthManagerOptions options)
    : manager_(std::make_shared<AuthManager>(std::move(executor), std::move(options))) {}

asio::awaitable<void> AuthManagerAccountClient::InitializeAsync() {
    // The local copy keeps the manager alive while the call is suspended, even if this adapter is
    // destroyed meanwhile. An awaitable starts lazily, so the copy is made when it is first
    // awaited or spawned, and the adapter must still exist at that moment. The other coroutines
    // here follow the same pattern.
    auto manager = manager_;
    co_await manager->InitializeAsync();
}

// Returns the manager's reply, with the key removed if it was not stored. The store is asked after
// the login has finished, and only for a reply with a non-empty key; a missing or empty key is
// returned as it came. A caller that sees a key can therefore count on HasApiKeyAsync having
// confirmed one.
asio::awaitable<LoginResponse> AuthManagerAccountClient::LoginAsync(std::string email, std::string password,
                                                                    std::optional<std::string> otpCode) {
    auto manager = manager_;
    auto reply = co_await manager->LoginAsync(std::move(email), std::move(password), std::move(otpCode));
    // The reply's key counts only when the key store kept it.
    if (reply.ApiKey && !reply.ApiKey->empty() && !co_await manager->HasApiKeyAsync()) reply.ApiKey.reset();
    co_return reply;
}

asio::awaitable<void> AuthManagerAccountClient::LogoutAsync() {
    auto manager = manager_;
    co_await manager->LogoutAsync();
}

asio::awaitable<bool> AuthManagerAccountClient::SyncSubscriptionAsync() {
    auto manager = manager_;
    co_return co_await manager->SyncSubscriptionAsync();
}

UpdateServiceUpdater::UpdateServiceUpdater(asio::any_io_executor executor, UpdateOptions options)
    : service_(std::make_shared<UpdateService>(std::move(executor), std::move(options))) {}

asio::awaitable<bool> UpdateServiceUpdater::PrepareUpdateSilentlyAsync() {
    auto service = service_;
    co_return co_await service->PrepareUpdateSilentlyAsync();
}

// A plain call, not a coroutine: it runs on the caller's thread and needs no copy of the pointer.
void UpdateServiceUpdater::ApplyNowAndRestart() { service_->ApplyNowAndRestart(); }

SystemWakeLock::SystemWakeLock() : lock_(std::make_unique<Transfer::WakeLock>()) {}
// Gives up the lock with the adapter, so an owner that forgets Release does not leave it held.
// Release runs here even if Lock was never called.
SystemWakeLock::~SystemWakeLock() { lock_->Release(); }
void SystemWakeLock::Lock() { lock_->Lock(); }
void SystemWakeLock::Release() { lock_->Release(); }
bool SystemWakeLock::IsHeld() const { return lock_->IsHeld(); }

// Unlike the stores above, an empty folder is handed to the manager as it is and fixed for the
// life of this object.
CoreSessionStore::CoreSessionStore(std::filesystem::path dataFolder)
    : manager_(std::make_shared<Transfer::TransferSessionManager>(
          Transfer::TransferSessionManagerOptions{.DataFolder = std::move(dataFolder), .Clock = nullptr})) {}
CoreSessionStore::~CoreSessionStore() = default;

asio::awaitable<void> CoreSessionStore::SaveSendSessionAsync(Transfer::PendingSendTransfer session) {
    auto manager = manager_;
    co_await manager->SaveSendSessionAsync(std::move(session));
}

asio::awaitable<void> CoreSessionStore::SaveReceiveSessionAsync(Transfer::PendingReceiveTransfer session) {
    auto manager = manager_;
    co_await manager->SaveReceiveSessionAsync(std::move(session));
}

// The result is an optional, so callers must handle a batch for which there is no session.
asio::awaitable<std::optional<Transfer::PendingReceiveTransfer>> CoreSessionStore::LoadReceiveSessionAsync(std::string batchId) {
    auto manager = manager_;
    co_return co_await manager->LoadReceiveSessionAsync(std::move(batchId));
}

asio::awaitable<std::vector<Transfer::PendingSendTransfer>> CoreSessionStore::LoadAllSendSessionsAsync() {
    auto manager = manager_;
    co_return co_await manager->LoadAllSendSessionsAsync();
}

asio::awaitable<std::vector<Transfer::PendingReceiveTransfer>> CoreSessionStore::LoadAllReceiveSessionsAsync() {
    auto manager = manager_;
    co_return co_await manager->LoadAllReceiveSessionsAsync();
}

// A session is named by its batch id together with the direction, so callers must pass the side
// they mean. Whether the staging folder goes too is the caller's choice, passed on unchanged.
asio::awaitable<void> CoreSessionStore::RemoveSessionAsync(std::string batchId, Transfer::TransferDirection direction,
                                                           bool deleteStagingFolder) {
    auto manager = manager_;
    co_await manager->RemoveSessionAsync(std::move(batchId), direction, deleteStagingFolder);
}

} // namespace Merrowgate::Gui
