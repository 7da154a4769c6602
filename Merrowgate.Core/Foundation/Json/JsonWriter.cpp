#include "Foundation/Json/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "Foundation/Errors.h"

namespace Merrowgate::Json {
namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// Takes one UTF-16 code unit, so unit must not exceed 0xFFFF; higher bits would be dropped. The
// array has no terminating zero, hence the explicit length in append.
void AppendUnitEscape(std::string& out, unsigned unit) {
    const char escape[6] = {'\\', 'u', HexDigits[(unit >> 12) & 0xF], HexDigits[(unit >> 8) & 0xF], HexDigits[(unit >> 4) & 0xF],
                            HexDigits[unit & 0xF]};
    out.append(escape, 6);
}

void AppendCodePointEscape(std::string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        AppendUnitEscape(out, codePoint);
        return;
    }
    // Splits the 20 bits above 0x10000 into two halves of ten. For U+1F600, v is 0xF600, which
    // gives 0xD83D and 0xDE00.
    const char32_t v = codePoint - 0x10000;
    AppendUnitEscape(out, 0xD800 + (v >> 10));
    AppendUnitEscape(out, 0xDC00 + (v & 0x3FF));
}

// Decodes one well-formed UTF-8 sequence at text[pos] (a lead byte >= 0x80). Returns its length and
// the code point, or 0 when the bytes there are ill-formed (overlong, surrogate, beyond U+10FFFF, cut).
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& codePoint) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    char32_t value;
    char32_t minimum;
    // Leads 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only values beyond
    // U+10FFFF, so they fall through to 0 together with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (pos + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(i);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below the minimum of
    // 0x800, and F4 90 80 80 decodes to 0x110000.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    codePoint = value;
    return length;
}

// For each ASCII byte: 0 = written as it is, 1 = short escape, 2 = \uXXXX.
constexpr std::uint8_t AsciiClass(unsigned char c) noexcept {
    switch (c) {
    case '\n': case '\r': case '\t': case '\b': case '\f': case '\\':
        return 1;
    case '"': case '&': case '\'': case '+': case '<': case '>': case '`': case 0x7F:
        return 2;
    default:
        return c < 0x20 ? 2 : 0;
    }
}

// The constexpr constructor lets the table be computed at compile time. It has 128 entries, so
// callers must rule out bytes from 0x80 up before indexing it.
struct AsciiTable {
    std::uint8_t Classes[128];
    constexpr AsciiTable() : Classes{} {
        for (unsigned c = 0; c < 128; ++c) Classes[c] = AsciiClass(static_cast<unsigned char>(c));
    }
};
constexpr AsciiTable Ascii;

} // namespace

void JsonWriter::BeginObject() {
    BeforeValue();
    out_ += '{';
    // Has to come after BeforeValue, which has just set the flag; otherwise the first member would
    // follow a comma.
    needComma_ = false;
}

void JsonWriter::EndObject() {
    out_ += '}';
    // The closed object is itself an element of whatever surrounds it, so the next sibling needs a
    // comma. That holds at each depth, which is why one flag is enough and no stack of containers
    // is kept.
    needComma_ = true;
}

void JsonWriter::BeginArray() {
    BeforeValue();
    out_ += '[';
    needComma_ = false;
}

void JsonWriter::EndArray() {
    out_ += ']';
    needComma_ = true;
}

void JsonWriter::Name(std::string_view name) {
    if (needComma_) out_ += ',';
    AppendString(out_, name);
    out_ += ':';
    // Keeps BeforeValue from putting a comma between the colon and the value that follows.
    needComma_ = false;
}

void JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
}

void JsonWriter::Bool(bool value) {
    BeforeValue();
    out_ += value ? "true" : "false";
}

void JsonWriter::Int(std::int64_t value) {
    BeforeValue();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void JsonWriter::Double(double value) {
    // Checked before BeforeValue, so a rejected number leaves both the text and the comma state as
    // they were.
    if (!std::isfinite(value)) throw ArgumentException("NaN, Infinity and -Infinity are not valid JSON numbers.");
    BeforeValue();
    AppendDouble(out_, value);
}

void JsonWriter::String(std::string_view utf8) {
    BeforeValue();
    AppendString(out_, utf8);
}

// Bypasses AppendString, so the result of ToIsoString must not contain a quote, a backslash or a
// control character.
void JsonWriter::DateTime(const DateTimeOffset& value) {
    BeforeValue();
    out_ += '"';
    out_ += value.ToIsoString();
    out_ += '"';
}

void JsonWriter::NullableString(const std::optional<std::string>& value) {
    if (value)
        String(*value);
    else
        Null();
}

void JsonWriter::NullableBool(const std::optional<bool>& value) {
    if (value)
        Bool(*value);
    else
        Null();
}

void JsonWriter::NullableInt(const std::optional<std::int64_t>& value) {
    if (value)
        Int(*value);
    else
        Null();
}

void JsonWriter::NullableInt(const std::optional<std::int32_t>& value) {
    if (value)
        Int(*value);
    else
        Null();
}

void JsonWriter::StringList(const std::optional<std::vector<std::string>>& values) {
    List(values, [](JsonWriter& writer, const std::string& value) { writer.String(value); });
}

void JsonWriter::IntList(const std::optional<std::vector<std::int32_t>>& values) {
    List(values, [](JsonWriter& writer, std::int32_t value) { writer.Int(value); });
}

void JsonWriter::AppendString(std::string& out, std::string_view utf8) {
    out.reserve(out.size() + utf8.size() + 2);
    out += '"';
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        // Copy the longest run that needs no escaping in one go.
        std::size_t run = pos;
        while (run < utf8.size()) {
            const auto c = static_cast<unsigned char>(utf8[run]);
            // The test for 0x80 must come first, since it keeps the table index in range.
            if (c >= 0x80 || Ascii.Classes[c] != 0) break;
            ++run;
        }
        out.append(utf8.data() + pos, run - pos);
        pos = run;
        if (pos == utf8.size()) break;

        const auto c = static_cast<unsigned char>(utf8[pos]);
        if (c < 0x80) {
            if (Ascii.Classes[c] == 1) {
                out += '\\';
                switch (c) {
                case '\n': out += 'n'; break;
                case '\r': out += 'r'; break;
                case '\t': out += 't'; break;
                case '\b': out += 'b'; break;
                case '\f': out += 'f'; break;
                default: out += '\\'; break;
                }
            } else {
                AppendUnitEscape(out, c);
            }
            ++pos;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = DecodeUtf8(utf8, pos, codePoint);
        if (length == 0) {
            AppendUnitEscape(out, 0xFFFD);
            ++pos;
        } else {
            AppendCodePointEscape(out, codePoint);
            pos += length;
        }
    }
    out += '"';
}

void JsonWriter::AppendDouble(std::string& out, double value) {
    if (value == 0) {
        // Negative zero compares equal to 0, so only signbit can preserve its sign.
        out += std::signbit(value) ? "-0" : "0";
        return;
    }
    // Shortest round-trip digits in scientific form: "-d.ddde±xx".
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t ePos = sci.find('e');
    std::string_view mantissa = sci.substr(0, ePos);
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a '+' is stepped over while a '-' is left
    // for it to read.
    std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

    const bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative) mantissa.remove_prefix(1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    if (negative) out += '-';
    const int count = static_cast<int>(digits.size());
    // The digits stand for d.ddd times ten to the exponent. From -4 to 14 they are written in
    // plain form, outside that range with an exponent of at least two digits: 1e15 becomes 1E+15
    // and 0.00001 becomes 1E-05.
    if (exponent >= 15 || exponent < -4) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'E';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (exponent < 0) {
        out += "0.";
        // For 0.00025 the digits are 25 and the exponent is -4, so three zeros go between the
        // point and the digits.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (count <= exponent + 1) {
        out += digits;
        // A whole number is filled up with zeros: 1500 has digits 15 and exponent 3, so two zeros
        // follow.
        out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    } else {
        // The point falls after exponent + 1 digits: 123.45 has digits 12345 and exponent 2,
        // giving 123 before the point and 45 after it.
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
}

} // namespace Merrowgate::Json
