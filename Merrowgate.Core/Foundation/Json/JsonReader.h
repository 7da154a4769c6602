#pragma once
// Strict JSON reading for our records.
//
// JsonDocument::Parse accepts exactly one JSON value with optional white space around it; comments,
// trailing commas, invalid UTF-8, unpaired surrogate escapes and nesting deeper than 64 levels fail.
// JsonValue gives typed access that throws JsonException naming the value's path ("$.Files[1].Length")
// when the token does not fit: integers only from plain JSON integers in range (no quotes, fraction or
// exponent), booleans only from true/false, texts only from strings, null only where the type allows.
//
// ReadObject walks an object's members, matches their names against a table without regard to ASCII
// case (the last of duplicate members wins), skips unknown members and checks required ones.
//
// A JsonValue is a light view into its document and refers to its parent value for error paths:
// keep the document and the parent values alive while a child value is in use.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Foundation/DateTimeOffset.h"
#include "Foundation/Errors.h"

namespace Merrowgate::Json {

// Every failure to read JSON: malformed text, a wrong token type, a missing required member.
class JsonException : public FormatException {
public:
    using FormatException::FormatException;
};

enum class JsonKind { Null, Bool, Number, String, Array, Object };

// The greatest nesting depth a document may have.
inline constexpr std::size_t MaxDepth = 64;

class JsonValue {
public:
    JsonKind Kind() const noexcept;
    bool IsNull() const noexcept { return Kind() == JsonKind::Null; }

    // "$", "$.Files", "$.Files[2].Length".
    std::string Path() const;

    std::string GetString() const;
    std::optional<std::string> GetNullableString() const;
    bool GetBool() const;
    std::optional<bool> GetNullableBool() const;
    std::int32_t GetInt32() const;
    std::optional<std::int32_t> GetNullableInt32() const;
    std::int64_t GetInt64() const;
    std::optional<std::int64_t> GetNullableInt64() const;
    // Any JSON number.
    double GetDouble() const;
    // A string in the ISO 8601 forms that DateTimeOffset::TryParseIso accepts.
    DateTimeOffset GetDateTimeOffset() const;

    // Arrays. ArraySize throws unless the value is an array.
    std::size_t ArraySize() const;
    JsonValue ArrayElement(std::size_t index) const;

    // A list from a JSON array (nullopt for null), each element read by readElement(const JsonValue&).
    template <class F>
    auto GetNullableList(F&& readElement) const
        -> std::optional<std::vector<std::decay_t<std::invoke_result_t<F&, const JsonValue&>>>> {
        if (IsNull()) return std::nullopt;
        std::vector<std::decay_t<std::invoke_result_t<F&, const JsonValue&>>> result;
        const std::size_t size = ArraySize();
        result.reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
            const JsonValue element = ArrayElement(i);
            result.push_back(readElement(element));
        }
        return result;
    }
    std::optional<std::vector<std::string>> GetNullableStringList() const;
    std::optional<std::vector<std::int32_t>> GetNullableInt32List() const;

    // Objects. MemberCount throws unless the value is an object.
    std::size_t MemberCount() const;
    std::string_view MemberName(std::size_t index) const;
    JsonValue MemberValue(std::size_t index) const;
    // The member with this name (exact, or without regard to ASCII case); the last one when repeated.
    std::optional<JsonValue> FindMember(std::string_view name, bool ignoreCase) const;

    // Throws JsonException "The JSON value could not be converted to {typeName}. Path: {path}."
    [[noreturn]] void ThrowNotConvertible(std::string_view typeName) const;

private:
    friend class JsonDocument;
    JsonValue(const void* value, const JsonValue* parent, std::string_view key, std::size_t index) noexcept
        : value_(value), parent_(parent), key_(key), index_(index) {}

    const void* value_;        // boost::json::value
    const JsonValue* parent_;  // for the path only
    std::string_view key_;     // member name in the parent object, or empty for an array element
    std::size_t index_;        // element index in the parent array
};

class JsonDocument {
public:
    // Throws JsonException "Invalid JSON at byte offset {n}: {reason}." for text that is not one
    // strict JSON value.
    static JsonDocument Parse(std::string_view text);

    JsonDocument(JsonDocument&&) noexcept;
    JsonDocument& operator=(JsonDocument&&) noexcept;
    ~JsonDocument();

    JsonValue Root() const noexcept;

private:
    struct Impl;
    explicit JsonDocument(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

// One member of a record as a reader knows it.
struct JsonMemberSpec {
    std::string_view Name;
    bool Required = false;
};

namespace Detail {
using MemberCallback = void (*)(void* context, std::size_t specIndex, const JsonValue& value);
void ReadObject(const JsonValue& object, std::span<const JsonMemberSpec> specs, std::string_view typeName, void* context,
                MemberCallback callback);
} // namespace Detail

// Reads the members of a JSON object: for every member whose name matches specs[i] (ASCII case
// ignored), calls onMember(i, value); skips members that match nothing. Afterwards throws
// JsonException when a required member was absent. A value that is not an object throws too.
template <class F>
void ReadObject(const JsonValue& object, std::span<const JsonMemberSpec> specs, std::string_view typeName, F&& onMember) {
    using Callable = std::remove_reference_t<F>;
    Detail::ReadObject(object, specs, typeName, const_cast<void*>(static_cast<const void*>(std::addressof(onMember))),
                       [](void* context, std::size_t index, const JsonValue& value) {
                           (*static_cast<Callable*>(context))(index, value);
                       });
}

// Parses `text` and reads its root with readRecord(const JsonValue&); nullopt when the root is null.
template <class F>
auto ReadDocument(std::string_view text, F&& readRecord)
    -> std::optional<std::decay_t<std::invoke_result_t<F&, const JsonValue&>>> {
    const JsonDocument document = JsonDocument::Parse(text);
    const JsonValue root = document.Root();
    if (root.IsNull()) return std::nullopt;
    return readRecord(root);
}

// True when the two ASCII names are equal without regard to ASCII case.
bool NamesEqualIgnoringCase(std::string_view a, std::string_view b) noexcept;

} // namespace Merrowgate::Json
