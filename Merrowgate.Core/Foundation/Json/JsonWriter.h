#pragma once
// A small writer for compact JSON in the exact form our records use:
// - no white space anywhere;
// - strings escaped conservatively: " as \u0022, \ as \\, \n \r \t \b \f in short form, every other
//   control character, 0x7F, every non-ASCII character and & ' + < > ` as \uXXXX with upper-case hex
//   (characters beyond the basic multilingual plane as two escaped UTF-16 surrogates);
// - integers as plain decimals, doubles in the shortest form that reads back to the same value;
// - date-times as DateTimeOffset::ToIsoString() (not subject to the escaping: its '+' stays plain).
// Input strings are UTF-8; an ill-formed byte is written as \uFFFD.
//
// The writer does not check structure: callers emit names and values in a valid order. Commas are
// inserted automatically.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/DateTimeOffset.h"

namespace Merrowgate::Json {

class JsonWriter {
public:
    JsonWriter() = default;
    explicit JsonWriter(std::size_t reserve) { out_.reserve(reserve); }

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();

    // A member name followed by ':'. The name is escaped by the same rules as strings.
    void Name(std::string_view name);

    void Null();
    void Bool(bool value);
    void Int(std::int64_t value);
    // Throws ArgumentException for NaN and infinities, which JSON cannot hold.
    void Double(double value);
    void String(std::string_view utf8);
    void DateTime(const DateTimeOffset& value);

    // Nullable forms: null when empty.
    void NullableString(const std::optional<std::string>& value);
    void NullableBool(const std::optional<bool>& value);
    void NullableInt(const std::optional<std::int64_t>& value);
    void NullableInt(const std::optional<std::int32_t>& value);

    // Arrays of plain values; null when the list is empty (nullopt), [] when it has no elements.
    void StringList(const std::optional<std::vector<std::string>>& values);
    void IntList(const std::optional<std::vector<std::int32_t>>& values);

    // An arbitrary list, each element written by writeElement(*this, element).
    template <class T, class F>
    void List(const std::optional<std::vector<T>>& values, F&& writeElement) {
        if (!values) {
            Null();
            return;
        }
        BeginArray();
        for (const auto& value : *values) writeElement(*this, value);
        EndArray();
    }

    const std::string& Text() const noexcept { return out_; }
    std::string Take() noexcept { return std::move(out_); }

    // Appends `utf8` as a quoted, escaped JSON string.
    static void AppendString(std::string& out, std::string_view utf8);
    // Appends the shortest round-trip text of a finite double ("0", "2.5", "1E+15", "1E-05").
    static void AppendDouble(std::string& out, double value);

private:
    void BeforeValue() {
        if (needComma_) out_ += ',';
        needComma_ = true;
    }

    std::string out_;
    bool needComma_ = false;
};

} // namespace Merrowgate::Json
