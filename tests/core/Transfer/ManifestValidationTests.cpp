/*
 * Checks how manifests are vetted: ValidateRelativePath for a single path and DeserializeManifest
 * for a whole text. Entry and Manifest build the JSON by joining strings, not with a JSON writer,
 * so a test can put a wrong type or an unfit number in a chosen place. Content that breaks a rule
 * ends in a SecurityException, whose message SecurityMessage returns for comparison; text whose
 * structure is wrong ends in a FormatException or an InvalidOperationException.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/Errors.h"
#include "Transfer/ManifestValidation.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;

namespace {

const std::string Id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// pathJson goes in as raw JSON, so the caller supplies the quotes or passes null or a number.
// extra must begin with a comma. The three numbers are not checked against one another, which the
// boundary rows rely on.
std::string Entry(const std::string& pathJson, long long length, long long start, long long end, const std::string& extra = "") {
    return "{\"RelativePath\":" + pathJson + ",\"Length\":" + std::to_string(length) + ",\"VirtualStartByte\":" +
           std::to_string(start) + ",\"VirtualEndByte\":" + std::to_string(end) + extra + "}";
}

// total and id are raw JSON too. The default total of 0 is too low for entries that hold bytes, so
// a test that expects such a manifest to be accepted has to pass a total.
std::string Manifest(const std::vector<std::string>& entries, const std::string& total = "0", const std::string& id = "\"" + Id + "\"") {
    std::string files;
    for (const auto& e : entries) files += (files.empty() ? "" : ",") + e;
    return "{\"BatchId\":" + id + ",\"TotalVirtualBytes\":" + total + ",\"Files\":[" + files + "]}";
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The message of the SecurityException that the call throws, or "" when it throws none.
template <class F>
std::string SecurityMessage(F&& call) {
    try {
        call();
    } catch (const SecurityException& e) {
        return e.what();
    }
    return "";
}

struct PathCase {
    const char* name;
    std::string path;
    std::string message; // empty: accepted
};

} // namespace

TEST(ManifestValidationTests, RelativePathRules) {
    const auto m = [](const std::string& reason, const std::string& path) {
        return "Manifest rejected: Malicious path detected (" + reason + ") '" + path + "'";
    };
    // The first broken rule decides the message. White space, including U+3000, counts as empty. A
    // segment of just a space is reported as empty, and .. as traversal, before the rule on a
    // trailing space or dot applies. A reserved name is compared without case, up to the first dot
    // and without the space before it, so con .txt and aux.tar.gz are caught; COM0 and COM10 are
    // free, while a superscript digit counts like a plain one. In the last row the literal is
    // split because \x01b would be one escape.
    const std::vector<PathCase> cases = {
        {"Plain", "Photos/2024/a.jpg", ""},
        {"Backslashes", "Photos\\2024\\a.jpg", ""},
        {"Unicode", "Fotos/\u00DCbersicht \U0001F600.txt", ""},
        {"Empty", "", "Manifest rejected: Empty path."},
        {"Blank", " \t ", "Manifest rejected: Empty path."},
        {"UnicodeBlank", "\u3000", "Manifest rejected: Empty path."},
        {"Absolute", "/etc/x", "Manifest rejected: Path must be relative. Got '/etc/x'"},
        {"BackslashRooted", "\\x", "Manifest rejected: Path must be relative. Got '\\x'"},
        {"DriveRooted", "C:\\x", "Manifest rejected: Path must be relative. Got 'C:\\x'"},
        {"DriveRelative", "C:x", "Manifest rejected: Path must be relative. Got 'C:x'"},
        {"Colon", "a:b", "Manifest rejected: Malicious path detected (contains ':') 'a:b'"},
        {"DoubleSeparator", "a//b", m("empty segment", "a//b")},
        {"TrailingSeparator", "a/", m("empty segment", "a/")},
        {"BlankSegment", "a/ /b", m("empty segment", "a/ /b")},
        {"Dot", "a/./b", m("traversal", "a/./b")},
        {"DotDot", "../x", m("traversal", "../x")},
        {"DotDotBackslash", "a\\..\\..\\x", m("traversal", "a\\..\\..\\x")},
        {"TrailingDot", "a./b", m("normalization risk", "a./b")},
        {"TrailingSpace", "a /b", m("normalization risk", "a /b")},
        {"ThreeDots", "x/...", m("normalization risk", "x/...")},
        {"Con", "con", m("reserved name", "con")},
        {"ConWithExtension", "Con.txt", m("reserved name", "Con.txt")},
        {"AuxTwoExtensions", "aux.tar.gz", m("reserved name", "aux.tar.gz")},
        {"Lpt9InFolder", "dir/LPT9.log", m("reserved name", "dir/LPT9.log")},
        {"ConSpaceBeforeExtension", "con .txt", m("reserved name", "con .txt")},
        {"ComSuperscript", "COM\u00B9.txt", m("reserved name", "COM\u00B9.txt")},
        {"LptSuperscript", "lpt\u00B3", m("reserved name", "lpt\u00B3")},
        {"ConIn", "CONIN$", m("reserved name", "CONIN$")},
        {"ConOut", "dir/conout$.txt", m("reserved name", "dir/conout$.txt")},
        {"Com10", "COM10", ""},
        {"Console", "console.txt", ""},
        {"ConUnderscore", "con_x", ""},
        {"Com0", "COM0.txt", ""},
        {"LessThan", "a<b", m("invalid characters", "a<b")},
        {"Pipe", "dir/a|b", m("invalid characters", "dir/a|b")},
        {"Quote", "a\"b", m("invalid characters", "a\"b")},
        {"Question", "a?b", m("invalid characters", "a?b")},
        {"Star", "a*b", m("invalid characters", "a*b")},
        {"GreaterThan", "a>b", m("invalid characters", "a>b")},
        {"Tab", "a\tb", m("invalid characters", "a\tb")},
        {"ControlCharacter", std::string("a\x01") + "b", m("invalid characters", std::string("a\x01") + "b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SecurityMessage([&] { ValidateRelativePath(c.path); }), c.message);
    }
}

TEST(ManifestValidationTests, ReadsAValidManifest) {
    // The empty file has start and end at 1024, where the next one starts as well. The member
    // Unknown is skipped. The total of 99999 is accepted although the highest end is 1536: it may
    // be larger than the entries need, but a smaller one is refused, as the next test shows.
    const auto text = Manifest({Entry("\"Photos/a.jpg\"", 1024, 0, 1024, ",\"LastWriteTimeUtc\":\"2025-05-01T08:00:00+00:00\""),
                                Entry("\"Photos/empty\"", 0, 1024, 1024),
                                Entry("\"Photos/notes.txt\"", 512, 1024, 1536, ",\"Unknown\":{\"a\":[1,2]}")},
                               "99999");
    const auto map = DeserializeManifest(text);
    EXPECT_EQ(map.BatchId(), Id);
    EXPECT_EQ(map.TotalVirtualBytes(), 99999); // not compared with the entries
    ASSERT_EQ(map.Files().size(), 3u);
    EXPECT_EQ(map.Files()[0].AbsolutePath, "");
    EXPECT_EQ(map.Files()[0].RelativePath, "Photos/a.jpg");
    EXPECT_EQ(map.Files()[0].LastWriteTimeUtc.ToIsoString(), "2025-05-01T08:00:00+00:00");
    // An absent time becomes the Unix epoch here, whereas CoreJsonContext gives year 1 for it.
    EXPECT_EQ(map.Files()[1].LastWriteTimeUtc.ToIsoString(), "1970-01-01T00:00:00+00:00"); // absent
    EXPECT_EQ(map.Files()[2].VirtualStartByte, 1024);
    EXPECT_EQ(map.Files()[2].VirtualEndByte, 1536);

    EXPECT_TRUE(DeserializeManifest(Manifest({})).Files().empty());
}

// Duplicates are found with case ignored, also beyond ASCII, and with both separators taken as
// one. A name may not be a file and a folder at once, whichever entry comes first. These rows keep
// the total at 0, so their messages also show that paths are compared before the total.
TEST(ManifestValidationTests, RefusalsOfWholeManifests) {
    const std::string bounds = "Manifest rejected: Invalid file boundaries for 'a'";
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // An entry needs start + length = end with no negative part. NegativeLength has 5 - 1 = 4 and
    // NegativeStart -1 + 1 = 0, so the sum alone would let them through. In OverflowingStart the
    // sum exceeds the int64 maximum by 3. Two lengths of 10 add up to 20, yet the total must reach
    // 100, the highest end. BadPathFirst also has a wrong end, which shows that the path is
    // checked first.
    const std::vector<Case> cases = {
        {"NegativeTotal", Manifest({}, "-1"), "Invalid total bytes."},
        {"TotalBelowEntries", Manifest({Entry("\"a\"", 100, 0, 100)}, "10"), "Invalid total bytes."},
        {"TotalBelowLastEnd", Manifest({Entry("\"a\"", 10, 90, 100), Entry("\"b\"", 10, 0, 10)}, "99"), "Invalid total bytes."},
        {"TotalEqualsEntries", Manifest({Entry("\"a\"", 10, 90, 100), Entry("\"b\"", 10, 0, 10)}, "100"), ""},
        {"EndPastLength", Manifest({Entry("\"a\"", 10, 0, 11)}), bounds},
        {"NegativeLength", Manifest({Entry("\"a\"", -1, 5, 4)}), bounds},
        {"NegativeStart", Manifest({Entry("\"a\"", 1, -1, 0)}), bounds},
        {"StartAfterEnd", Manifest({Entry("\"a\"", 0, 5, 4)}), bounds},
        {"OverflowingStart", Manifest({Entry("\"a\"", 10, 9223372036854775800LL, 9223372036854775807LL)}), bounds},
        {"OverflowWrapsToEnd", Manifest({Entry("\"a\"", 9223372036854775807LL, 9223372036854775807LL, 9223372036854775807LL)}), bounds},
        {"NullPath", Manifest({Entry("null", 0, 0, 0)}), "Manifest rejected: Empty path."},
        {"BadPathFirst", Manifest({Entry("\"../x\"", 10, 0, 11)}), "Manifest rejected: Malicious path detected (traversal) '../x'"},
        {"Duplicate", Manifest({Entry("\"d/a\"", 1, 0, 1), Entry("\"d/a\"", 1, 1, 2)}), "Manifest rejected: Duplicate path 'd/a'"},
        {"DuplicateIgnoringCase", Manifest({Entry("\"d/\u00E4.txt\"", 1, 0, 1), Entry("\"D/\u00C4.TXT\"", 1, 1, 2)}),
         "Manifest rejected: Duplicate path 'D/\u00C4.TXT'"},
        {"DuplicateAcrossSeparators", Manifest({Entry("\"d/a\"", 1, 0, 1), Entry("\"d\\\\a\"", 1, 1, 2)}),
         "Manifest rejected: Duplicate path 'd\\a'"},
        {"FileBesideFolder", Manifest({Entry("\"a\"", 1, 0, 1), Entry("\"a/b\"", 1, 1, 2)}),
         "Manifest rejected: Path conflicts with a folder of the same name 'a/b'"},
        {"FolderBesideFile", Manifest({Entry("\"A/b\"", 1, 0, 1), Entry("\"a\"", 1, 1, 2)}),
         "Manifest rejected: Path conflicts with a folder of the same name 'a'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SecurityMessage([&] { DeserializeManifest(c.text); }), c.message);
    }
}

// Unlike a total of the wrong type, a null or numeric id counts as a security error.
TEST(ManifestValidationTests, BatchIdMustBe64LowerCaseHexDigits) {
    // Short has 63 digits and Long 65; Separator has the right length, with a slash as its last
    // character.
    const std::vector<std::pair<const char*, std::string>> ids = {
        {"UpperCase", Quoted("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef")},
        {"Short", Quoted(Id.substr(1))},
        {"Long", Quoted(Id + "0")},
        {"Separator", Quoted(Id.substr(0, 63) + "/")},
        {"Null", "null"},
        {"Number", "12"},
    };
    for (const auto& [name, id] : ids) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SecurityMessage([&] { DeserializeManifest(Manifest({}, "0", id)); }).rfind("Manifest rejected: ", 0), 0u);
    }
}

// Text that is no JSON, a missing member and a number or date that does not fit give a
// FormatException; a value of another JSON type gives an InvalidOperationException.
TEST(ManifestValidationTests, StructuralErrorsAreNotSecurityErrors) {
    struct Case {
        const char* name;
        std::string text;
        enum { Format, InvalidOperation } kind;
    };
    // This reader is stricter than CoreJsonContext: TotalVirtualBytes and Length are required and
    // names must match in case. FilesNotArray swaps the brackets of an empty manifest, which holds
    // them once.
    const std::vector<Case> cases = {
        {"NotJson", "BATCH", Case::Format},
        {"TrailingComma", Manifest({}) + ",", Case::Format},
        {"Comment", "/*x*/" + Manifest({}), Case::Format},
        {"TooDeep", std::string(70, '[') + std::string(70, ']'), Case::Format},
        {"MissingFiles", "{\"BatchId\":\"" + Id + "\",\"TotalVirtualBytes\":0}", Case::Format},
        {"MissingTotal", "{\"BatchId\":\"" + Id + "\",\"Files\":[]}", Case::Format},
        {"MissingLength", Manifest({"{\"RelativePath\":\"a\",\"VirtualStartByte\":0,\"VirtualEndByte\":0}"}), Case::Format},
        {"CaseOfName", "{\"batchid\":\"" + Id + "\",\"TotalVirtualBytes\":0,\"Files\":[]}", Case::Format},
        {"Fraction", Manifest({Entry("\"a\"", 1, 0, 1)}, "1.5"), Case::Format},
        {"Exponent", Manifest({}, "1e3"), Case::Format},
        {"TooLarge", Manifest({}, "9223372036854775808"), Case::Format},
        {"BadDate", Manifest({Entry("\"a\"", 1, 0, 1, ",\"LastWriteTimeUtc\":\"yesterday\"")}), Case::Format},
        {"NumberAsString", Manifest({}, "\"5\""), Case::InvalidOperation},
        {"FilesNotArray", Manifest({}).replace(Manifest({}).find("[]"), 2, "{}"), Case::InvalidOperation},
        {"EntryNotObject", Manifest({"7"}), Case::InvalidOperation},
        {"PathNotString", Manifest({Entry("5", 1, 0, 1)}), Case::InvalidOperation},
        {"NotAnObject", "[]", Case::InvalidOperation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == Case::Format)
            EXPECT_THROW(DeserializeManifest(c.text), FormatException);
        else
            EXPECT_THROW(DeserializeManifest(c.text), InvalidOperationException);
    }
}

// The first id and the first total would both be refused, so this passes because the checks see
// the final values. The path is repeated as well, and b replaces a.
TEST(ManifestValidationTests, RepeatedMemberCountsWithItsLastOccurrence) {
    const auto text = "{\"BatchId\":\"x\",\"BatchId\":\"" + Id + "\",\"TotalVirtualBytes\":-1,\"TotalVirtualBytes\":4,\"Files\":[" +
                      Entry("\"a\"", 4, 0, 4, ",\"Length\":4,\"RelativePath\":\"b\"") + "]}";
    const auto map = DeserializeManifest(text);
    EXPECT_EQ(map.BatchId(), Id);
    EXPECT_EQ(map.TotalVirtualBytes(), 4);
    ASSERT_EQ(map.Files().size(), 1u);
    EXPECT_EQ(map.Files()[0].RelativePath, "b");
}
