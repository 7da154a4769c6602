#pragma once
// The account-service client: signs in with e-mail, password and an optional second-factor code, keeps
// the issued API key in the Secret Service, caches the account record through SubscriptionStore, refreshes
// it with the key, and signs out. No operation throws to its caller (cancellation aside): failures are
// logged and give a neutral result. Passwords, keys and reply bodies are never logged.
//
// Every operation first awaits the key store's initialisation, so a sign-in that starts before
// InitializeAsync has finished still keeps its key.
//
// Sign-in needs the key store: without one (no session bus or keyring), or when the store does not keep the
// key, the reply's Error is Platform::SecretStoreUnavailableMessage and the log has the technical reason.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Shell/AccountRecords.h"
#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Platform/SecretStore.h"

namespace Merrowgate::Gui {

struct AuthManagerOptions {
    // The account service's API base address, ending in "/api/"; empty: the deployment setting.
    // https:// is required except towards loopback.
    std::string BaseAddress;
    std::chrono::milliseconds Timeout{15'000};
    // Creates the key store; by default the Secret Service.
    std::function<std::unique_ptr<Platform::ISecretStore>()> CreateSecretStore;
    // Tests only: trust exactly this CA file for https.
    std::string TestTrustedCaFile;
};

class AuthManager {
public:
    explicit AuthManager(asio::any_io_executor executor, AuthManagerOptions options = {});
    ~AuthManager();
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    // Creates and checks the key store. Never fails; a failure is logged and leaves no store.
    asio::awaitable<void> InitializeAsync(CancellationToken token = {});
    // The service's reply whatever its status; on a failure a reply whose Error is
    // "Could not connect to server: " and the failure's message. Without a key store the service is not asked.
    asio::awaitable<LoginResponse> LoginAsync(std::string email, std::string password, std::optional<std::string> otpCode,
                                              CancellationToken token = {});
    // Tells the service (when a key is stored), then always forgets the key and the account record.
    asio::awaitable<void> LogoutAsync(CancellationToken token = {});
    // True when a fresh account record was stored.
    asio::awaitable<bool> SyncSubscriptionAsync(CancellationToken token = {});

    // Whether a key is held (for the view models' sign-in state and tests).
    asio::awaitable<bool> HasApiKeyAsync(CancellationToken token = {});

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Merrowgate::Gui
