#pragma once
// The account service's documents and the account record cached in "subscription.json".
// JSON names are snake_case (see GuiJsonContext); every member is always written, empty ones as null.
#include <optional>
#include <string>
#include <vector>

namespace Merrowgate::Gui {

// Sent to "app-login". Email and Password are required when a document is read.
struct LoginRequest {
    std::optional<std::string> Email;    // "email"
    std::optional<std::string> Password; // "password"
    std::optional<std::string> OtpCode;  // "otp_code"

    LoginRequest() = default;
    LoginRequest(std::string email, std::string password) : Email(std::move(email)), Password(std::move(password)) {}
};

struct WorkspaceSettings {
    std::optional<bool> InternalOnly;                   // "internal_only"
    std::optional<bool> BlockUnknown;                   // "block_unknown"
    std::optional<bool> AuditLogging;                   // "audit_logging"
    std::optional<bool> TwoFactorMandated;              // "two_factor_mandated"
    std::optional<std::vector<std::optional<std::string>>> BlockList; // "block_list"
};

struct WorkspaceInfo {
    std::optional<std::string> Name;                  // "name"
    std::optional<std::string> PublicName;            // "public_name"
    std::optional<std::string> LogoUrl;               // "logo_url"
    bool IsActive = false;                            // "is_active"
    std::optional<WorkspaceSettings> Settings;        // "settings"
    std::optional<std::vector<std::optional<std::string>>> Members; // "members"
};

// The account record. A non-empty CachedEmail means that a user is signed in.
struct SubscriptionInfo {
    bool HasActiveAccess = false;             // "has_active_access"
    std::optional<std::string> PlanType;      // "plan_type"; "free" in any case is the free plan
    std::optional<std::string> Status;        // "status"
    std::optional<WorkspaceInfo> Workspace;   // "workspace"
    std::optional<std::string> CachedEmail;   // "cached_email"; set by the client, not the service
};

// Reply of "app-login".
struct LoginResponse {
    std::optional<std::string> ApiKey;            // "api_key"
    std::optional<SubscriptionInfo> Subscription; // "subscription"
    std::optional<std::string> Error;             // "error"; none when the sign-in succeeded
    std::optional<bool> Requires2Fa;              // "requires_2fa"
};

// Form of the reply of "app-logout".
struct LogoutResponse {
    std::optional<std::string> Message; // "message"
    std::optional<std::string> Error;   // "error"
};

// Reply of "subscription-status".
struct SubscriptionResponse {
    std::optional<SubscriptionInfo> Subscription; // "subscription"
    std::optional<std::string> Error;             // "error"
};

} // namespace Merrowgate::Gui
