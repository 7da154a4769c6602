/*
 * Pins the exact text that the JSON writer produces, since the output is compared character by
 * character. The static append functions are tested alone for strings and doubles, and a writer
 * object is driven through a sequence of calls for structure and commas. Strings and doubles are
 * also parsed back with the reader, which shows that the escaping and the shortest number forms
 * lose nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Foundation/Errors.h"
#include "Foundation/Json/JsonReader.h"
#include "Foundation/Json/JsonWriter.h"

using namespace Merrowgate;
using Json::JsonWriter;

namespace {

// AppendString adds the surrounding quotes itself, so expected texts include them.
std::string Escaped(std::string_view text) {
    std::string out;
    JsonWriter::AppendString(out, text);
    return out;
}

} // namespace

TEST(JsonWriterTests, EscapesTextsConservatively) {
    struct Case {
        const char* name;
        // A std::string with an explicit length can carry the NUL of the OtherControls row, where
        // a C string would end.
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"Empty", "", R"("")"},
        {"PlainAscii", "Photos/a.jpg", R"("Photos/a.jpg")"},
        {"Quote", "say \"hi\"", R"("say \u0022hi\u0022")"},
        {"Backslash", "C:\\Data\\Photos", R"("C:\\Data\\Photos")"},
        {"ShortControls", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"OtherControls", std::string("\x00\x01\x1F", 3), R"("\u0000\u0001\u001F")"},
        {"Delete", "\x7F", R"("\u007F")"},
        {"HtmlSensitive", "it's & <ok>.txt", R"("it\u0027s \u0026 \u003Cok\u003E.txt")"},
        {"PlusAndGrave", "a+b`c", R"("a\u002Bb\u0060c")"},
        {"UnescapedPunctuation", "/:;=?@[]{}|~!#$%^*()-_,.", R"("/:;=?@[]{}|~!#$%^*()-_,.")"},
        {"TwoByteLetter", "\xC3\x9C" "ber", R"("\u00DCber")"},
        {"ThreeByte", "\xE2\x82\xAC", R"("\u20AC")"},
        {"LineSeparator", "\xE2\x80\xA8", R"("\u2028")"},
        {"BeyondBmpAsSurrogates", "\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
        {"HighestCodePoint", "\xF4\x8F\xBF\xBF", R"("\uDBFF\uDFFF")"},
        {"ReplacementCharacterItself", "\xEF\xBF\xBD", R"("\uFFFD")"},
        {"LoneContinuationByte", "a\x80z", R"("a\uFFFDz")"},
        {"OverlongSlash", "\xC0\xAF", R"("\uFFFD\uFFFD")"},
        {"EncodedSurrogate", "\xED\xA0\x80", R"("\uFFFD\uFFFD\uFFFD")"},
        {"BeyondUnicode", "\xF4\x90\x80\x80", R"("\uFFFD\uFFFD\uFFFD\uFFFD")"},
        {"CutSequenceAtEnd", "ok\xE2\x82", R"("ok\uFFFD\uFFFD")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Escaped(c.text), c.expected);
    }
}

TEST(JsonWriterTests, WellFormedTextReadsBackUnchanged) {
    // The literal has 16 characters, so a length of 17 takes in its terminating NUL and U+0000
    // makes the round trip too.
    const std::string text = std::string("\"\\/\n\r\t\b\f\x01\x7F&'+<>`", 17) + "\xC3\x9C\xE2\x82\xAC\xF0\x9F\x98\x80 end";
    JsonWriter writer;
    writer.String(text);
    const auto document = Json::JsonDocument::Parse(writer.Text());
    EXPECT_EQ(document.Root().GetString(), text);
}

// The caller never writes a comma: the writer has to place them, also after an empty object or
// array.
TEST(JsonWriterTests, WritesCompactStructureWithCommas) {
    JsonWriter writer;
    writer.BeginObject();
    writer.Name("A");
    writer.Int(-5);
    writer.Name("B");
    writer.BeginArray();
    writer.BeginObject();
    writer.EndObject();
    writer.Bool(true);
    writer.Null();
    writer.BeginArray();
    writer.EndArray();
    writer.EndArray();
    writer.Name("C");
    writer.NullableString(std::nullopt);
    writer.Name("D");
    // An empty list is written as [], while a missing one, as for E below, is written as null.
    writer.StringList(std::vector<std::string>{});
    writer.Name("E");
    writer.IntList(std::nullopt);
    writer.Name("F");
    writer.NullableInt(std::optional<std::int32_t>(std::numeric_limits<std::int32_t>::min()));
    writer.Name("G");
    writer.Int(std::numeric_limits<std::int64_t>::max());
    writer.Name("H");
    writer.DateTime(DateTimeOffset::FromParts(2025, 5, 1, 8, 0, 0, 0, 0));
    writer.EndObject();
    EXPECT_EQ(writer.Text(), R"({"A":-5,"B":[{},true,null,[]],"C":null,"D":[],"E":null,"F":-2147483648,)"
                             R"("G":9223372036854775807,"H":"2025-05-01T08:00:00+00:00"})");
}

TEST(JsonWriterTests, WritesDoublesInShortestRoundTripForm) {
    struct Case {
        double value;
        const char* expected;
    };
    // The form changes at both ends: 0.0001 and 1e14 are written out, 0.00001 and 1e15 get an
    // exponent, which has at least two digits.
    const Case cases[] = {
        {0.0, "0"},           {-0.0, "-0"},         {10.0, "10"},      {0.5, "0.5"},
        {2.5, "2.5"},         {-1.25, "-1.25"},     {0.1, "0.1"},      {1.0 / 3, "0.3333333333333333"},
        {0.0001, "0.0001"},   {0.00001, "1E-05"},   {1e14, "100000000000000"},
        {1e15, "1E+15"},      {1.5e300, "1.5E+300"}, {123.456, "123.456"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string out;
        JsonWriter::AppendDouble(out, c.value);
        EXPECT_EQ(out, c.expected);
        // Since -0.0 equals 0.0, the sign of zero is checked only by the text comparison above.
        EXPECT_EQ(Json::JsonDocument::Parse(out).Root().GetDouble(), c.value);
    }
}

TEST(JsonWriterTests, RefusesNonFiniteDoubles) {
    JsonWriter writer;
    EXPECT_THROW(writer.Double(std::numeric_limits<double>::quiet_NaN()), ArgumentException);
    EXPECT_THROW(writer.Double(std::numeric_limits<double>::infinity()), ArgumentException);
    EXPECT_THROW(writer.Double(-std::numeric_limits<double>::infinity()), ArgumentException);
    // A refused value leaves nothing behind, not even part of a token.
    EXPECT_EQ(writer.Text(), "");
}
