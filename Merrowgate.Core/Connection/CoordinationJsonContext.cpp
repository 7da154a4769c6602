/*
 * Turns the six coordination records into JSON text and back. Writing goes from Write through
 * WriteRecord to the WriteTo overload of the record; reading goes from Read through ReadRecord to
 * the matching ReadFrom specialization, which fills a default-constructed record member by member.
 * WriteTo and ReadFrom handle a single value rather than a whole document, so other contexts can
 * embed the records. For each record, the member table, the names in WriteTo and the case numbers
 * in ReadFrom must be changed together.
 */
#include "Connection/CoordinationJsonContext.h"

#include "Foundation/Json/JsonReader.h"
#include "Foundation/Json/JsonWriter.h"

namespace Merrowgate::Connection {

using Json::JsonMemberSpec;
using Json::JsonValue;
using Json::JsonWriter;

namespace {

// Member tables in write order; Required marks the members a reader demands.
constexpr JsonMemberSpec OfferMembers[] = {{"ClientIps", true}, {"ClientPorts", true}, {"ClientThumbprint", true}};
// A member's position in its table is the number its switch receives: here 0 is Candidates and 1
// is ServerThumbprint. Reordering a table without its switch would put values into the wrong
// fields.
constexpr JsonMemberSpec AnswerMembers[] = {{"Candidates", true}, {"ServerThumbprint", true}};
constexpr JsonMemberSpec SignalingMessageMembers[] = {{"Type", true}, {"Data", true}};
constexpr JsonMemberSpec RoomInfoMembers[] = {{"id", true}, {"ex", true}};
// Nothing is required here, so an empty object is accepted and gives a record whose seven members
// are all empty.
constexpr JsonMemberSpec RelayInfoMembers[] = {{"relay_available"}, {"relay_host"}, {"port"}, {"token"},
                                               {"role"}, {"relay_url_base"}, {"session_id"}};
// Only the time may be left out by a sender; the two texts must be present, though they may be
// null.
constexpr JsonMemberSpec SwapRolesRequestMembers[] = {{"RequestedBy", true}, {"Reason", true}, {"RequestedAtUtc"}};

// Overload resolution on the record type picks the WriteTo to run, so a new record needs only its
// own overload.
template <class T>
std::string WriteRecord(const T& value) {
    JsonWriter writer(256);
    CoordinationJsonContext::WriteTo(writer, value);
    return writer.Take();
}

// The callback runs for a root that is an object to be read; a document that is the literal null
// yields nullopt instead of a record.
template <class T>
std::optional<T> ReadRecord(std::string_view json) {
    return Json::ReadDocument(json, [](const JsonValue& root) { return CoordinationJsonContext::ReadFrom<T>(root); });
}

} // namespace

// ---- Offer ----

void CoordinationJsonContext::WriteTo(JsonWriter& writer, const Offer& value) {
    // The writer does not consult the member table, so the names and their order are repeated by
    // hand and have to agree with OfferMembers.
    writer.BeginObject();
    writer.Name("ClientIps");
    writer.StringList(value.ClientIps);
    writer.Name("ClientPorts");
    writer.IntList(value.ClientPorts);
    writer.Name("ClientThumbprint");
    writer.NullableString(value.ClientThumbprint);
    writer.EndObject();
}

// Required concerns presence, not content: with "ClientIps":null the member counts as found and
// case 0 stores an empty optional. If the name is absent altogether, ReadObject throws.
template <>
Offer CoordinationJsonContext::ReadFrom<Offer>(const JsonValue& value) {
    Offer record;
    // The callback runs once per known member found, in the order of the text rather than of the
    // table, so no case may depend on another having run.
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

void CoordinationJsonContext::WriteTo(JsonWriter& writer, const Answer& value) {
    writer.BeginObject();
    writer.Name("Candidates");
    writer.StringList(value.Candidates);
    writer.Name("ServerThumbprint");
    writer.NullableString(value.ServerThumbprint);
    writer.EndObject();
}

// Candidates is read as a list of plain texts; whether each one is a usable endpoint is not
// checked at this level.
template <>
Answer CoordinationJsonContext::ReadFrom<Answer>(const JsonValue& value) {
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

void CoordinationJsonContext::WriteTo(JsonWriter& writer, const SignalingMessage& value) {
    writer.BeginObject();
    writer.Name("Type");
    writer.NullableString(value.Type);
    writer.Name("Data");
    writer.NullableString(value.Data);
    writer.EndObject();
}

// Unpacks the envelope only. A structured payload stays text in Data and needs a second Read with
// the type that belongs to Type.
template <>
SignalingMessage CoordinationJsonContext::ReadFrom<SignalingMessage>(const JsonValue& value) {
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

void CoordinationJsonContext::WriteTo(JsonWriter& writer, const RoomInfo& value) {
    writer.BeginObject();
    writer.Name("id");
    writer.NullableString(value.id);
    writer.Name("ex");
    // A plain integer without an empty state, so this member is never written as null, unlike the
    // text before it.
    writer.Int(value.ex);
    writer.EndObject();
}

template <>
RoomInfo CoordinationJsonContext::ReadFrom<RoomInfo>(const JsonValue& value) {
    RoomInfo record;
    Json::ReadObject(value, RoomInfoMembers, "RoomInfo", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.id = v.GetNullableString(); break;
        // Uses the non-nullable getter, matching the field; {"id":"R1","ex":90} gives the text R1
        // and the number 90.
        case 1: record.ex = v.GetInt32(); break;
        }
    });
    return record;
}

// ---- RelayInfo ----

void CoordinationJsonContext::WriteTo(JsonWriter& writer, const RelayInfo& value) {
    // Empty members are written as null and not left out, so even a default-constructed record
    // gives an object with all seven names.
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

// An absent member and one set to null end up the same, as an empty optional; callers cannot tell
// the two apart.
template <>
RelayInfo CoordinationJsonContext::ReadFrom<RelayInfo>(const JsonValue& value) {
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

void CoordinationJsonContext::WriteTo(JsonWriter& writer, const SwapRolesRequest& value) {
    writer.BeginObject();
    writer.Name("RequestedBy");
    writer.NullableString(value.RequestedBy);
    writer.Name("Reason");
    writer.NullableString(value.Reason);
    writer.Name("RequestedAtUtc");
    // Written in every case, although a reader does not demand it; a record that was never stamped
    // writes the zero date-time.
    writer.DateTime(value.RequestedAtUtc);
    writer.EndObject();
}

template <>
SwapRolesRequest CoordinationJsonContext::ReadFrom<SwapRolesRequest>(const JsonValue& value) {
    SwapRolesRequest record; // absent RequestedAtUtc stays the zero date-time
    Json::ReadObject(value, SwapRolesRequestMembers, "SwapRolesRequest", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        case 0: record.RequestedBy = v.GetNullableString(); break;
        case 1: record.Reason = v.GetNullableString(); break;
        // Not nullable, unlike the two texts: the time is either left out or given as a date-time.
        case 2: record.RequestedAtUtc = v.GetDateTimeOffset(); break;
        }
    });
    return record;
}

// ---- Text forms ----

std::string CoordinationJsonContext::Write(const Offer& value) { return WriteRecord(value); }
// Each overload only forwards; inside WriteRecord the parameter type leads back to the WriteTo of
// the same record.
std::string CoordinationJsonContext::Write(const Answer& value) { return WriteRecord(value); }
std::string CoordinationJsonContext::Write(const SignalingMessage& value) { return WriteRecord(value); }
std::string CoordinationJsonContext::Write(const RoomInfo& value) { return WriteRecord(value); }
std::string CoordinationJsonContext::Write(const RelayInfo& value) { return WriteRecord(value); }
std::string CoordinationJsonContext::Write(const SwapRolesRequest& value) { return WriteRecord(value); }

// These specializations are what make Read usable: the header declares the template without a
// body, so calling it for any other type fails at link time. A new record needs a declaration in
// the header as well, so that it is known before its first use.
template <> std::optional<Offer> CoordinationJsonContext::Read<Offer>(std::string_view json) { return ReadRecord<Offer>(json); }
template <> std::optional<Answer> CoordinationJsonContext::Read<Answer>(std::string_view json) { return ReadRecord<Answer>(json); }
template <> std::optional<SignalingMessage> CoordinationJsonContext::Read<SignalingMessage>(std::string_view json) {
    return ReadRecord<SignalingMessage>(json);
}
template <> std::optional<RoomInfo> CoordinationJsonContext::Read<RoomInfo>(std::string_view json) { return ReadRecord<RoomInfo>(json); }
template <> std::optional<RelayInfo> CoordinationJsonContext::Read<RelayInfo>(std::string_view json) { return ReadRecord<RelayInfo>(json); }
// Text without RequestedAtUtc is still a valid request, so a caller that relies on the time has to
// allow for the zero value.
template <> std::optional<SwapRolesRequest> CoordinationJsonContext::Read<SwapRolesRequest>(std::string_view json) {
    return ReadRecord<SwapRolesRequest>(json);
}

} // namespace Merrowgate::Connection
