/*
 * Signs the user in and out at the account service, keeping the issued API key in the secret store
 * and the account record in SubscriptionStore. Public methods run their storage work on the
 * blocking pool and await it, with the HTTP calls in between. The key store is created on first
 * need, and storeMutex serializes its use. Sign-in and sync rethrow a cancellation the caller
 * asked for and turn other failures into a logged error reply or false; sign-out logs a failed
 * service call and still forgets the local data.
 */
#include "Shell/AuthManager.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "Shell/DataStore.h"
#include "Foundation/DeploymentSettings.h"
#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/Log.h"
#include "Shell/GuiJsonContext.h"
#include "Net/HttpClient.h"

// Lambdas handed to RunBlockingAsync are named locals: GCC 12 may destroy a capturing lambda temporary
// twice when it is created inside a co_await expression and passed to a coroutine by value.

namespace Merrowgate::Gui {

namespace {

std::string ToLowerInvariant(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Both halves are needed: a cancellation error that surfaces while the caller's token is untouched
// is handled as an ordinary failure.
bool IsOurCancellation(const std::exception_ptr& error, const CancellationToken& token) {
    return token.IsCancellationRequested() && IsCancellation(error);
}

} // namespace

struct AuthManager::Impl {
    // options is declared ahead of http and so is filled before http reads from it; opts has been
    // moved from by then. The address and store factory may be completed in the body because they
    // are read only later.
    Impl(asio::any_io_executor executor, AuthManagerOptions opts)
        : options(std::move(opts)),
          http(executor, Net::HttpClientOptions{options.Timeout, 1024 * 1024, options.TestTrustedCaFile}) {
        if (options.BaseAddress.empty()) options.BaseAddress = DeploymentSettings::AccountUrl();
        if (!options.CreateSecretStore) options.CreateSecretStore = [] { return Platform::CreateSecretServiceStore(); };
    }

    AuthManagerOptions options;
    Net::HttpClient http;

    // The key store; everything below is touched on the blocking pool under storeMutex.
    std::mutex storeMutex;
    bool initialized = false;
    std::unique_ptr<Platform::ISecretStore> store;
    // Why there is no store (the technical reason, for the log).
    std::string storeProblem;

    // Blocking: creates and checks the store once; later callers wait for the first.
    void EnsureInitialized() {
        // The caller must hold storeMutex. The mutex is not recursive, so locking it again here
        // would be an error.
        if (initialized) return;
        // Set before the attempt, so that a failed creation is not repeated and logged on every
        // key access. Only MissingStoreReason tries again.
        initialized = true;
        try {
            store = options.CreateSecretStore();
            store->VerifyPersistence();
        } catch (...) {
            // A store created above is kept even when the check failed.
            storeProblem = ExceptionMessage(std::current_exception());
            Log::Error(std::current_exception(), "[AuthManager] Failed to initialize MsalCacheHelper");
        }
    }

    // Blocking: nothing when a key can be kept, else why not. Without a store, creating it is tried once more
    // (a keyring may have been started since); the key never goes anywhere else, so sign-in needs the store.
    std::optional<std::string> MissingStoreReason() {
        // If the very first creation fails, a second attempt follows within the same call. A store
        // gained this way is kept for all later key operations.
        std::lock_guard lock(storeMutex);
        EnsureInitialized();
        if (store) return std::nullopt;
        try {
            store = options.CreateSecretStore();
            return std::nullopt;
        } catch (...) {
            storeProblem = ExceptionMessage(std::current_exception());
            return storeProblem;
        }
    }

    // No store and a failed read both come back as nullopt, so callers treat either case as having
    // no key.
    std::optional<std::string> GetApiKey() {
        std::lock_guard lock(storeMutex);
        EnsureInitialized();
        if (!store) return std::nullopt;
        try {
            return store->Read();
        } catch (...) {
            Log::Error(std::current_exception(), "[AuthManager] Failed to read API key from secure storage");
            return std::nullopt;
        }
    }

    // False when the key was not kept.
    bool SaveApiKey(const std::string& key) {
        std::lock_guard lock(storeMutex);
        EnsureInitialized();
        if (!store) return false;
        try {
            store->Write(key);
            return true;
        } catch (...) {
            Log::Error(std::current_exception(), "[AuthManager] Failed to save API key to secure storage");
            return false;
        }
    }

    // A failure is logged and not passed on, so the rest of a sign-out still runs.
    void ClearApiKey() {
        std::lock_guard lock(storeMutex);
        EnsureInitialized();
        if (!store) return;
        try {
            store->Clear();
        } catch (...) {
            Log::Error(std::current_exception(), "[AuthManager] Failed to clear API key from secure storage");
        }
    }

    void Initialize() {
        std::lock_guard lock(storeMutex);
        EnsureInitialized();
    }


    Net::HttpRequestMessage Request(const char* method, const char* path) const {
        Net::HttpRequestMessage request;
        request.Method = method;
        request.Url = Net::CombineUrl(options.BaseAddress, path);
        return request;
    }
};

AuthManager::AuthManager(asio::any_io_executor executor, AuthManagerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

AuthManager::~AuthManager() = default;

asio::awaitable<void> AuthManager::InitializeAsync(CancellationToken token) {
    // The copy keeps Impl alive while the coroutine is suspended, even if the AuthManager is
    // destroyed meanwhile. The other methods do the same.
    auto impl = impl_;
    auto job = [impl] { impl->Initialize(); };
    co_await RunBlockingAsync(job, token);
}

asio::awaitable<bool> AuthManager::HasApiKeyAsync(CancellationToken token) {
    auto impl = impl_;
    auto job = [impl] { return impl->GetApiKey(); };
    auto key = co_await RunBlockingAsync(job, token);
    // Tells only that a key is stored, not that the service still accepts it;
    // SyncSubscriptionAsync learns that from a 401.
    co_return key.has_value();
}

// Runs in a fixed order: check the store, send the credentials, save the key, save the record.
// Apart from the caller's own cancellation, failures come back in the reply's Error.
asio::awaitable<LoginResponse> AuthManager::LoginAsync(std::string email, std::string password, std::optional<std::string> otpCode,
                                                       CancellationToken token) {
    auto impl = impl_;
    std::exception_ptr failure;
    try {
        // Without a store the issued key could not be kept: the password is not sent at all.
        auto checkStore = [impl] { return impl->MissingStoreReason(); };
        if (auto missing = co_await RunBlockingAsync(checkStore, token)) {
            Log::Warning("[AuthManager] Sign-in needs the secret store, which is not available: {Reason}", *missing);
            LoginResponse refused;
            refused.Error = Platform::SecretStoreUnavailableMessage;
            co_return refused;
        }
        // The email is copied because the saved record needs it further down; the password is not
        // used again and is moved.
        LoginRequest body(email, std::move(password));
        body.OtpCode = std::move(otpCode);
        auto request = impl->Request("POST", "app-login");
        request.Body = GuiJsonContext::Write(body);
        request.ContentType = "application/json; charset=utf-8";
        auto response = co_await impl->http.SendAsync(std::move(request), token);
        auto reply = GuiJsonContext::Read<LoginResponse>(response.Body);
        // Anything is stored only for a success status with a parsed reply and a non-empty key. A
        // reply without a key, such as one that sets Requires2Fa or Error, skips this block and is
        // returned as it came.
        if (response.IsSuccessStatusCode() && reply && reply->ApiKey && !reply->ApiKey->empty()) {
            auto key = *reply->ApiKey;
            auto save = [impl, key] { return impl->SaveApiKey(key); };
            // The token is not passed on here: once the service has issued a key, a late cancel
            // should not stop it from being saved.
            if (!co_await RunBlockingAsync(save)) {
                // Not signed in after all: the store refused the key (the log has its reason).
                reply->ApiKey.reset();
                reply->Subscription.reset();
                reply->Error = Platform::SecretStoreUnavailableMessage;
            }
            // Empty after a refused key, so no record is written that would mark the user as
            // signed in.
            if (reply->Subscription) {
                auto record = *reply->Subscription;
                // Only the saved copy gets the lower-cased email; the reply handed to the caller
                // keeps the service's own data.
                record.CachedEmail = ToLowerInvariant(email);
                try {
                    auto saveRecord = [record] { SubscriptionStore::Save(record); };
                    co_await RunBlockingAsync(saveRecord);
                } catch (...) {
                    // The sign-in itself succeeded and the key is kept: report it as such.
                    Log::Error(std::current_exception(), "[AuthManager] Failed to save the account record after sign-in");
                }
            }
        }
        if (!reply) {
            LoginResponse unparsed;
            unparsed.Error = "Failed to parse response";
            co_return unparsed;
        }
        co_return std::move(*reply);
    } catch (...) {
        failure = std::current_exception();
    }
    if (IsOurCancellation(failure, token)) std::rethrow_exception(failure);
    auto message = ExceptionMessage(failure);
    Log::Error(failure, "[AuthManager] Login failed: {Message}", message);
    LoginResponse result;
    result.Error = "Could not connect to server: " + message;
    co_return result;
}

// Tells the service first, while the key is still available, then forgets everything locally.
// Without a stored key the request is skipped but the local cleanup still runs.
asio::awaitable<void> AuthManager::LogoutAsync(CancellationToken token) {
    auto impl = impl_;
    auto readKey = [impl] { return impl->GetApiKey(); };
    auto key = co_await RunBlockingAsync(readKey, token);
    if (key) {
        std::exception_ptr failure;
        try {
            auto request = impl->Request("POST", "app-logout");
            request.Headers.emplace_back("Authorization", "Bearer " + *key);
            // The reply is not examined; only an exception counts as a failed call.
            co_await impl->http.SendAsync(std::move(request), token);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A cancel by the caller leaves before the cleanup, so the key and the record stay in
            // place. After any other failure, such as an unreachable server, the local sign-out
            // goes ahead.
            if (IsOurCancellation(failure, token)) std::rethrow_exception(failure);
            Log::Error(failure, "[AuthManager] LogoutAsync API call failed");
        }
    }
    auto forget = [impl] {
        impl->ClearApiKey();
        // Caught separately from the key's removal, so trouble with the record is logged and does
        // not fail the sign-out.
        try {
            SubscriptionStore::Clear();
        } catch (...) {
            Log::Error(std::current_exception(), "[AuthManager] Failed to remove the cached account record");
        }
    };
    co_await RunBlockingAsync(forget);
}

// Returns true only after a fresh record was saved. False covers a missing key, an error status, a
// reply without a subscription and a failed call.
asio::awaitable<bool> AuthManager::SyncSubscriptionAsync(CancellationToken token) {
    auto impl = impl_;
    std::exception_ptr failure;
    try {
        auto readKey = [impl] { return impl->GetApiKey(); };
        auto key = co_await RunBlockingAsync(readKey, token);
        if (!key) co_return false;
        auto request = impl->Request("GET", "subscription-status");
        request.Headers.emplace_back("Authorization", "Bearer " + *key);
        auto response = co_await impl->http.SendAsync(std::move(request), token);
        if (!response.IsSuccessStatusCode()) {
            // Only 401 discards the key and the record. Other statuses, such as 500, say nothing
            // about the key, so the cached sign-in remains.
            if (response.StatusCode == 401) {
                Log::Warning("[AuthManager] API key unauthorized, clearing local key.");
                auto forget = [impl] {
                    impl->ClearApiKey();
                    SubscriptionStore::Clear();
                };
                co_await RunBlockingAsync(forget);
            }
            co_return false;
        }
        auto reply = GuiJsonContext::Read<SubscriptionResponse>(response.Body);
        if (!reply || !reply->Subscription) co_return false;
        auto fresh = std::move(*reply->Subscription);
        auto store = [&fresh] {
            // The client sets CachedEmail itself, so it is carried over from the stored record.
            // Without this step the save would lose the email, and an empty one means that nobody
            // is signed in.
            fresh.CachedEmail = SubscriptionStore::Load().CachedEmail;
            SubscriptionStore::Save(fresh);
        };
        co_await RunBlockingAsync(store);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (IsOurCancellation(failure, token)) std::rethrow_exception(failure);
    Log::Error(failure, "[AuthManager] SyncSubscriptionAsync failed to connect or timed out.");
    co_return false;
}

} // namespace Merrowgate::Gui
