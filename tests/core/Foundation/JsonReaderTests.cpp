/*
 * Checks that the JSON reader refuses anything outside strict JSON and that typed reads never
 * convert silently. Each test parses a text into a document, takes its root value and reads from
 * there, so a failure can come from the parse (syntax, encoding, depth) or from a later read
 * (type, range, required member). Both kinds arrive as JsonException, and several tests also check
 * the message, because the path or byte offset in it is part of what callers get. Most tests run
 * over tables in which one row is one input.
 */
#include <gtest/gtest.h>

#include <string>

#include "Foundation/Json/JsonReader.h"

using namespace Merrowgate;
using Json::JsonDocument;
using Json::JsonException;
using Json::JsonValue;

namespace {

// The name becomes part of the generated test name, so gtest needs it to be unique in the suite
// and made of letters, digits or underscores. The type's printer has to stay in the same
// namespace, because gtest finds it by argument-dependent lookup.
struct ParseCase {
    const char* name;
    // Owns its characters, because some rows build their text at run time.
    std::string text;
    bool accepted;
};

// Only the brackets count towards the depth, as the innermost array is empty: Nested(2) gives
// [[]].
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A member needs a value, so the innermost object holds the number 1, which adds no level:
// NestedObjects(2) gives {"a":{"a":1}}.
std::string NestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

class JsonProfileTests : public testing::TestWithParam<ParseCase> {};

// A row prints as its name, so that test names stay short and the same from build to build.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

} // namespace

// The parsed document is dropped at once, so a refused row has to fail in Parse itself. A reader
// that found a bad escape or a lone surrogate only when the string was read would not pass.
TEST_P(JsonProfileTests, AcceptsOnlyStrictJson) {
    const auto& c = GetParam();
    if (c.accepted) {
        EXPECT_NO_THROW(JsonDocument::Parse(c.text));
    } else {
        EXPECT_THROW(JsonDocument::Parse(c.text), JsonException);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonProfileTests,
    testing::Values(ParseCase{"Object", R"({"a":1})", true}, ParseCase{"Null", "null", true},
                    ParseCase{"WhiteSpaceAround", " \t\r\n{\"a\":[1, 2]} \n", true},
                    ParseCase{"EveryEscape", R"("\"\\\/\b\f\n\r\t\u0041\u00dc\uD83D\uDE00")", true},
                    ParseCase{"Depth64", Nested(64), true}, ParseCase{"Depth64Objects", NestedObjects(64), true},
                    ParseCase{"Depth65", Nested(65), false}, ParseCase{"Depth65Objects", NestedObjects(65), false},
                    ParseCase{"Depth10000", Nested(10000), false},
                    ParseCase{"Empty", "", false}, ParseCase{"OnlyWhiteSpace", "  ", false},
                    ParseCase{"LineComment", "{\"a\":1 // c\n}", false}, ParseCase{"BlockComment", "{/*x*/}", false},
                    ParseCase{"TrailingCommaObject", R"({"a":1,})", false},
                    ParseCase{"TrailingCommaArray", "[1,]", false},
                    ParseCase{"TwoValues", "{} {}", false}, ParseCase{"TrailingGarbage", "{}x", false},
                    ParseCase{"SingleQuotes", "{'a':1}", false}, ParseCase{"BareName", "{a:1}", false},
                    ParseCase{"LeadingZero", "01", false}, ParseCase{"NaN", "NaN", false},
                    ParseCase{"Infinity", "-Infinity", false}, ParseCase{"PlusSign", "+1", false},
                    ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{}", false},
                    ParseCase{"RawControlInString", "\"a\x01\"", false},
                    ParseCase{"Unterminated", R"({"a":"b)", false},
                    ParseCase{"InvalidUtf8Byte", "\"\xFF\"", false},
                    ParseCase{"InvalidUtf8Overlong", "\"\xC0\xAF\"", false},
                    ParseCase{"InvalidUtf8EncodedSurrogate", "\"\xED\xA0\x80\"", false},
                    ParseCase{"InvalidUtf8BeyondUnicode", "\"\xF4\x90\x80\x80\"", false},
                    ParseCase{"InvalidUtf8InName", "{\"\xC3\":1}", false},
                    ParseCase{"LoneHighSurrogate", R"("\uD800")", false},
                    ParseCase{"LoneHighSurrogateInArray", R"(["\uD800", 1, 2, 3, 4, 5, 6])", false},
                    ParseCase{"HighSurrogateThenLetter", R"("\uD800\u0041")", false},
                    ParseCase{"HighSurrogateThenText", R"("\uD800abcdefgh")", false},
                    ParseCase{"TwoHighSurrogates", R"("\uD800\uD800")", false},
                    ParseCase{"LoneLowSurrogate", R"("\uDC00")", false},
                    ParseCase{"LoneLowSurrogateInName", R"({"\uDC00":1, "b":2})", false},
                    ParseCase{"BadEscape", R"("\x41")", false}, ParseCase{"ShortUnicodeEscape", R"("\u41")", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The spelling of the number decides, not only its value: 300.0 and 3e2 both equal 300 and are
// still refused, while -0 reads as 0.
TEST(JsonReaderTests, ReadsIntegersStrictly) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::int64_t> int64; // nullopt: refused
        // A row that sets this must also give int64, because the 32-bit check below compares with
        // that same number and would otherwise dereference an empty optional.
        bool int32Accepted;
    };
    // The limits come in pairs that differ by one. For example, -2147483648 passes both reads,
    // while -2147483649 passes GetInt64 and makes GetInt32 throw instead of wrapping round.
    const Case cases[] = {
        {"Zero", "0", 0, true},
        {"NegativeZero", "-0", 0, true},
        {"Int32Max", "2147483647", 2147483647, true},
        {"Int32Min", "-2147483648", -2147483648LL, true},
        {"AboveInt32", "2147483648", 2147483648LL, false},
        {"BelowInt32", "-2147483649", -2147483649LL, false},
        {"Int64Max", "9223372036854775807", INT64_MAX, false},
        {"Int64Min", "-9223372036854775808", INT64_MIN, false},
        {"AboveInt64", "9223372036854775808", std::nullopt, false},
        {"BelowInt64", "-9223372036854775809", std::nullopt, false},
        {"FarAboveInt64", "123456789012345678901234567890", std::nullopt, false},
        {"Fraction", "300.0", std::nullopt, false},
        {"Exponent", "3e2", std::nullopt, false},
        {"ExponentUpper", "3E+2", std::nullopt, false},
        {"Quoted", "\"300\"", std::nullopt, false},
        {"Null", "null", std::nullopt, false},
        {"Bool", "true", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing is outside the expectations: every text here is valid JSON, so a refusal has to
        // come from the integer read.
        const auto document = JsonDocument::Parse(c.text);
        const JsonValue value = document.Root();
        if (c.int64)
            EXPECT_EQ(value.GetInt64(), *c.int64);
        else
            EXPECT_THROW(value.GetInt64(), JsonException);
        if (c.int32Accepted)
            EXPECT_EQ(value.GetInt32(), *c.int64);
        else
            EXPECT_THROW(value.GetInt32(), JsonException);
    }
}

// Null gives an empty optional from the nullable reads and an exception from the plain ones, so a
// caller can't mistake it for an empty text, false or 0.
TEST(JsonReaderTests, NullIsAcceptedOnlyByNullableReads) {
    const auto document = JsonDocument::Parse("null");
    const JsonValue value = document.Root();
    EXPECT_EQ(value.GetNullableString(), std::nullopt);
    EXPECT_EQ(value.GetNullableBool(), std::nullopt);
    EXPECT_EQ(value.GetNullableInt32(), std::nullopt);
    EXPECT_EQ(value.GetNullableInt64(), std::nullopt);
    EXPECT_EQ(value.GetNullableStringList(), std::nullopt);
    EXPECT_THROW(value.GetString(), JsonException);
    EXPECT_THROW(value.GetBool(), JsonException);
    EXPECT_THROW(value.GetInt32(), JsonException);
    EXPECT_THROW(value.GetDateTimeOffset(), JsonException);
}

// Each document is a temporary that lives until the end of the full expression, so it still exists
// while the chained read runs.
TEST(JsonReaderTests, WrongTokenTypesFail) {
    EXPECT_THROW(JsonDocument::Parse("1").Root().GetBool(), JsonException);
    EXPECT_THROW(JsonDocument::Parse("\"true\"").Root().GetBool(), JsonException);
    EXPECT_THROW(JsonDocument::Parse("5").Root().GetString(), JsonException);
    EXPECT_THROW(JsonDocument::Parse("\"a\"").Root().GetNullableStringList(), JsonException);
    EXPECT_THROW(JsonDocument::Parse("[1]").Root().GetNullableStringList(), JsonException);
    // Nullable applies to the list as a whole; a null among its elements is refused.
    EXPECT_THROW(JsonDocument::Parse("[\"a\",null]").Root().GetNullableStringList(), JsonException);
    EXPECT_THROW(JsonDocument::Parse("\"2025-05-01T08:00:00+00:00\"").Root().GetDouble(), JsonException);
    // Counting members of an array is an error, not a count of 0.
    EXPECT_THROW(JsonDocument::Parse("[]").Root().MemberCount(), JsonException);
    // GetDouble takes numbers with and without a fraction. Comparing exactly is fine here, as 2.5
    // and 7 have exact binary forms.
    EXPECT_EQ(JsonDocument::Parse("2.5").Root().GetDouble(), 2.5);
    EXPECT_EQ(JsonDocument::Parse("7").Root().GetDouble(), 7.0);
}

TEST(JsonReaderTests, ReadObjectMatchesNamesIgnoringCaseAndChecksRequiredMembers) {
    // The position in this array is the index that the callback receives: 0 for Type, 1 for Data,
    // 2 for Count. Count doesn't set the second field, and rows without it still read
    // successfully.
    static constexpr Json::JsonMemberSpec specs[] = {{"Type", true}, {"Data", true}, {"Count"}};
    struct Case {
        const char* name;
        const char* text;
        const char* expected; // "type|data|count", or nullptr when reading fails
        // An empty part is found in any message, so a failing row that left this out would check
        // the exception type alone.
        const char* messagePart = "";
    };
    // Required means present, not non-null: a null Type passes, a missing one doesn't. Names that
    // differ only in case count as duplicates, so "Type":"a" followed by "type":"c" gives c.
    const Case cases[] = {
        {"ExactNames", R"({"Type":"a","Data":"b","Count":3})", "a|b|3"},
        {"AnyCaseAnyOrder", R"({"count":3,"DATA":"b","tYpE":"a"})", "a|b|3"},
        {"UnknownMembersSkipped", R"({"Type":"a","x":{"y":[1,{"z":null}]},"Data":"b","n":1.5})", "a|b|-"},
        {"NullSatisfiesRequired", R"({"Type":null,"Data":null})", "null|null|-"},
        {"LastDuplicateWins", R"({"Type":"a","type":"c","Data":"b"})", "c|b|-"},
        {"NonAsciiLookalikeIsNotAMatch", "{\"Type\":\"a\",\"Data\":\"b\",\"\xE2\x84\xAA" "ount\":3}", "a|b|-"},
        {"MissingRequired", R"({"Type":"a"})", nullptr, "missing required properties including: 'Data'"},
        {"MissingBothRequired", R"({"Count":1})", nullptr, "'Type', 'Data'"},
        {"WrongTypeNamesMember", R"({"Type":"a","Data":"b","Count":"3"})", nullptr, "Path: $.Count."},
        {"NotAnObject", R"(["Type"])", nullptr, "converted to Envelope. Path: $."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = [&] {
            const auto document = JsonDocument::Parse(c.text);
            // A dash that survives shows that the callback never ran for that member, which keeps
            // an absent member apart from one that was null.
            std::string type = "-", data = "-", count = "-";
            // The exception from GetInt32 for a quoted 3 passes through ReadObject to the caller,
            // with the member named in its path.
            Json::ReadObject(document.Root(), specs, "Envelope", [&](std::size_t member, const JsonValue& value) {
                switch (member) {
                case 0: type = value.GetNullableString().value_or("null"); break;
                case 1: data = value.GetNullableString().value_or("null"); break;
                case 2: count = std::to_string(value.GetInt32()); break;
                }
            });
            return type + "|" + data + "|" + count;
        };
        if (c.expected) {
            EXPECT_EQ(read(), c.expected);
        } else {
            try {
                read();
                // ADD_FAILURE lets the loop go on to the next row, where FAIL would return from
                // the test.
                ADD_FAILURE() << "read succeeded";
            } catch (const JsonException& e) {
                EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
            }
        }
    }
}

TEST(JsonReaderTests, ErrorsNameThePathOfTheValue) {
    const auto document = JsonDocument::Parse(R"({"Files":[{"Length":1},{"Length":"2"}]})");
    const JsonValue root = document.Root();
    // With true the lookup ignores case, so "files" finds "Files". The path in the message below
    // still shows the spelling used in the document.
    const JsonValue files = *root.FindMember("files", true);
    const JsonValue second = files.ArrayElement(1);
    const JsonValue length = *second.FindMember("Length", false);
    try {
        length.GetInt64();
        FAIL() << "read succeeded";
    } catch (const JsonException& e) {
        // The path grows with each step from the root: $ then .Files then [1], counted from zero,
        // then .Length.
        EXPECT_STREQ(e.what(), "The JSON value could not be converted to Int64. Path: $.Files[1].Length.");
    }
    // With false the case has to match, and a name that isn't found gives an empty optional, not
    // an exception.
    EXPECT_FALSE(root.FindMember("files", false).has_value());
}

TEST(JsonReaderTests, ParseErrorsSayWhere) {
    try {
        JsonDocument::Parse(R"({"a":1,})");
        FAIL() << "parse succeeded";
    } catch (const JsonException& e) {
        // Offsets count from zero. In {"a":1,} the comma is at 6 and the brace at 7, so the error
        // points at the token that can't follow the comma, not at the comma.
        EXPECT_NE(std::string(e.what()).find("Invalid JSON at byte offset 7"), std::string::npos) << e.what();
    }
}

// Code that catches FormatException also handles malformed JSON.
TEST(JsonReaderTests, JsonExceptionIsAFormatException) {
    EXPECT_THROW(JsonDocument::Parse("{"), FormatException);
}
