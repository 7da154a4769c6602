/*
 * Converts the GUI's settings and account-service records to and from JSON text. On writing, a
 * public Write overload goes through WriteRecord to the WriteTo overload for that type, which
 * calls further ones for nested records. On reading, Read goes through ReadRecord to a ReadFrom
 * specialisation, which receives members by their index in a table and fills the record. Member
 * names therefore appear in both the tables and the writers, and the two must agree. The role-swap
 * and manifest types are passed on to the JSON contexts of their own layers. No state is kept
 * between calls.
 */
#include "Shell/GuiJsonContext.h"

#include "Foundation/Json/JsonReader.h"
#include "Foundation/Json/JsonWriter.h"
#include "Connection/CoordinationJsonContext.h"
#include "Transfer/CoreJsonContext.h"

namespace Merrowgate::Gui {

using Json::JsonMemberSpec;
using Json::JsonValue;
using Json::JsonWriter;

namespace {

// Member tables in write order.
constexpr JsonMemberSpec AppConfigMembers[] = {
    {"PortV4"},    {"UseFixedPort"}, {"IsUploadLimitEnabled"}, {"UploadLimitValue"},
    {"UploadLimitUnit"}, {"IsDownloadLimitEnabled"}, {"DownloadLimitValue"}, {"DownloadLimitUnit"},
    {"StunServer"}, {"SenderPath"}, {"ReceiverPath"}, {"AcceptedEulaHash"}};
// The position in a table is the case number in the matching ReadFrom: here 0 is email, 1 is
// password and 2 is otp_code. Inserting or moving an entry means renumbering those cases, and the
// compiler does not notice a mismatch.
constexpr JsonMemberSpec LoginRequestMembers[] = {{"email", true}, {"password", true}, {"otp_code"}};
constexpr JsonMemberSpec LoginResponseMembers[] = {{"api_key"}, {"subscription"}, {"error"}, {"requires_2fa"}};
constexpr JsonMemberSpec LogoutResponseMembers[] = {{"message"}, {"error"}};
constexpr JsonMemberSpec SubscriptionResponseMembers[] = {{"subscription"}, {"error"}};
// This table serves both the service's replies, where the record is nested under "subscription",
// and the cached subscription.json, so renaming a member affects the wire format and files already
// saved.
constexpr JsonMemberSpec SubscriptionInfoMembers[] = {
    {"has_active_access"}, {"plan_type"}, {"status"}, {"workspace"}, {"cached_email"}};
constexpr JsonMemberSpec WorkspaceInfoMembers[] = {{"name"},      {"public_name"}, {"logo_url"},
                                                   {"is_active"}, {"settings"},    {"members"}};
constexpr JsonMemberSpec WorkspaceSettingsMembers[] = {
    {"internal_only"}, {"block_unknown"}, {"audit_logging"}, {"two_factor_mandated"}, {"block_list"}};

// ---- writing ----

void WriteTextList(JsonWriter& w, const std::optional<std::vector<std::optional<std::string>>>& list) {
    // The list and its entries are optional separately. An entry without text is still handed to
    // the writer instead of being skipped, so later entries keep their positions.
    w.List(list, [](JsonWriter& inner, const std::optional<std::string>& item) { inner.NullableString(item); });
}

// Each Name call is followed by exactly one value. A new setting needs a pair here, an entry in
// AppConfigMembers, and a case and an argument in ReadFrom<AppConfig>.
void WriteTo(JsonWriter& w, const AppConfig& v) {
    w.BeginObject();
    w.Name("PortV4");
    w.Int(v.PortV4);
    w.Name("UseFixedPort");
    w.Bool(v.UseFixedPort);
    w.Name("IsUploadLimitEnabled");
    w.Bool(v.IsUploadLimitEnabled);
    w.Name("UploadLimitValue");
    w.Double(v.UploadLimitValue);
    w.Name("UploadLimitUnit");
    // The units and the EULA hash are plain strings in the record, so they are written with
    // String, although the reader accepts null for them and leaves that to FromStored.
    w.String(v.UploadLimitUnit);
    w.Name("IsDownloadLimitEnabled");
    w.Bool(v.IsDownloadLimitEnabled);
    w.Name("DownloadLimitValue");
    w.Double(v.DownloadLimitValue);
    w.Name("DownloadLimitUnit");
    w.String(v.DownloadLimitUnit);
    w.Name("StunServer");
    w.NullableString(v.StunServer);
    w.Name("SenderPath");
    w.NullableString(v.SenderPath);
    w.Name("ReceiverPath");
    w.NullableString(v.ReceiverPath);
    w.Name("AcceptedEulaHash");
    w.String(v.AcceptedEulaHash);
    w.EndObject();
}

// The resulting text contains the password in clear, so it must not reach a log.
void WriteTo(JsonWriter& w, const LoginRequest& v) {
    w.BeginObject();
    w.Name("email");
    w.NullableString(v.Email);
    w.Name("password");
    w.NullableString(v.Password);
    w.Name("otp_code");
    w.NullableString(v.OtpCode);
    w.EndObject();
}

// The switches are optional booleans: one that was not set stays distinct from one set to false,
// and reading with GetNullableBool keeps that difference.
void WriteTo(JsonWriter& w, const WorkspaceSettings& v) {
    w.BeginObject();
    w.Name("internal_only");
    w.NullableBool(v.InternalOnly);
    w.Name("block_unknown");
    w.NullableBool(v.BlockUnknown);
    w.Name("audit_logging");
    w.NullableBool(v.AuditLogging);
    w.Name("two_factor_mandated");
    w.NullableBool(v.TwoFactorMandated);
    w.Name("block_list");
    WriteTextList(w, v.BlockList);
    w.EndObject();
}

void WriteTo(JsonWriter& w, const WorkspaceInfo& v) {
    w.BeginObject();
    w.Name("name");
    w.NullableString(v.Name);
    w.Name("public_name");
    w.NullableString(v.PublicName);
    w.Name("logo_url");
    w.NullableString(v.LogoUrl);
    w.Name("is_active");
    w.Bool(v.IsActive);
    w.Name("settings");
    // The name is already written at this point, so an absent record needs an explicit null;
    // without it the member would have no value.
    if (v.Settings) {
        WriteTo(w, *v.Settings);
    } else {
        w.Null();
    }
    w.Name("members");
    WriteTextList(w, v.Members);
    w.EndObject();
}

// The nested workspace brings its own settings with it, so one call can write three levels of
// objects. The WriteTo overloads for the inner records have to be declared above this one.
void WriteTo(JsonWriter& w, const SubscriptionInfo& v) {
    w.BeginObject();
    w.Name("has_active_access");
    w.Bool(v.HasActiveAccess);
    w.Name("plan_type");
    w.NullableString(v.PlanType);
    w.Name("status");
    w.NullableString(v.Status);
    w.Name("workspace");
    if (v.Workspace) {
        WriteTo(w, *v.Workspace);
    } else {
        w.Null();
    }
    w.Name("cached_email");
    w.NullableString(v.CachedEmail);
    w.EndObject();
}

// Shared by the login and subscription replies, so both show a missing subscription as null and
// not as an empty object.
void WriteSubscription(JsonWriter& w, const std::optional<SubscriptionInfo>& v) {
    if (v) {
        WriteTo(w, *v);
    } else {
        w.Null();
    }
}

// The resulting text contains the API key when there is one, so it is as confidential as the key
// itself.
void WriteTo(JsonWriter& w, const LoginResponse& v) {
    w.BeginObject();
    w.Name("api_key");
    w.NullableString(v.ApiKey);
    w.Name("subscription");
    WriteSubscription(w, v.Subscription);
    w.Name("error");
    w.NullableString(v.Error);
    w.Name("requires_2fa");
    w.NullableBool(v.Requires2Fa);
    w.EndObject();
}

void WriteTo(JsonWriter& w, const LogoutResponse& v) {
    w.BeginObject();
    w.Name("message");
    w.NullableString(v.Message);
    w.Name("error");
    w.NullableString(v.Error);
    w.EndObject();
}

void WriteTo(JsonWriter& w, const SubscriptionResponse& v) {
    w.BeginObject();
    w.Name("subscription");
    WriteSubscription(w, v.Subscription);
    w.Name("error");
    w.NullableString(v.Error);
    w.EndObject();
}

// The WriteTo call is resolved among the overloads declared above this template.
// Argument-dependent lookup does not search the unnamed namespace, so an overload added below
// would not be found.
template <class T>
std::string WriteRecord(const T& value) {
    JsonWriter writer(256);
    WriteTo(writer, value);
    return writer.Take();
}

// ---- reading ----

template <class T>
T ReadFrom(const JsonValue& value);

// The counterpart of WriteTextList: null is accepted for the whole list as well as for single
// entries.
std::optional<std::vector<std::optional<std::string>>> ReadTextList(const JsonValue& v) {
    return v.GetNullableList([](const JsonValue& item) { return item.GetNullableString(); });
}

// The null test comes first because ReadFrom reads an object. A null member thus gives an empty
// optional, whereas an empty object gives a record with its initial values.
template <class T>
std::optional<T> ReadNullable(const JsonValue& v) {
    if (v.IsNull()) return std::nullopt;
    return ReadFrom<T>(v);
}

// Values are collected in locals and handed to FromStored together, because a default-constructed
// AppConfig would bring its own defaults for missing members. With {"PortV4": 5000} alone,
// FromStored receives port 5000, false for the three switches, 0 for both limits and no texts.
template <>
AppConfig ReadFrom<AppConfig>(const JsonValue& value) {
    // A member the document lacks takes its type's zero value, not the record's default.
    std::int32_t port = 0;
    bool useFixedPort = false, uploadEnabled = false, downloadEnabled = false;
    double uploadValue = 0, downloadValue = 0;
    std::optional<std::string> uploadUnit, downloadUnit, stun, senderPath, receiverPath, eulaHash;
    // Cases follow AppConfigMembers: "StunServer" is the ninth entry, so it arrives as 8.
    Json::ReadObject(value, AppConfigMembers, "AppConfig", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: port = v.GetInt32(); break;
        case 1: useFixedPort = v.GetBool(); break;
        case 2: uploadEnabled = v.GetBool(); break;
        case 3: uploadValue = v.GetDouble(); break;
        case 4: uploadUnit = v.GetNullableString(); break;
        case 5: downloadEnabled = v.GetBool(); break;
        case 6: downloadValue = v.GetDouble(); break;
        case 7: downloadUnit = v.GetNullableString(); break;
        case 8: stun = v.GetNullableString(); break;
        case 9: senderPath = v.GetNullableString(); break;
        case 10: receiverPath = v.GetNullableString(); break;
        case 11: eulaHash = v.GetNullableString(); break;
        }
    });
    // The argument order differs from the member order: the server, paths and hash come before the
    // limits. Several neighbours have the same type, so swapped arguments would still compile.
    return AppConfig::FromStored(port, useFixedPort, std::move(stun), std::move(senderPath), std::move(receiverPath),
                                 std::move(eulaHash), uploadEnabled, uploadValue, std::move(uploadUnit), downloadEnabled,
                                 downloadValue, std::move(downloadUnit));
}

// Unlike the settings, this record is filled in place, so a member that is not reported keeps the
// value LoginRequest starts with. The same holds for the readers below.
template <>
LoginRequest ReadFrom<LoginRequest>(const JsonValue& value) {
    LoginRequest record;
    Json::ReadObject(value, LoginRequestMembers, "LoginRequest", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.Email = v.GetNullableString(); break;
        case 1: record.Password = v.GetNullableString(); break;
        case 2: record.OtpCode = v.GetNullableString(); break;
        }
    });
    return record;
}

// Specialisations for inner records stand before those that use them, settings before workspace
// before subscription, because a specialisation must be declared before its first use would
// instantiate the template.
template <>
WorkspaceSettings ReadFrom<WorkspaceSettings>(const JsonValue& value) {
    WorkspaceSettings record;
    Json::ReadObject(value, WorkspaceSettingsMembers, "WorkspaceSettings", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.InternalOnly = v.GetNullableBool(); break;
        case 1: record.BlockUnknown = v.GetNullableBool(); break;
        case 2: record.AuditLogging = v.GetNullableBool(); break;
        case 3: record.TwoFactorMandated = v.GetNullableBool(); break;
        case 4: record.BlockList = ReadTextList(v); break;
        }
    });
    return record;
}

template <>
WorkspaceInfo ReadFrom<WorkspaceInfo>(const JsonValue& value) {
    WorkspaceInfo record;
    Json::ReadObject(value, WorkspaceInfoMembers, "WorkspaceInfo", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.Name = v.GetNullableString(); break;
        case 1: record.PublicName = v.GetNullableString(); break;
        case 2: record.LogoUrl = v.GetNullableString(); break;
        // Read as a plain boolean, unlike the optional switches in the settings, which matches the
        // writer's use of Bool for this member.
        case 3: record.IsActive = v.GetBool(); break;
        case 4: record.Settings = ReadNullable<WorkspaceSettings>(v); break;
        case 5: record.Members = ReadTextList(v); break;
        }
    });
    return record;
}

template <>
SubscriptionInfo ReadFrom<SubscriptionInfo>(const JsonValue& value) {
    SubscriptionInfo record;
    Json::ReadObject(value, SubscriptionInfoMembers, "SubscriptionInfo", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.HasActiveAccess = v.GetBool(); break;
        case 1: record.PlanType = v.GetNullableString(); break;
        case 2: record.Status = v.GetNullableString(); break;
        // A null workspace leaves the optional empty; an object is read in full, including its
        // settings and member list.
        case 3: record.Workspace = ReadNullable<WorkspaceInfo>(v); break;
        case 4: record.CachedEmail = v.GetNullableString(); break;
        }
    });
    return record;
}

// The subscription goes through the same reader as the cached file. Error and Requires2Fa are
// stored as received; nothing here decides whether the sign-in succeeded.
template <>
LoginResponse ReadFrom<LoginResponse>(const JsonValue& value) {
    LoginResponse record;
    Json::ReadObject(value, LoginResponseMembers, "LoginResponse", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.ApiKey = v.GetNullableString(); break;
        case 1: record.Subscription = ReadNullable<SubscriptionInfo>(v); break;
        case 2: record.Error = v.GetNullableString(); break;
        case 3: record.Requires2Fa = v.GetNullableBool(); break;
        }
    });
    return record;
}

template <>
LogoutResponse ReadFrom<LogoutResponse>(const JsonValue& value) {
    LogoutResponse record;
    Json::ReadObject(value, LogoutResponseMembers, "LogoutResponse", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.Message = v.GetNullableString(); break;
        case 1: record.Error = v.GetNullableString(); break;
        }
    });
    return record;
}

// The subscription and the error are read independently, so a reply may fill both or neither, and
// the caller has to check which it got.
template <>
SubscriptionResponse ReadFrom<SubscriptionResponse>(const JsonValue& value) {
    SubscriptionResponse record;
    Json::ReadObject(value, SubscriptionResponseMembers, "SubscriptionResponse", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.Subscription = ReadNullable<SubscriptionInfo>(v); break;
        case 1: record.Error = v.GetNullableString(); break;
        }
    });
    return record;
}

// ReadDocument parses the text and passes its root to the reader for T. An empty optional is
// handed on as it is, so callers such as DataStore::Load must test the result before using it.
template <class T>
std::optional<T> ReadRecord(std::string_view json) {
    return Json::ReadDocument(json, [](const JsonValue& root) { return ReadFrom<T>(root); });
}

} // namespace

// The argument's type picks the overload, and WriteRecord then finds the matching WriteTo.
std::string GuiJsonContext::Write(const AppConfig& value) { return WriteRecord(value); }
std::string GuiJsonContext::Write(const LoginRequest& value) { return WriteRecord(value); }
std::string GuiJsonContext::Write(const LoginResponse& value) { return WriteRecord(value); }
std::string GuiJsonContext::Write(const LogoutResponse& value) { return WriteRecord(value); }
std::string GuiJsonContext::Write(const SubscriptionResponse& value) { return WriteRecord(value); }
std::string GuiJsonContext::Write(const SubscriptionInfo& value) { return WriteRecord(value); }
std::string GuiJsonContext::Write(const WorkspaceInfo& value) { return WriteRecord(value); }
std::string GuiJsonContext::Write(const WorkspaceSettings& value) { return WriteRecord(value); }
// This type and the two manifest types have no tables here; their format is defined in the other
// contexts, so changes to it belong there.
std::string GuiJsonContext::Write(const Connection::SwapRolesRequest& value) { return Connection::CoordinationJsonContext::Write(value); }
std::string GuiJsonContext::Write(const Transfer::NetworkManifest& value) { return Transfer::CoreJsonContext::Write(value); }
std::string GuiJsonContext::Write(const Transfer::NetworkManifestFile& value) {
    return Transfer::CoreJsonContext::Write(value);
}

// Each Read takes the same string view, so the type cannot be deduced and callers name it, as in
// Read<AppConfig>(text). A further record type needs its own specialisation beside these.
template <> std::optional<AppConfig> GuiJsonContext::Read<AppConfig>(std::string_view json) { return ReadRecord<AppConfig>(json); }
template <> std::optional<LoginRequest> GuiJsonContext::Read<LoginRequest>(std::string_view json) {
    return ReadRecord<LoginRequest>(json);
}
template <> std::optional<LoginResponse> GuiJsonContext::Read<LoginResponse>(std::string_view json) {
    return ReadRecord<LoginResponse>(json);
}
template <> std::optional<LogoutResponse> GuiJsonContext::Read<LogoutResponse>(std::string_view json) {
    return ReadRecord<LogoutResponse>(json);
}
template <> std::optional<SubscriptionResponse> GuiJsonContext::Read<SubscriptionResponse>(std::string_view json) {
    return ReadRecord<SubscriptionResponse>(json);
}
template <> std::optional<SubscriptionInfo> GuiJsonContext::Read<SubscriptionInfo>(std::string_view json) {
    return ReadRecord<SubscriptionInfo>(json);
}
template <> std::optional<WorkspaceInfo> GuiJsonContext::Read<WorkspaceInfo>(std::string_view json) {
    return ReadRecord<WorkspaceInfo>(json);
}
template <> std::optional<WorkspaceSettings> GuiJsonContext::Read<WorkspaceSettings>(std::string_view json) {
    return ReadRecord<WorkspaceSettings>(json);
}
// Reading goes to the same context that Write uses for this type, so both directions share one
// definition of the format.
template <>
std::optional<Connection::SwapRolesRequest> GuiJsonContext::Read<Connection::SwapRolesRequest>(std::string_view json) {
    return Connection::CoordinationJsonContext::Read<Connection::SwapRolesRequest>(json);
}
template <>
std::optional<Transfer::NetworkManifest> GuiJsonContext::Read<Transfer::NetworkManifest>(std::string_view json) {
    return Transfer::CoreJsonContext::Read<Transfer::NetworkManifest>(json);
}
template <>
std::optional<Transfer::NetworkManifestFile> GuiJsonContext::Read<Transfer::NetworkManifestFile>(std::string_view json) {
    return Transfer::CoreJsonContext::Read<Transfer::NetworkManifestFile>(json);
}

} // namespace Merrowgate::Gui
