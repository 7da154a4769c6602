#pragma once
// The JSON forms of the batch records (the coordination records' are CoordinationJsonContext's, same profile).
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

#include "Transfer/CoreRecords.h"

namespace Merrowgate::Json {
class JsonWriter;
class JsonValue;
} // namespace Merrowgate::Json

namespace Merrowgate::Transfer {

class CoreJsonContext {
public:
    static std::string Write(const NetworkManifest& value);
    static std::string Write(const NetworkManifestFile& value);
    static std::string Write(const PendingSendTransfer& value);
    static std::string Write(const PendingReceiveTransfer& value);

    // Defined for the four records above only.
    template <class T>
    static std::optional<T> Read(std::string_view json);

    // Building blocks for other JSON contexts that embed these records (same forms, same rules):
    // write a record as one value into a writer, read a record from an already parsed value.
    static void WriteTo(Json::JsonWriter& writer, const NetworkManifest& value);
    static void WriteTo(Json::JsonWriter& writer, const NetworkManifestFile& value);
    static void WriteTo(Json::JsonWriter& writer, const PendingSendTransfer& value);
    static void WriteTo(Json::JsonWriter& writer, const PendingReceiveTransfer& value);

    // Reads a record from a JSON object value (a null value throws; test IsNull() first).
    template <class T>
    static T ReadFrom(const Json::JsonValue& value);
};

template <> std::optional<NetworkManifest> CoreJsonContext::Read<NetworkManifest>(std::string_view json);
template <> std::optional<NetworkManifestFile> CoreJsonContext::Read<NetworkManifestFile>(std::string_view json);
template <> std::optional<PendingSendTransfer> CoreJsonContext::Read<PendingSendTransfer>(std::string_view json);
template <> std::optional<PendingReceiveTransfer> CoreJsonContext::Read<PendingReceiveTransfer>(std::string_view json);

template <> NetworkManifest CoreJsonContext::ReadFrom<NetworkManifest>(const Json::JsonValue& value);
template <> NetworkManifestFile CoreJsonContext::ReadFrom<NetworkManifestFile>(const Json::JsonValue& value);
template <> PendingSendTransfer CoreJsonContext::ReadFrom<PendingSendTransfer>(const Json::JsonValue& value);
template <> PendingReceiveTransfer CoreJsonContext::ReadFrom<PendingReceiveTransfer>(const Json::JsonValue& value);

} // namespace Merrowgate::Transfer
