#include "Transfer/CoreJsonContext.h"

#include "Foundation/Json/JsonReader.h"
#include "Foundation/Json/JsonWriter.h"

namespace Merrowgate::Transfer {

using Json::JsonMemberSpec;
using Json::JsonValue;
using Json::JsonWriter;

namespace {

// Member tables in write order; Required marks the members a reader demands.
constexpr JsonMemberSpec OfferMembers[] = {{"ClientIps", true}, {"ClientPorts", true}, {"ClientThumbprint", true}};
constexpr JsonMemberSpec AnswerMembers[] = {{"Candidates", true}, {"ServerThumbprint", true}};
constexpr JsonMemberSpec SignalingMessageMembers[] = {{"Type", true}, {"Data", true}};
constexpr JsonMemberSpec RoomInfoMembers[] = {{"id", true}, {"ex", true}};
constexpr JsonMemberSpec RelayInfoMembers[] = {{"relay_available"}, {"relay_host"}, {"port"}, {"token"},
                                               {"role"}, {"relay_url_base"}, {"session_id"}};
constexpr JsonMemberSpec SwapRolesRequestMembers[] = {{"RequestedBy", true}, {"Reason", true}, {"RequestedAtUtc"}};
constexpr JsonMemberSpec NetworkManifestMembers[] = {{"BatchId", true}, {"TotalVirtualBytes"}, {"Files", true}};
constexpr JsonMemberSpec NetworkManifestFileMembers[] = {
    {"RelativePath", true}, {"Length"}, {"VirtualStartByte"}, {"VirtualEndByte"}, {"LastWriteTimeUtc"}};
constexpr JsonMemberSpec PendingSendTransferMembers[] = {{"BatchId"}, {"TotalBytes"}, {"Paths"}, {"Timestamp"}};
constexpr JsonMemberSpec PendingReceiveTransferMembers[] = {{"BatchId"},  {"StagingFolderPath"}, {"SaveFolder"},
                                                            {"TotalBytes"}, {"FileCount"},       {"Timestamp"},
                                                            {"ManifestJson"}};

template <class T>
std::string WriteRecord(const T& value) {
    JsonWriter writer(256);
    CoreJsonContext::WriteTo(writer, value);
    return writer.Take();
}

template <class T>
std::optional<T> ReadRecord(std::string_view json) {
    return Json::ReadDocument(json, [](const JsonValue& root) { return CoreJsonContext::ReadFrom<T>(root); });
}

} // namespace

// ---- Offer ----

void CoreJsonContext::WriteTo(JsonWriter& writer, const Offer& value) {
    writer.BeginObject();
    writer.Name("ClientIps");
    writer.StringList(value.ClientIps);
    writer.Name("ClientPorts");
    writer.IntList(value.ClientPorts);
    writer.Name("ClientThumbprint");
    writer.NullableString(value.ClientThumbprint);
    writer.EndObject();
}

template <>
Offer CoreJsonContext::ReadFrom<Offer>(const JsonValue& value) {
    Offer record;
    Json::ReadObject(value, OfferMembers, "Offer", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.ClientIps = v.GetNullableStringList(); break;
        case 1: record.ClientPorts = v.GetNullableInt32List(); break;
        case 2: record.ClientThumbprint = v.GetNullableString(); break;
        }
    });
    return record;
}

// ---- Answer ----

void CoreJsonContext::WriteTo(JsonWriter& writer, const Answer& value) {
    writer.BeginObject();
    writer.Name("Candidates");
    writer.StringList(value.Candidates);
    writer.Name("ServerThumbprint");
    writer.NullableString(value.ServerThumbprint);
    writer.EndObject();
}

template <>
Answer CoreJsonContext::ReadFrom<Answer>(const JsonValue& value) {
    Answer record;
    Json::ReadObject(value, AnswerMembers, "Answer", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.Candidates = v.GetNullableStringList(); break;
        case 1: record.ServerThumbprint = v.GetNullableString(); break;
        }
    });
    return record;
}

// ---- SignalingMessage ----

void CoreJsonContext::WriteTo(JsonWriter& writer, const SignalingMessage& value) {
    writer.BeginObject();
    writer.Name("Type");
    writer.NullableString(value.Type);
    writer.Name("Data");
    writer.NullableString(value.Data);
    writer.EndObject();
}

template <>
SignalingMessage CoreJsonContext::ReadFrom<SignalingMessage>(const JsonValue& value) {
    SignalingMessage record;
    Json::ReadObject(value, SignalingMessageMembers, "SignalingMessage", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.Type = v.GetNullableString(); break;
        case 1: record.Data = v.GetNullableString(); break;
        }
    });
    return record;
}

// ---- RoomInfo ----

void CoreJsonContext::WriteTo(JsonWriter& writer, const RoomInfo& value) {
    writer.BeginObject();
    writer.Name("id");
    writer.NullableString(value.id);
    writer.Name("ex");
    writer.Int(value.ex);
    writer.EndObject();
}

template <>
RoomInfo CoreJsonContext::ReadFrom<RoomInfo>(const JsonValue& value) {
    RoomInfo record;
    Json::ReadObject(value, RoomInfoMembers, "RoomInfo", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.id = v.GetNullableString(); break;
        case 1: record.ex = v.GetInt32(); break;
        }
    });
    return record;
}

// ---- RelayInfo ----

void CoreJsonContext::WriteTo(JsonWriter& writer, const RelayInfo& value) {
    writer.BeginObject();
    writer.Name("relay_available");
    writer.NullableBool(value.relay_available);
    writer.Name("relay_host");
    writer.NullableString(value.relay_host);
    writer.Name("port");
    writer.NullableInt(value.port);
    writer.Name("token");
    writer.NullableString(value.token);
    writer.Name("role");
    writer.NullableString(value.role);
    writer.Name("relay_url_base");
    writer.NullableString(value.relay_url_base);
    writer.Name("session_id");
    writer.NullableString(value.session_id);
    writer.EndObject();
}

template <>
RelayInfo CoreJsonContext::ReadFrom<RelayInfo>(const JsonValue& value) {
    RelayInfo record;
    Json::ReadObject(value, RelayInfoMembers, "RelayInfo", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.relay_available = v.GetNullableBool(); break;
        case 1: record.relay_host = v.GetNullableString(); break;
        case 2: record.port = v.GetNullableInt32(); break;
        case 3: record.token = v.GetNullableString(); break;
        case 4: record.role = v.GetNullableString(); break;
        case 5: record.relay_url_base = v.GetNullableString(); break;
        case 6: record.session_id = v.GetNullableString(); break;
        }
    });
    return record;
}

// ---- SwapRolesRequest ----

void CoreJsonContext::WriteTo(JsonWriter& writer, const SwapRolesRequest& value) {
    writer.BeginObject();
    writer.Name("RequestedBy");
    writer.NullableString(value.RequestedBy);
    writer.Name("Reason");
    writer.NullableString(value.Reason);
    writer.Name("RequestedAtUtc");
    writer.DateTime(value.RequestedAtUtc);
    writer.EndObject();
}

template <>
SwapRolesRequest CoreJsonContext::ReadFrom<SwapRolesRequest>(const JsonValue& value) {
    SwapRolesRequest record; // absent RequestedAtUtc stays the zero date-time
    Json::ReadObject(value, SwapRolesRequestMembers, "SwapRolesRequest", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.RequestedBy = v.GetNullableString(); break;
        case 1: record.Reason = v.GetNullableString(); break;
        case 2: record.RequestedAtUtc = v.GetDateTimeOffset(); break;
        }
    });
    return record;
}

// ---- NetworkManifestFile ----

void CoreJsonContext::WriteTo(JsonWriter& writer, const NetworkManifestFile& value) {
    writer.BeginObject();
    writer.Name("RelativePath");
    writer.NullableString(value.RelativePath);
    writer.Name("Length");
    writer.Int(value.Length);
    writer.Name("VirtualStartByte");
    writer.Int(value.VirtualStartByte);
    writer.Name("VirtualEndByte");
    writer.Int(value.VirtualEndByte);
    writer.Name("LastWriteTimeUtc");
    writer.DateTime(value.LastWriteTimeUtc);
    writer.EndObject();
}

template <>
NetworkManifestFile CoreJsonContext::ReadFrom<NetworkManifestFile>(const JsonValue& value) {
    NetworkManifestFile record;
    Json::ReadObject(value, NetworkManifestFileMembers, "NetworkManifestFile", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.RelativePath = v.GetNullableString(); break;
        case 1: record.Length = v.GetInt64(); break;
        case 2: record.VirtualStartByte = v.GetInt64(); break;
        case 3: record.VirtualEndByte = v.GetInt64(); break;
        case 4: record.LastWriteTimeUtc = v.GetDateTimeOffset(); break;
        }
    });
    return record;
}

// ---- NetworkManifest ----

void CoreJsonContext::WriteTo(JsonWriter& writer, const NetworkManifest& value) {
    writer.BeginObject();
    writer.Name("BatchId");
    writer.NullableString(value.BatchId);
    writer.Name("TotalVirtualBytes");
    writer.Int(value.TotalVirtualBytes);
    writer.Name("Files");
    writer.List(value.Files, [](JsonWriter& w, const NetworkManifestFile& file) { WriteTo(w, file); });
    writer.EndObject();
}

template <>
NetworkManifest CoreJsonContext::ReadFrom<NetworkManifest>(const JsonValue& value) {
    NetworkManifest record;
    Json::ReadObject(value, NetworkManifestMembers, "NetworkManifest", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.BatchId = v.GetNullableString(); break;
        case 1: record.TotalVirtualBytes = v.GetInt64(); break;
        case 2:
            record.Files = v.GetNullableList([](const JsonValue& element) { return ReadFrom<NetworkManifestFile>(element); });
            break;
        }
    });
    return record;
}

// ---- PendingSendTransfer ----

void CoreJsonContext::WriteTo(JsonWriter& writer, const PendingSendTransfer& value) {
    writer.BeginObject();
    writer.Name("BatchId");
    writer.NullableString(value.BatchId);
    writer.Name("TotalBytes");
    writer.Int(value.TotalBytes);
    writer.Name("Paths");
    writer.StringList(value.Paths);
    writer.Name("Timestamp");
    writer.NullableString(value.Timestamp);
    writer.EndObject();
}

template <>
PendingSendTransfer CoreJsonContext::ReadFrom<PendingSendTransfer>(const JsonValue& value) {
    PendingSendTransfer record; // starts with the defaults; only members present are set
    Json::ReadObject(value, PendingSendTransferMembers, "PendingSendTransfer", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.BatchId = v.GetNullableString(); break;
        case 1: record.TotalBytes = v.GetInt64(); break;
        case 2: record.Paths = v.GetNullableStringList(); break;
        case 3: record.Timestamp = v.GetNullableString(); break;
        }
    });
    return record;
}

// ---- PendingReceiveTransfer ----

void CoreJsonContext::WriteTo(JsonWriter& writer, const PendingReceiveTransfer& value) {
    writer.BeginObject();
    writer.Name("BatchId");
    writer.NullableString(value.BatchId);
    writer.Name("StagingFolderPath");
    writer.NullableString(value.StagingFolderPath);
    writer.Name("SaveFolder");
    writer.NullableString(value.SaveFolder);
    writer.Name("TotalBytes");
    writer.Int(value.TotalBytes);
    writer.Name("FileCount");
    writer.Int(value.FileCount);
    writer.Name("Timestamp");
    writer.NullableString(value.Timestamp);
    writer.Name("ManifestJson");
    writer.NullableString(value.ManifestJson);
    writer.EndObject();
}

template <>
PendingReceiveTransfer CoreJsonContext::ReadFrom<PendingReceiveTransfer>(const JsonValue& value) {
    PendingReceiveTransfer record; // starts with the defaults; only members present are set
    Json::ReadObject(value, PendingReceiveTransferMembers, "PendingReceiveTransfer", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.BatchId = v.GetNullableString(); break;
        case 1: record.StagingFolderPath = v.GetNullableString(); break;
        case 2: record.SaveFolder = v.GetNullableString(); break;
        case 3: record.TotalBytes = v.GetInt64(); break;
        case 4: record.FileCount = v.GetInt32(); break;
        case 5: record.Timestamp = v.GetNullableString(); break;
        case 6: record.ManifestJson = v.GetNullableString(); break;
        }
    });
    return record;
}

// ---- Text forms ----

std::string CoreJsonContext::Write(const Offer& value) { return WriteRecord(value); }
std::string CoreJsonContext::Write(const Answer& value) { return WriteRecord(value); }
std::string CoreJsonContext::Write(const SignalingMessage& value) { return WriteRecord(value); }
std::string CoreJsonContext::Write(const RoomInfo& value) { return WriteRecord(value); }
std::string CoreJsonContext::Write(const RelayInfo& value) { return WriteRecord(value); }
std::string CoreJsonContext::Write(const SwapRolesRequest& value) { return WriteRecord(value); }
std::string CoreJsonContext::Write(const NetworkManifest& value) { return WriteRecord(value); }
std::string CoreJsonContext::Write(const NetworkManifestFile& value) { return WriteRecord(value); }
std::string CoreJsonContext::Write(const PendingSendTransfer& value) { return WriteRecord(value); }
std::string CoreJsonContext::Write(const PendingReceiveTransfer& value) { return WriteRecord(value); }

template <> std::optional<Offer> CoreJsonContext::Read<Offer>(std::string_view json) { return ReadRecord<Offer>(json); }
template <> std::optional<Answer> CoreJsonContext::Read<Answer>(std::string_view json) { return ReadRecord<Answer>(json); }
template <> std::optional<SignalingMessage> CoreJsonContext::Read<SignalingMessage>(std::string_view json) {
    return ReadRecord<SignalingMessage>(json);
}
template <> std::optional<RoomInfo> CoreJsonContext::Read<RoomInfo>(std::string_view json) { return ReadRecord<RoomInfo>(json); }
template <> std::optional<RelayInfo> CoreJsonContext::Read<RelayInfo>(std::string_view json) { return ReadRecord<RelayInfo>(json); }
template <> std::optional<SwapRolesRequest> CoreJsonContext::Read<SwapRolesRequest>(std::string_view json) {
    return ReadRecord<SwapRolesRequest>(json);
}
template <> std::optional<NetworkManifest> CoreJsonContext::Read<NetworkManifest>(std::string_view json) {
    return ReadRecord<NetworkManifest>(json);
}
template <> std::optional<NetworkManifestFile> CoreJsonContext::Read<NetworkManifestFile>(std::string_view json) {
    return ReadRecord<NetworkManifestFile>(json);
}
template <> std::optional<PendingSendTransfer> CoreJsonContext::Read<PendingSendTransfer>(std::string_view json) {
    return ReadRecord<PendingSendTransfer>(json);
}
template <> std::optional<PendingReceiveTransfer> CoreJsonContext::Read<PendingReceiveTransfer>(std::string_view json) {
    return ReadRecord<PendingReceiveTransfer>(json);
}

} // namespace Merrowgate::Transfer
