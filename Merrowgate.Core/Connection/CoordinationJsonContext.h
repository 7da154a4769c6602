#pragma once
// The JSON forms of the coordination records (the batch records' are Transfer::CoreJsonContext's, same profile).
//
// Write gives one compact JSON object: every member in declaration order, nulls written as null,
// texts escaped conservatively (non-ASCII, controls, 0x7F, " & ' + < > ` as \uXXXX). Callers encode
// the text as UTF-8 without byte-order mark.
//
// Read accepts one strict JSON value: the literal null gives no record (nullopt), an object gives the
// record; anything else throws Json::JsonException (a FormatException) naming the offending member.
// Member names match without regard to ASCII case, unknown members are skipped, required members must
// be present (null counts as present), integers must be plain in-range JSON integers, nesting deeper
// than 64 levels, comments, trailing commas, invalid UTF-8 and unpaired surrogate escapes fail.
//
// Thread-safe: no state beyond constants.
#include <optional>
#include <string>
#include <string_view>

#include "Connection/CoordinationRecords.h"

namespace Merrowgate::Json {
class JsonWriter;
class JsonValue;
} // namespace Merrowgate::Json

namespace Merrowgate::Connection {

class CoordinationJsonContext {
public:
    static std::string Write(const Offer& value);
    static std::string Write(const Answer& value);
    static std::string Write(const SignalingMessage& value);
    static std::string Write(const RoomInfo& value);
    static std::string Write(const RelayInfo& value);
    static std::string Write(const SwapRolesRequest& value);

    // Defined for the six records above only.
    template <class T>
    static std::optional<T> Read(std::string_view json);

    // Building blocks for other JSON contexts that embed these records (same forms, same rules):
    // write a record as one value into a writer, read a record from an already parsed value.
    static void WriteTo(Json::JsonWriter& writer, const Offer& value);
    static void WriteTo(Json::JsonWriter& writer, const Answer& value);
    static void WriteTo(Json::JsonWriter& writer, const SignalingMessage& value);
    static void WriteTo(Json::JsonWriter& writer, const RoomInfo& value);
    static void WriteTo(Json::JsonWriter& writer, const RelayInfo& value);
    static void WriteTo(Json::JsonWriter& writer, const SwapRolesRequest& value);

    // Reads a record from a JSON object value (a null value throws; test IsNull() first).
    template <class T>
    static T ReadFrom(const Json::JsonValue& value);
};

template <> std::optional<Offer> CoordinationJsonContext::Read<Offer>(std::string_view json);
template <> std::optional<Answer> CoordinationJsonContext::Read<Answer>(std::string_view json);
template <> std::optional<SignalingMessage> CoordinationJsonContext::Read<SignalingMessage>(std::string_view json);
template <> std::optional<RoomInfo> CoordinationJsonContext::Read<RoomInfo>(std::string_view json);
template <> std::optional<RelayInfo> CoordinationJsonContext::Read<RelayInfo>(std::string_view json);
template <> std::optional<SwapRolesRequest> CoordinationJsonContext::Read<SwapRolesRequest>(std::string_view json);

template <> Offer CoordinationJsonContext::ReadFrom<Offer>(const Json::JsonValue& value);
template <> Answer CoordinationJsonContext::ReadFrom<Answer>(const Json::JsonValue& value);
template <> SignalingMessage CoordinationJsonContext::ReadFrom<SignalingMessage>(const Json::JsonValue& value);
template <> RoomInfo CoordinationJsonContext::ReadFrom<RoomInfo>(const Json::JsonValue& value);
template <> RelayInfo CoordinationJsonContext::ReadFrom<RelayInfo>(const Json::JsonValue& value);
template <> SwapRolesRequest CoordinationJsonContext::ReadFrom<SwapRolesRequest>(const Json::JsonValue& value);

} // namespace Merrowgate::Connection
