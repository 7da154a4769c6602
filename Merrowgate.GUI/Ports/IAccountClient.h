#pragma once
// The account-service client (AuthManager behind a narrow interface). No operation throws (cancellation
// aside): failures are logged and give a neutral result.
#include <optional>
#include <string>

#include "Shell/AccountRecords.h"
#include "Foundation/AsioFwd.h"

namespace Merrowgate::Gui {

class IAccountClient {
public:
    virtual ~IAccountClient() = default;
    // Restores the stored key (the key store is ready afterwards).
    virtual asio::awaitable<void> InitializeAsync() = 0;
    // The service's reply; its ApiKey is present only when the client has kept the key (signed in).
    virtual asio::awaitable<LoginResponse> LoginAsync(std::string email, std::string password,
                                                      std::optional<std::string> otpCode) = 0;
    virtual asio::awaitable<void> LogoutAsync() = 0;
    // True when a fresh account record was stored in the account cache.
    virtual asio::awaitable<bool> SyncSubscriptionAsync() = 0;
};

} // namespace Merrowgate::Gui
