/*
 * Pins the JSON texts of the signaling and batch records in both directions: the exact text a
 * record is written as, and which texts are read, filled with defaults or refused with a
 * JsonException. Read and Write pick the context that owns the record type, ReadAndWrite chains
 * them so that a result can be compared as text, and As gives that chain one function type, which
 * lets a single table hold rows for different records. Other tests look into the records
 * themselves, where an absent value, a timestamp or JSON nested in a string has to be checked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <string>

#include "Foundation/Json/JsonReader.h"
#include "Connection/CoordinationJsonContext.h"
#include "Transfer/CoreJsonContext.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;
using namespace Merrowgate::Connection;
using Json::JsonException;

namespace {

const std::string BatchId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A manifest whose numbers agree: the one file covers 0 to 1024 and the total is 1024. It is
// returned by value, so a test may extend its copy, and two calls compare equal.
NetworkManifest OneFileManifest() {
    NetworkManifest manifest;
    manifest.BatchId = BatchId;
    manifest.TotalVirtualBytes = 1024;
    manifest.Files = std::vector<NetworkManifestFile>{
        {"a.jpg", 1024, 0, 1024, DateTimeOffset::FromParts(2025, 5, 1, 8, 0, 0)},
    };
    return manifest;
}

// The coordination records' forms are CoordinationJsonContext's, the batch records' CoreJsonContext's; the
// tables below hold both kinds.
template <class T>
constexpr bool IsCoordinationRecord = std::is_same_v<T, Offer> || std::is_same_v<T, Answer> ||
                                      std::is_same_v<T, SignalingMessage> || std::is_same_v<T, RoomInfo> ||
                                      std::is_same_v<T, RelayInfo> || std::is_same_v<T, SwapRolesRequest>;

// Gives an empty optional for the JSON text null and lets the context's JsonException pass through
// for text it refuses. The branch not taken is discarded at compile time, so a record type needs
// support from just its own context; a new coordination record must be added to
// IsCoordinationRecord or it goes to CoreJsonContext.
template <class T>
std::optional<T> Read(std::string_view text) {
    if constexpr (IsCoordinationRecord<T>) return CoordinationJsonContext::Read<T>(text);
    else return CoreJsonContext::Read<T>(text);
}

template <class T>
std::string Write(const T& record) {
    if constexpr (IsCoordinationRecord<T>) return CoordinationJsonContext::Write(record);
    else return CoreJsonContext::Write(record);
}

// Reads `text` as T and writes the result again, so that a whole record compares as one text.
template <class T>
std::string ReadAndWrite(std::string_view text) {
    // An empty optional becomes the text null, which keeps a JSON null apart from a refusal, since
    // that leaves here as an exception.
    const std::optional<T> record = Read<T>(text);
    return record ? Write(*record) : "null";
}

// Wraps the instantiation for T in a common function type; without it rows for Offer and RoomInfo
// could not share an array.
template <class T>
std::function<std::string(std::string_view)> As() {
    return &ReadAndWrite<T>;
}

} // namespace

TEST(CoreJsonContextTests, WritesTheExactTextsAndReadsThemBack) {
    NetworkManifest twoFiles;
    twoFiles.BatchId = BatchId;
    twoFiles.TotalVirtualBytes = 1536;
    // The ranges join without a gap: 0 to 1024, then 1024 to 1536, which is also the total. The
    // last argument of FromParts counts units of 100 ns, so 5'000'000 is half a second and is
    // written as .5 without trailing zeros, while a whole second gets no fraction.
    twoFiles.Files = std::vector<NetworkManifestFile>{
        {"Photos/a.jpg", 1024, 0, 1024, DateTimeOffset::FromParts(2025, 5, 1, 8, 0, 0)},
        {"Photos/notes.txt", 512, 1024, 1536, DateTimeOffset::FromParts(2025, 5, 2, 17, 45, 12, 5'000'000)},
    };
    PendingSendTransfer send;
    send.BatchId = BatchId;
    send.TotalBytes = 1536;
    send.Paths = std::vector<std::string>{"C:\\Data\\Photos"};
    send.Timestamp = "2025-05-14 11:21:40";
    PendingReceiveTransfer receive;
    receive.BatchId = BatchId;
    receive.StagingFolderPath = "D:\\Incoming\\.tk_part_0123456789012345678901234567890123456789";
    receive.SaveFolder = "D:\\Incoming";
    receive.TotalBytes = 1024;
    receive.FileCount = 1;
    receive.Timestamp = "2025-05-14 11:21:40";
    receive.ManifestJson = Write(OneFileManifest());
    NetworkManifest noFiles;
    // Files stays without a value here and is written as null; the copy below gets an empty vector
    // and is written as [].
    noFiles.BatchId = "b";
    NetworkManifest emptyFiles = noFiles;
    emptyFiles.Files.emplace();
    NetworkManifestFile oddPath{"it's & <ok>.txt", -1, 0, 0, DateTimeOffset()};
    NetworkManifestFile umlautPath{"\xC3\x9C" "bersicht/\xF0\x9F\x98\x80.txt", 0, 0, 0, DateTimeOffset::FromParts(2025, 5, 2, 17, 45, 12, 5'000'000)};

    struct Case {
        const char* name;
        std::function<std::string(std::string_view)> read;
        std::string written;
        std::string expected;
    };
    const Case cases[] = {
        {"Offer", As<Offer>(), Write(Offer{std::vector<std::string>{"192.0.2.10", "2001:db8::15", "203.0.113.7"},
                                               std::vector<std::int32_t>{50001, 50002, 61234},
                                               "00112233445566778899AABBCCDDEEFF00112233"}),
         R"({"ClientIps":["192.0.2.10","2001:db8::15","203.0.113.7"],"ClientPorts":[50001,50002,61234],"ClientThumbprint":"00112233445566778899AABBCCDDEEFF00112233"})"},
        {"OfferWithoutThumbprint", As<Offer>(), Write(Offer{std::vector<std::string>{}, std::vector<std::int32_t>{}, std::nullopt}),
         R"({"ClientIps":[],"ClientPorts":[],"ClientThumbprint":null})"},
        {"Answer", As<Answer>(), Write(Answer{std::vector<std::string>{"192.0.2.20:50321", "[2001:db8::20]:50321", "203.0.113.9:50321"},
                                                 "FFEEDDCCBBAA99887766554433221100FFEEDDCC"}),
         R"({"Candidates":["192.0.2.20:50321","[2001:db8::20]:50321","203.0.113.9:50321"],"ServerThumbprint":"FFEEDDCCBBAA99887766554433221100FFEEDDCC"})"},
        {"SignalingMessageWithAnswer", As<SignalingMessage>(),
         Write(SignalingMessage{
             "answer", Write(Answer{std::vector<std::string>{"192.0.2.20:50321"}, "FFEEDDCCBBAA99887766554433221100FFEEDDCC"})}),
         R"({"Type":"answer","Data":"{\u0022Candidates\u0022:[\u0022192.0.2.20:50321\u0022],\u0022ServerThumbprint\u0022:\u0022FFEEDDCCBBAA99887766554433221100FFEEDDCC\u0022}"})"},
        {"RoomInfo", As<RoomInfo>(), Write(RoomInfo{"482913", 300}), R"({"id":"482913","ex":300})"},
        {"RelayInfoEmpty", As<RelayInfo>(), Write(RelayInfo{}),
         R"({"relay_available":null,"relay_host":null,"port":null,"token":null,"role":null,"relay_url_base":null,"session_id":null})"},
        {"RelayInfoFull", As<RelayInfo>(), Write(RelayInfo{true, "198.51.100.4", 3478, "dG9r+w==", "server", "http://198.51.100.4:8080", "s-1"}),
         R"({"relay_available":true,"relay_host":"198.51.100.4","port":3478,"token":"dG9r\u002Bw==","role":"server","relay_url_base":"http://198.51.100.4:8080","session_id":"s-1"})"},
        {"SwapRolesRequest", As<SwapRolesRequest>(),          Write(SwapRolesRequest{"joiner", "direct_connection_timeout", DateTimeOffset::FromParts(2025, 5, 14, 9, 21, 7, 4'411'832)}),
         R"({"RequestedBy":"joiner","Reason":"direct_connection_timeout","RequestedAtUtc":"2025-05-14T09:21:07.4411832+00:00"})"},
        {"NetworkManifest", As<NetworkManifest>(), Write(twoFiles),
         R"({"BatchId":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","TotalVirtualBytes":1536,"Files":[{"RelativePath":"Photos/a.jpg","Length":1024,"VirtualStartByte":0,"VirtualEndByte":1024,"LastWriteTimeUtc":"2025-05-01T08:00:00+00:00"},{"RelativePath":"Photos/notes.txt","Length":512,"VirtualStartByte":1024,"VirtualEndByte":1536,"LastWriteTimeUtc":"2025-05-02T17:45:12.5+00:00"}]})"},
        {"ManifestWithoutFiles", As<NetworkManifest>(), Write(noFiles), R"({"BatchId":"b","TotalVirtualBytes":0,"Files":null})"},
        {"ManifestWithEmptyFiles", As<NetworkManifest>(), Write(emptyFiles), R"({"BatchId":"b","TotalVirtualBytes":0,"Files":[]})"},
        {"ManifestFileWithHtmlCharacters", As<NetworkManifestFile>(), Write(oddPath),
         R"({"RelativePath":"it\u0027s \u0026 \u003Cok\u003E.txt","Length":-1,"VirtualStartByte":0,"VirtualEndByte":0,"LastWriteTimeUtc":"0001-01-01T00:00:00+00:00"})"},
        {"ManifestFileWithNonAscii", As<NetworkManifestFile>(), Write(umlautPath),
         R"({"RelativePath":"\u00DCbersicht/\uD83D\uDE00.txt","Length":0,"VirtualStartByte":0,"VirtualEndByte":0,"LastWriteTimeUtc":"2025-05-02T17:45:12.5+00:00"})"},
        {"PendingSendTransfer", As<PendingSendTransfer>(), Write(send),
         R"({"BatchId":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","TotalBytes":1536,"Paths":["C:\\Data\\Photos"],"Timestamp":"2025-05-14 11:21:40"})"},
        {"PendingSendTransferDefaults", As<PendingSendTransfer>(), Write(PendingSendTransfer{}), R"({"BatchId":"","TotalBytes":0,"Paths":[],"Timestamp":""})"},
        {"PendingReceiveTransfer", As<PendingReceiveTransfer>(), Write(receive),
         R"({"BatchId":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","StagingFolderPath":"D:\\Incoming\\.tk_part_0123456789012345678901234567890123456789","SaveFolder":"D:\\Incoming","TotalBytes":1024,"FileCount":1,"Timestamp":"2025-05-14 11:21:40","ManifestJson":"{\u0022BatchId\u0022:\u00220123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\u0022,\u0022TotalVirtualBytes\u0022:1024,\u0022Files\u0022:[{\u0022RelativePath\u0022:\u0022a.jpg\u0022,\u0022Length\u0022:1024,\u0022VirtualStartByte\u0022:0,\u0022VirtualEndByte\u0022:1024,\u0022LastWriteTimeUtc\u0022:\u00222025-05-01T08:00:00\u002B00:00\u0022}]}"})"},
        {"PendingReceiveTransferDefaults", As<PendingReceiveTransfer>(), Write(PendingReceiveTransfer{}),
         R"({"BatchId":"","StagingFolderPath":"","SaveFolder":"","TotalBytes":0,"FileCount":0,"Timestamp":"","ManifestJson":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
        // Starts from the fixed text, not from the text just written, so an error made alike by
        // writer and reader cannot cancel out.
        EXPECT_EQ(c.read(c.expected), c.expected); // and the text reads back into the same record
    }
}

// Checks tolerance and refusal apart from the writer's form. Names match in any case and unknown
// members are skipped. A required member may be null if its type allows it, but it may not be
// absent: an envelope with Data null is read, one without Data fails.
TEST(CoreJsonContextTests, ReadsTextsIntoRecordsOrFails) {
    // A successful read gives at least the text null, so an empty expected text is free to mark a
    // refusal. Those rows add a fragment of the error, often the path, which tells that the reader
    // stopped at the intended member.
    struct Case {
        const char* name;
        std::string text;
        std::function<std::string(std::string_view)> read;
        std::string expected; // the record written again; empty when reading must fail
        std::string errorPart = {};
    };
    const std::string relayNulls =
        R"({"relay_available":null,"relay_host":null,"port":null,"token":null,"role":null,"relay_url_base":null,"session_id":null})";
    const std::string roomInfo = R"({"id":"482913","ex":300})";
    // Limits are probed next to the edge. For int32, 2147483648 is one too many, and 4294967296
    // would become 0 if it were cut to 32 bits; 300.0 and 3e2 are refused although their value is
    // whole. Skipped members still count for depth: 62 brackets inside the object make 63 levels
    // and pass, 64 make 65 and fail. The bytes C3 28 are invalid because C3 needs a continuation
    // byte. Absent Paths keeps the default empty list, while null replaces it. A time given at
    // +02:00 keeps that offset instead of being turned into UTC.
    const Case cases[] = {
        // Envelopes and names in any case.
        {"EnvelopeLowerCase", R"({"type":"room_info","data":"{\u0022id\u0022:\u0022482913\u0022,\u0022ex\u0022:300}"})",
         As<SignalingMessage>(), R"({"Type":"room_info","Data":"{\u0022id\u0022:\u0022482913\u0022,\u0022ex\u0022:300}"})"},
        {"EnvelopeUpperCase", R"({"TYPE":"room_info","DATA":"x"})", As<SignalingMessage>(), R"({"Type":"room_info","Data":"x"})"},
        {"EnvelopeWithoutData", R"({"Type":"offer"})", As<SignalingMessage>(), "", "missing required properties including: 'Data'"},
        {"EnvelopeWithNullData", R"({"Type":"offer","Data":null})", As<SignalingMessage>(), R"({"Type":"offer","Data":null})"},
        {"EnvelopeDataNotText", R"({"Type":"offer","Data":{"a":1}})", As<SignalingMessage>(), "", "Path: $.Data."},
        {"NullText", "null", As<SignalingMessage>(), "null"},
        {"NullTextWithWhiteSpace", " \n null\t", As<Offer>(), "null"},
        // RoomInfo.
        {"RoomInfo", roomInfo, As<RoomInfo>(), roomInfo},
        {"RoomInfoIdInAnyCase", R"({"Id":"482913","EX":300})", As<RoomInfo>(), roomInfo},
        {"RoomInfoWithoutEx", R"({"id":"482913"})", As<RoomInfo>(), "", "'RoomInfo' was missing required properties including: 'ex'"},
        {"RoomInfoQuotedNumber", R"({"id":"482913","ex":"300"})", As<RoomInfo>(), "", "Path: $.ex."},
        {"RoomInfoFraction", R"({"id":"482913","ex":300.0})", As<RoomInfo>(), "", "Path: $.ex."},
        {"RoomInfoExponent", R"({"id":"482913","ex":3e2})", As<RoomInfo>(), "", "Path: $.ex."},
        {"RoomInfoAboveInt32", R"({"id":"482913","ex":2147483648})", As<RoomInfo>(), "", "Path: $.ex."},
        {"RoomInfoNullEx", R"({"id":"482913","ex":null})", As<RoomInfo>(), "", "Path: $.ex."},
        {"RoomInfoNumericId", R"({"id":482913,"ex":300})", As<RoomInfo>(), "", "Path: $.id."},
        {"RoomInfoUnknownMemberSkipped", R"({"id":"482913","ex":300,"extra":{"a":[1,2]}})", As<RoomInfo>(), roomInfo},
        {"RoomInfoUnknownDeepMemberSkipped", R"({"id":"482913","ex":300,"x":)" + std::string(62, '[') + std::string(62, ']') + "}",
         As<RoomInfo>(), roomInfo},
        {"RoomInfoNestedTooDeep", R"({"id":"482913","ex":300,"x":)" + std::string(64, '[') + std::string(64, ']') + "}",
         As<RoomInfo>(), "", "too deep"},
        {"RoomInfoTrailingComma", R"({"id":"482913","ex":300,})", As<RoomInfo>(), "", "Invalid JSON"},
        {"RoomInfoComment", R"({"id":"482913",/* c */"ex":300})", As<RoomInfo>(), "", "Invalid JSON"},
        {"RoomInfoArrayRoot", "[]", As<RoomInfo>(), "", "converted to RoomInfo. Path: $."},
        {"RoomInfoStringRoot", R"("482913")", As<RoomInfo>(), "", "converted to RoomInfo"},
        {"RoomInfoTrailingText", roomInfo + " x", As<RoomInfo>(), "", "Invalid JSON"},
        {"RoomInfoInvalidUtf8", "{\"id\":\"48\xC3\x28\",\"ex\":300}", As<RoomInfo>(), "", "Invalid JSON"},
        {"RoomInfoUnpairedHighSurrogate", R"({"id":"\uD83D","ex":300})", As<RoomInfo>(), "", "Invalid JSON"},
        {"RoomInfoUnpairedLowSurrogate", R"({"id":"\uDE00 ","ex":300})", As<RoomInfo>(), "", "Invalid JSON"},
        {"RoomInfoEscapedPair", R"({"id":"\uD83D\uDE00","ex":-1})", As<RoomInfo>(), R"({"id":"\uD83D\uDE00","ex":-1})"},
        // RelayInfo.
        {"RelayInfoOneMember", R"({"relay_available":false})", As<RelayInfo>(),
         R"({"relay_available":false,"relay_host":null,"port":null,"token":null,"role":null,"relay_url_base":null,"session_id":null})"},
        {"RelayInfoEmpty", "{}", As<RelayInfo>(), relayNulls},
        {"RelayInfoAllNull", relayNulls, As<RelayInfo>(), relayNulls},
        {"RelayInfoBoolAsNumber", R"({"relay_available":1})", As<RelayInfo>(), "", "Path: $.relay_available."},
        {"RelayInfoPortAsText", R"({"port":"3478"})", As<RelayInfo>(), "", "Path: $.port."},
        // SwapRolesRequest.
        {"SwapRolesWithoutTime", R"({"RequestedBy":"joiner","Reason":"direct_connection_timeout"})", As<SwapRolesRequest>(),
         R"({"RequestedBy":"joiner","Reason":"direct_connection_timeout","RequestedAtUtc":"0001-01-01T00:00:00+00:00"})"},
        {"SwapRolesTimeWithZ", R"({"RequestedBy":"a","Reason":"b","RequestedAtUtc":"2025-05-14T09:21:07Z"})", As<SwapRolesRequest>(),
         R"({"RequestedBy":"a","Reason":"b","RequestedAtUtc":"2025-05-14T09:21:07+00:00"})"},
        {"SwapRolesNullTime", R"({"RequestedBy":"a","Reason":"b","RequestedAtUtc":null})", As<SwapRolesRequest>(), "",
         "Path: $.RequestedAtUtc."},
        {"SwapRolesBadTime", R"({"RequestedBy":"a","Reason":"b","RequestedAtUtc":"2025-02-30T00:00:00Z"})", As<SwapRolesRequest>(), "",
         "DateTimeOffset. Path: $.RequestedAtUtc."},
        {"SwapRolesWithoutReason", R"({"RequestedBy":"a"})", As<SwapRolesRequest>(), "", "'Reason'"},
        // PendingSendTransfer and PendingReceiveTransfer keep their defaults for absent members.
        {"PendingSendOnlyBatchId", R"({"BatchId":"x"})", As<PendingSendTransfer>(), R"({"BatchId":"x","TotalBytes":0,"Paths":[],"Timestamp":""})"},
        {"PendingSendNullTotal", R"({"BatchId":"x","TotalBytes":null})", As<PendingSendTransfer>(), "", "Path: $.TotalBytes."},
        {"PendingSendNullPaths", R"({"Paths":null,"timestamp":null})", As<PendingSendTransfer>(),
         R"({"BatchId":"","TotalBytes":0,"Paths":null,"Timestamp":null})"},
        {"PendingSendInt64Max", R"({"TotalBytes":9223372036854775807})", As<PendingSendTransfer>(),
         R"({"BatchId":"","TotalBytes":9223372036854775807,"Paths":[],"Timestamp":""})"},
        {"PendingSendAboveInt64", R"({"TotalBytes":9223372036854775808})", As<PendingSendTransfer>(), "", "Path: $.TotalBytes."},
        {"PendingSendPathsNotArray", R"({"Paths":"C:\\Data"})", As<PendingSendTransfer>(), "", "Path: $.Paths."},
        {"PendingSendNumberInPaths", R"({"Paths":["a",1]})", As<PendingSendTransfer>(), "", "Path: $.Paths[1]."},
        {"PendingReceiveEmpty", "{}", As<PendingReceiveTransfer>(),
         R"({"BatchId":"","StagingFolderPath":"","SaveFolder":"","TotalBytes":0,"FileCount":0,"Timestamp":"","ManifestJson":""})"},
        {"PendingReceiveFileCountAboveInt32", R"({"FileCount":4294967296})", As<PendingReceiveTransfer>(), "", "Path: $.FileCount."},
        // NetworkManifest.
        {"ManifestWithoutFiles", R"({"BatchId":"b","TotalVirtualBytes":1})", As<NetworkManifest>(), "", "'Files'"},
        {"ManifestWithoutTotal", R"({"BatchId":"b","Files":[]})", As<NetworkManifest>(), R"({"BatchId":"b","TotalVirtualBytes":0,"Files":[]})"},
        {"ManifestWithNullFiles", R"({"BatchId":"b","Files":null})", As<NetworkManifest>(), R"({"BatchId":"b","TotalVirtualBytes":0,"Files":null})"},
        {"ManifestFileDefaults", R"({"batchid":"b","files":[{"relativepath":"a"}]})", As<NetworkManifest>(),
         R"({"BatchId":"b","TotalVirtualBytes":0,"Files":[{"RelativePath":"a","Length":0,"VirtualStartByte":0,"VirtualEndByte":0,"LastWriteTimeUtc":"0001-01-01T00:00:00+00:00"}]})"},
        {"ManifestFileWithoutPath", R"({"BatchId":"b","Files":[{"Length":1}]})", As<NetworkManifest>(), "",
         "'NetworkManifestFile' was missing required properties including: 'RelativePath'. Path: $.Files[0]."},
        {"ManifestFileLengthFraction", R"({"BatchId":"b","Files":[{"RelativePath":"a"},{"RelativePath":"b","Length":1.5}]})",
         As<NetworkManifest>(), "", "Path: $.Files[1].Length."},
        {"ManifestNullFileEntry", R"({"BatchId":"b","Files":[null]})", As<NetworkManifest>(), "", "Path: $.Files[0]."},
        {"ManifestFileTimeWithOffset", R"({"RelativePath":"a","LastWriteTimeUtc":"2025-05-01T10:00:00+02:00"})", As<NetworkManifestFile>(),
         R"({"RelativePath":"a","Length":0,"VirtualStartByte":0,"VirtualEndByte":0,"LastWriteTimeUtc":"2025-05-01T10:00:00+02:00"})"},
        {"ManifestFileTimeAsNumber", R"({"RelativePath":"a","LastWriteTimeUtc":0})", As<NetworkManifestFile>(), "",
         "Path: $.LastWriteTimeUtc."},
        // Offer and Answer.
        {"OfferPortsAsTexts", R"({"ClientIps":[],"ClientPorts":["1"],"ClientThumbprint":"t"})", As<Offer>(), "", "Path: $.ClientPorts[0]."},
        {"OfferWithoutIps", R"({"ClientPorts":[],"ClientThumbprint":"t"})", As<Offer>(), "", "'ClientIps'"},
        {"AnswerAllNull", R"({"Candidates":null,"ServerThumbprint":null})", As<Answer>(), R"({"Candidates":null,"ServerThumbprint":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.expected.empty()) {
            // Catching per row turns an unexpected refusal into one failure; uncaught, it would
            // end the test and leave the later rows unrun.
            try {
                EXPECT_EQ(c.read(c.text), c.expected);
            } catch (const JsonException& e) {
                ADD_FAILURE() << "read failed: " << e.what();
            }
            continue;
        }
        try {
            c.read(c.text);
            ADD_FAILURE() << "read succeeded";
        } catch (const JsonException& e) {
            EXPECT_NE(std::string(e.what()).find(c.errorPart), std::string::npos) << e.what();
        }
    }
}

TEST(CoreJsonContextTests, EnvelopeDataReadsAsItsRecord) {
    const auto envelope = Read<SignalingMessage>(
        R"({"type":"room_info","data":"{\u0022id\u0022:\u0022482913\u0022,\u0022ex\u0022:300}"})");
    // Both levels can be empty: the whole envelope for the text null, and Data for a null member.
    // Neither may be dereferenced before this check.
    ASSERT_TRUE(envelope && envelope->Data);
    EXPECT_EQ(envelope->Type, "room_info");
    const auto room = Read<RoomInfo>(*envelope->Data);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->id, "482913");
    EXPECT_EQ(room->ex, 300);
}

TEST(CoreJsonContextTests, RecordsReadKeepNullApartFromEmpty) {
    const auto relay = Read<RelayInfo>(R"({"relay_available":false})");
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->relay_available, false);
    // Setting a single member and comparing whole records proves that the members absent from the
    // text were left without a value.
    RelayInfo expected;
    expected.relay_available = false;
    EXPECT_EQ(*relay, expected);
    const auto nullPaths = Read<PendingSendTransfer>(R"({"Paths":null,"Timestamp":""})");
    const auto emptyPaths = Read<PendingSendTransfer>(R"({"Paths":[]})");
    ASSERT_TRUE(nullPaths && emptyPaths);
    EXPECT_FALSE(nullPaths->Paths.has_value());
    EXPECT_EQ(emptyPaths->Paths, std::vector<std::string>{});
    EXPECT_EQ(nullPaths->Timestamp, "");
}

// The exact time cannot be known, so it is fenced in between two clock readings. Equality is
// allowed because the clock may give the same tick for neighbouring calls.
TEST(CoreJsonContextTests, SwapRolesRequestBuiltInCodeCarriesTheCurrentUtcTime) {
    const auto before = DateTimeOffset::UtcNow();
    const auto request = SwapRolesRequest::Create("joiner", "direct_connection_timeout");
    const auto after = DateTimeOffset::UtcNow();
    EXPECT_EQ(request.RequestedAtUtc.OffsetMinutes(), 0);
    EXPECT_LE(before.UtcTicks(), request.RequestedAtUtc.UtcTicks());
    EXPECT_LE(request.RequestedAtUtc.UtcTicks(), after.UtcTicks());
    const auto read = Read<SwapRolesRequest>(Write(request));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, request);
    // Create stamps the time, reading does not: a text without it gives the default value, not the
    // moment of reading.
    const auto withoutTime = Read<SwapRolesRequest>(R"({"RequestedBy":"joiner","Reason":"direct_connection_timeout"})");
    EXPECT_EQ(withoutTime->RequestedAtUtc, DateTimeOffset());
}

// Complements the fixed texts with awkward values: reading a written text and writing it once more
// must reproduce it, whatever it looks like.
TEST(CoreJsonContextTests, ReadingAWrittenTextAndWritingItAgainGivesTheSameText) {
    PendingReceiveTransfer receive;
    receive.BatchId = BatchId;
    receive.StagingFolderPath = "/home/\xC3\xA5sa/Incoming/.tk_part_0123";
    receive.SaveFolder = std::string("tab\there \"quoted\" \x01 <&> `+' \x7F", 26) + "\xF0\x9F\x93\x81";
    // A negative total and the largest int32 pass, since the JSON layer checks whether a number
    // fits its type and not whether it makes sense.
    receive.TotalBytes = -42;
    receive.FileCount = 2147483647;
    receive.ManifestJson = Write(OneFileManifest());
    NetworkManifest manifest = OneFileManifest();
    // The new file starts at 1024, where the first one ends, and 1024 + 7 gives 1031; the total
    // stays 1024, which this layer does not compare. The path has a backslash and a line feed to
    // escape. The fraction 9'999'999 is the largest below a second: rounding it up would move the
    // time into 2025.
    manifest.Files->push_back({"d/e\\f\n.txt", 7, 1024, 1031, DateTimeOffset::FromParts(2024, 12, 31, 23, 59, 59, 9'999'999)});

    const std::string texts[] = {
        Write(Offer{std::vector<std::string>{"::1"}, std::vector<std::int32_t>{-1, 0, 65535}, "AB"}),
        Write(Answer{std::nullopt, std::nullopt}),
        Write(SignalingMessage{"relay_info", "{\"relay_available\":true}"}),
        Write(RoomInfo{std::nullopt, std::numeric_limits<std::int32_t>::min()}),
        Write(RelayInfo{false, "203.0.113.1", 0, "", std::nullopt, "http://x/", "\xE2\x82\xAC"}),
        Write(SwapRolesRequest::Create("joiner", "direct_connection_timeout")),
        Write(manifest),
        Write(PendingSendTransfer{}),
        Write(receive),
    };
    // Entry i must be the reader for the record type of texts[i]; swapping two entries would make
    // a row fail or test the wrong record.
    const std::function<std::string(std::string_view)> readers[] = {
        As<Offer>(), As<Answer>(), As<SignalingMessage>(), As<RoomInfo>(), As<RelayInfo>(),
        As<SwapRolesRequest>(), As<NetworkManifest>(), As<PendingSendTransfer>(), As<PendingReceiveTransfer>(),
    };
    // The loop runs over the length of texts, so a text added there needs a reader at the same
    // place, or the access goes past the end of readers.
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(readers[i](texts[i]), texts[i]);
    }
    EXPECT_EQ(Write(manifest), Write(manifest));
    EXPECT_EQ(Read<PendingReceiveTransfer>(texts[8]), receive);
    EXPECT_EQ(Read<NetworkManifest>(*receive.ManifestJson), OneFileManifest());
}

// At -14:00 the last tick of year 9999 lies 14 hours later in UTC, in year 10000; at +14:00 the
// first instant of year 1 lies 14 hours before the range begins.
TEST(CoreJsonContextTests, DatesWhoseUtcFallsOutsideTheRangeFailAsJsonErrors) {
    // The clock reading is representable but the instant is not: the reader's error, not an argument error.
    const std::string inputs[] = {
        R"({"BatchId":"b","Files":[{"RelativePath":"a","LastWriteTimeUtc":"9999-12-31T23:59:59.9999999-14:00"}]})",
        R"({"RequestedBy":"a","Reason":"b","RequestedAtUtc":"0001-01-01T00:00:00+14:00"})",
    };
    // One text nests the time in a file entry and goes through CoreJsonContext, the other has it
    // at the top and goes through CoordinationJsonContext, so both contexts are held to the rule.
    EXPECT_THROW(Read<NetworkManifest>(inputs[0]), JsonException);
    EXPECT_THROW(Read<SwapRolesRequest>(inputs[1]), JsonException);
}
