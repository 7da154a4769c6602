/*
 * Turns the four batch records into JSON text and back. Write goes through WriteRecord, which
 * picks the WriteTo overload for the record type; Read goes through ReadRecord, which parses the
 * document and hands its root to the matching ReadFrom. A manifest nests its files by calling the
 * file's own WriteTo and ReadFrom. Each ReadFrom relies on a member table whose positions are the
 * case numbers of its switch, so table and switch have to change together.
 */
#include "Transfer/CoreJsonContext.h"

#include "Foundation/Json/JsonReader.h"
#include "Foundation/Json/JsonWriter.h"

namespace Merrowgate::Transfer {

using Json::JsonMemberSpec;
using Json::JsonValue;
using Json::JsonWriter;

namespace {

// Member tables in write order; Required marks the members a reader demands.
constexpr JsonMemberSpec NetworkManifestMembers[] = {{"BatchId", true}, {"TotalVirtualBytes"}, {"Files", true}};
// The position of an entry is the number ReadFrom switches on: VirtualStartByte is entry 2 and so
// case 2. Moving an entry without its case would send a value to the wrong field. Only the path is
// required, so a file without Length reads as 0.
constexpr JsonMemberSpec NetworkManifestFileMembers[] = {
    {"RelativePath", true}, {"Length"}, {"VirtualStartByte"}, {"VirtualEndByte"}, {"LastWriteTimeUtc"}};
// Nothing is required here, so {} reads as a record with its defaults: empty texts, an empty path
// list and zero bytes.
constexpr JsonMemberSpec PendingSendTransferMembers[] = {{"BatchId"}, {"TotalBytes"}, {"Paths"}, {"Timestamp"}};
// Nothing is required here either: a text that lacks ManifestJson still gives a record, with an
// empty manifest text that its user has to expect.
constexpr JsonMemberSpec PendingReceiveTransferMembers[] = {{"BatchId"},  {"StagingFolderPath"}, {"SaveFolder"},
                                                            {"TotalBytes"}, {"FileCount"},       {"Timestamp"},
                                                            {"ManifestJson"}};

template <class T>
std::string WriteRecord(const T& value) {
    JsonWriter writer(256);
    CoreJsonContext::WriteTo(writer, value);
    return writer.Take();
}

// T has to be named by the caller, since it appears only in the result and cannot be deduced from
// the text.
template <class T>
std::optional<T> ReadRecord(std::string_view json) {
    return Json::ReadDocument(json, [](const JsonValue& root) { return CoreJsonContext::ReadFrom<T>(root); });
}

} // namespace

// ---- NetworkManifestFile ----

void CoreJsonContext::WriteTo(JsonWriter& writer, const NetworkManifestFile& value) {
    // The names are spelled out again here and not taken from the table, so a renamed member has
    // to change in both places. Otherwise an optional member would be skipped as unknown when read
    // back.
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
    // The callback gets a member's table position and its value and fills the local record by
    // reference. If a value is refused, the exception leaves and no half-filled record is
    // returned.
    Json::ReadObject(value, NetworkManifestFileMembers, "NetworkManifestFile", [&](std::size_t member, const JsonValue& v) {
        switch (member) {
        // Required means present, not non-null: an explicit null passes and leaves the optional
        // empty, so the user of the record has to test it first.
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
    // Each file goes through the overload above, so it has the same form alone and inside a
    // manifest.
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
            // Elements go through the file's own ReadFrom, where a null value throws and does not
            // give an empty file.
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
        // An explicit null replaces the default: Paths starts as an empty list, but null leaves it
        // without a value, and the two do not compare equal.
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
        // The count is 32 bits wide, unlike the byte total, so 2147483648 is refused here.
        case 4: record.FileCount = v.GetInt32(); break;
        case 5: record.Timestamp = v.GetNullableString(); break;
        case 6: record.ManifestJson = v.GetNullableString(); break;
        }
    });
    return record;
}

// ---- Text forms ----

std::string CoreJsonContext::Write(const NetworkManifest& value) { return WriteRecord(value); }
std::string CoreJsonContext::Write(const NetworkManifestFile& value) { return WriteRecord(value); }
std::string CoreJsonContext::Write(const PendingSendTransfer& value) { return WriteRecord(value); }
std::string CoreJsonContext::Write(const PendingReceiveTransfer& value) { return WriteRecord(value); }

// These specializations are the only bodies of Read: asking for another type compiles but does not
// link.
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
