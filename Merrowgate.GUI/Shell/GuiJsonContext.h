#pragma once
// The JSON forms of the desktop program's records: the settings record, the account service's records,
// and the core records the desktop side writes or reads itself (same forms as CoreJsonContext and
// CoordinationJsonContext, which do the work for them). The profile is the core's: compact output in member order, nulls written,
// conservative escaping; strict reading with names matched without regard to case, unknown members
// skipped, required members checked, plain in-range integers only, depth 64.
//
// Write gives one compact line (encode as UTF-8 without byte-order mark). Read gives the record, nullopt
// for the literal null, or throws Json::JsonException (a FormatException). Thread-safe.
#include <optional>
#include <string>
#include <string_view>

#include "Shell/AccountRecords.h"
#include "Shell/AppConfig.h"
#include "Connection/CoordinationRecords.h"
#include "Transfer/CoreRecords.h"

namespace Merrowgate::Gui {

class GuiJsonContext {
public:
    // Throws ArgumentException for a non-finite limit value.
    static std::string Write(const AppConfig& value);
    static std::string Write(const LoginRequest& value);
    static std::string Write(const LoginResponse& value);
    static std::string Write(const LogoutResponse& value);
    static std::string Write(const SubscriptionResponse& value);
    static std::string Write(const SubscriptionInfo& value);
    static std::string Write(const WorkspaceInfo& value);
    static std::string Write(const WorkspaceSettings& value);
    static std::string Write(const Connection::SwapRolesRequest& value);
    static std::string Write(const Transfer::NetworkManifest& value);
    static std::string Write(const Transfer::NetworkManifestFile& value);

    // Defined for the eleven records above.
    template <class T>
    static std::optional<T> Read(std::string_view json);
};

template <> std::optional<AppConfig> GuiJsonContext::Read<AppConfig>(std::string_view json);
template <> std::optional<LoginRequest> GuiJsonContext::Read<LoginRequest>(std::string_view json);
template <> std::optional<LoginResponse> GuiJsonContext::Read<LoginResponse>(std::string_view json);
template <> std::optional<LogoutResponse> GuiJsonContext::Read<LogoutResponse>(std::string_view json);
template <> std::optional<SubscriptionResponse> GuiJsonContext::Read<SubscriptionResponse>(std::string_view json);
template <> std::optional<SubscriptionInfo> GuiJsonContext::Read<SubscriptionInfo>(std::string_view json);
template <> std::optional<WorkspaceInfo> GuiJsonContext::Read<WorkspaceInfo>(std::string_view json);
template <> std::optional<WorkspaceSettings> GuiJsonContext::Read<WorkspaceSettings>(std::string_view json);
template <> std::optional<Connection::SwapRolesRequest> GuiJsonContext::Read<Connection::SwapRolesRequest>(std::string_view json);
template <> std::optional<Transfer::NetworkManifest> GuiJsonContext::Read<Transfer::NetworkManifest>(std::string_view json);
template <>
std::optional<Transfer::NetworkManifestFile> GuiJsonContext::Read<Transfer::NetworkManifestFile>(std::string_view json);

} // namespace Merrowgate::Gui
