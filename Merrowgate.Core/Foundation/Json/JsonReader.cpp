/*
 * Parses text with Boost.JSON and reads the resulting tree through typed views. JsonDocument owns
 * the tree; a JsonValue is an untyped pointer into it plus a link to its parent, which keeps Boost
 * out of the header. The typed getters check the stored kind first and report a mismatch through
 * ThrowNotConvertible, which builds the path by walking the parent links. ReadObject sits on top:
 * it matches an object's members against a table, hands each match to a callback and then reports
 * the required members that never came.
 */
#include "Foundation/Json/JsonReader.h"

#include <limits>

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

namespace Merrowgate::Json {
namespace {

namespace bj = boost::json;

// Valid because every JsonValue here is built from the address of a bj::value: the root, an array
// element or a member's value.
const bj::value& Get(const void* value) noexcept { return *static_cast<const bj::value*>(value); }

// Changes A to Z only, independent of the locale, so the bytes of non-ASCII UTF-8 characters must
// match exactly.
char LowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view ToView(bj::string_view text) noexcept { return {text.data(), text.size()}; }

} // namespace

bool NamesEqualIgnoringCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// ---- JsonValue ----

JsonKind JsonValue::Kind() const noexcept {
    // Boost stores numbers in three forms, which count as one kind here; the integer getters tell
    // them apart again.
    switch (Get(value_).kind()) {
    case bj::kind::null: return JsonKind::Null;
    case bj::kind::bool_: return JsonKind::Bool;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return JsonKind::Number;
    case bj::kind::string: return JsonKind::String;
    case bj::kind::array: return JsonKind::Array;
    case bj::kind::object: return JsonKind::Object;
    }
    return JsonKind::Null;
}

std::string JsonValue::Path() const {
    if (parent_ == nullptr) return "$";
    std::string path = parent_->Path();
    // The parent's kind decides, not an empty key_, because "" is a valid member name. For
    // "$.Files[2]" the recursion yields "$", then "$.Files", and the array parent adds "[2]".
    if (Get(parent_->value_).is_array()) {
        path += '[';
        path += std::to_string(index_);
        path += ']';
    } else {
        path += '.';
        path += key_;
    }
    return path;
}

void JsonValue::ThrowNotConvertible(std::string_view typeName) const {
    throw JsonException("The JSON value could not be converted to " + std::string(typeName) + ". Path: " + Path() + ".");
}

std::string JsonValue::GetString() const {
    const auto& value = Get(value_);
    if (!value.is_string()) ThrowNotConvertible("String");
    return std::string(ToView(value.get_string()));
}

std::optional<std::string> JsonValue::GetNullableString() const {
    // Only a JSON null gives nullopt; any other wrong kind still throws in GetString. The other
    // nullable getters work alike.
    if (IsNull()) return std::nullopt;
    return GetString();
}

bool JsonValue::GetBool() const {
    const auto& value = Get(value_);
    if (!value.is_bool()) ThrowNotConvertible("Boolean");
    return value.get_bool();
}

std::optional<bool> JsonValue::GetNullableBool() const {
    if (IsNull()) return std::nullopt;
    return GetBool();
}

std::int32_t JsonValue::GetInt32() const {
    const auto& value = Get(value_);
    // Only a plain integer literal gives an int64 (or uint64 above its range); a fraction or an
    // exponent gives a double and is refused, as is a number that does not fit.
    if (!value.is_int64()) ThrowNotConvertible("Int32");
    const std::int64_t number = value.get_int64();
    // 2147483648 is stored as an int64 and passes the kind check, so the range has to be tested
    // before the cast.
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
        ThrowNotConvertible("Int32");
    return static_cast<std::int32_t>(number);
}

std::optional<std::int32_t> JsonValue::GetNullableInt32() const {
    if (IsNull()) return std::nullopt;
    return GetInt32();
}

std::int64_t JsonValue::GetInt64() const {
    const auto& value = Get(value_);
    // An integer above 9223372036854775807 is stored as uint64 and 1.0 as a double, so both are
    // refused.
    if (!value.is_int64()) ThrowNotConvertible("Int64");
    return value.get_int64();
}

std::optional<std::int64_t> JsonValue::GetNullableInt64() const {
    if (IsNull()) return std::nullopt;
    return GetInt64();
}

double JsonValue::GetDouble() const {
    const auto& value = Get(value_);
    switch (value.kind()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case bj::kind::int64: return static_cast<double>(value.get_int64());
    case bj::kind::uint64: return static_cast<double>(value.get_uint64());
    case bj::kind::double_: return value.get_double();
    default: ThrowNotConvertible("Double");
    }
}

DateTimeOffset JsonValue::GetDateTimeOffset() const {
    const auto& value = Get(value_);
    if (!value.is_string()) ThrowNotConvertible("DateTimeOffset");
    const auto parsed = DateTimeOffset::TryParseIso(ToView(value.get_string()));
    // Text that is no date fails with the same message as a value that is no string.
    if (!parsed) ThrowNotConvertible("DateTimeOffset");
    return *parsed;
}

std::size_t JsonValue::ArraySize() const {
    const auto& value = Get(value_);
    if (!value.is_array()) ThrowNotConvertible("Array");
    return value.get_array().size();
}

JsonValue JsonValue::ArrayElement(std::size_t index) const {
    const auto& array = Get(value_).as_array();
    // The element keeps this object's address as its parent, so calling this on a temporary leaves
    // the element with a dangling link. A wrong kind or index is reported by Boost's own
    // exception, not as a JsonException; call ArraySize first.
    return JsonValue(&array.at(index), this, {}, index);
}

std::optional<std::vector<std::string>> JsonValue::GetNullableStringList() const {
    // The list may be null but its elements may not: a null inside throws with the element's path,
    // such as "$.Names[1]".
    return GetNullableList([](const JsonValue& element) { return element.GetString(); });
}

std::optional<std::vector<std::int32_t>> JsonValue::GetNullableInt32List() const {
    return GetNullableList([](const JsonValue& element) { return element.GetInt32(); });
}

std::size_t JsonValue::MemberCount() const {
    const auto& value = Get(value_);
    if (!value.is_object()) ThrowNotConvertible("Object");
    return value.get_object().size();
}

std::string_view JsonValue::MemberName(std::size_t index) const {
    const auto& object = Get(value_).as_object();
    // Indexing the iterator below is unchecked, so the bound is tested here.
    if (index >= object.size()) throw std::out_of_range("JSON member index out of range");
    return ToView(object.begin()[index].key());
}

JsonValue JsonValue::MemberValue(std::size_t index) const {
    const auto& object = Get(value_).as_object();
    if (index >= object.size()) throw std::out_of_range("JSON member index out of range");
    const auto& member = object.begin()[index];
    return JsonValue(&member.value(), this, ToView(member.key()), 0);
}

std::optional<JsonValue> JsonValue::FindMember(std::string_view name, bool ignoreCase) const {
    const auto& object = Get(value_);
    if (!object.is_object()) ThrowNotConvertible("Object");
    const bj::key_value_pair* found = nullptr;
    for (const auto& member : object.get_object()) {
        const std::string_view key = ToView(member.key());
        // The loop goes on after a match, so with ignoreCase the later of "Name" and "name" wins.
        if (ignoreCase ? NamesEqualIgnoringCase(key, name) : key == name) found = &member;
    }
    if (found == nullptr) return std::nullopt;
    return JsonValue(&found->value(), this, ToView(found->key()), 0);
}

// ---- JsonDocument ----

struct JsonDocument::Impl {
    bj::value Root;
};

JsonDocument::JsonDocument(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it. A move passes on only the pointer, so existing JsonValues stay valid, but Root must
// not be called on the document moved from.
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

// The null parent marks the root and ends the recursion in Path.
JsonValue JsonDocument::Root() const noexcept { return JsonValue(&impl_->Root, nullptr, {}, 0); }

JsonDocument JsonDocument::Parse(std::string_view text) {
    bj::parse_options options;
    options.max_depth = MaxDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    // Boost.JSON 1.81 refuses unpaired surrogate escapes (\uD800 alone, \uDC00 first) on its own;
    // the tests pin that down.
    bj::parser parser({}, options);
    boost::system::error_code error;
    // write takes the buffer as the whole text, so both the unfinished "[1" and the surplus in "1
    // 2" are errors.
    const std::size_t consumed = parser.write(text.data(), text.size(), error);
    if (error)
        throw JsonException("Invalid JSON at byte offset " + std::to_string(consumed) + ": " + error.message() + ".");
    auto impl = std::make_unique<Impl>();
    impl->Root = parser.release();
    return JsonDocument(std::move(impl));
}

// ---- ReadObject ----

void Detail::ReadObject(const JsonValue& object, std::span<const JsonMemberSpec> specs, std::string_view typeName, void* context,
                        MemberCallback callback) {
    // Each member has one bit in seen, and shifting a 64-bit value by 64 or more is undefined.
    if (specs.size() > 64) throw InvalidOperationException("A JSON record may have at most 64 members.");
    // Checked before MemberCount so that the error names the record type instead of "Object".
    if (object.Kind() != JsonKind::Object) object.ThrowNotConvertible(typeName);
    // Records have a handful of members; a bit set is plenty.
    std::uint64_t seen = 0;
    const std::size_t count = object.MemberCount();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view name = object.MemberName(i);
        for (std::size_t s = 0; s < specs.size(); ++s) {
            if (!NamesEqualIgnoringCase(name, specs[s].Name)) continue;
            // Marked whatever the value is, so a null counts as present and its refusal is left to
            // the callback.
            seen |= std::uint64_t{1} << s;
            const JsonValue value = object.MemberValue(i);
            // The callback runs once per matching member, so "Id" followed by "id" calls it twice
            // with the same index, and the last wins if it overwrites. The value lives only for
            // this call; neither it nor its children may be kept.
            callback(context, s, value);
            break;
        }
    }
    std::string missing;
    for (std::size_t s = 0; s < specs.size(); ++s) {
        // With required 'Id' and 'Size' at indexes 0 and 2 and only "Id" in the text, seen is 1;
        // bit 2 is clear, so 'Size' is listed.
        if (!specs[s].Required || (seen & (std::uint64_t{1} << s)) != 0) continue;
        if (!missing.empty()) missing += ", ";
        missing += '\'';
        missing += specs[s].Name;
        missing += '\'';
    }
    // All absent members are named in one error. By now the callbacks have run for those present,
    // so the caller's record may be partly filled when this throws.
    if (!missing.empty()) {
        const std::string path = object.Path();
        throw JsonException("JSON deserialization for type '" + std::string(typeName) +
                            "' was missing required properties including: " + missing + ". Path: " + path + ".");
    }
}

} // namespace Merrowgate::Json
