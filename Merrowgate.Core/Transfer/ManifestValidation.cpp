/*
 * Turns the JSON manifest text into a VirtualBatchMap and stops at the first rule it breaks.
 * DeserializeManifest reads the root members, then walks the entries in order, sending each path
 * through ValidateRelativePath and checking its byte range. Path conflicts and the total need the
 * whole list, so they are judged after the loop. The exception type tells the causes apart:
 * FormatException and InvalidOperationException for structure, SecurityException for content. No
 * state is kept between calls, so DeserializeManifestAsync can run the same work on the file pool.
 */
#include "Transfer/ManifestValidation.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Transfer/RelativePathRules.h"

namespace Merrowgate::Transfer {

namespace {

namespace json = boost::json;

constexpr std::string_view Prefix = "Manifest rejected: ";

[[noreturn]] void Reject(std::string_view reason, std::string_view path) {
    throw SecurityException(std::string(Prefix) + std::string(reason) + " '" + std::string(path) + "'");
}

// char.IsWhiteSpace for one code point given as UTF-8 at the start of `text`; returns its length or 0.
std::size_t WhiteSpaceLength(std::string_view text) {
    // The text must not be empty. The unsigned cast keeps bytes from 0x80 up from turning negative
    // where char is signed, which would send them into the ASCII branch below.
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    static constexpr std::string_view others[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
        "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    for (auto space : others)
        if (text.starts_with(space)) return space.size();
    return 0;
}

// Empty text counts as blank. The text is consumed by whole code points, so a multi-byte space is
// skipped at its full length and the first other character ends the loop.
bool IsBlank(std::string_view text) {
    while (!text.empty()) {
        const auto n = WhiteSpaceLength(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

// A drive such as "C:" makes a path rooted; other texts with a colon ("a:b") are refused for the colon.
bool IsDriveLetter(char c) { return c >= 'A' && c <= 'Z'; }

// Looking at single bytes is enough for UTF-8: each byte of a multi-byte character is 0x80 or
// above, so it can match neither the control range nor the ASCII signs.
bool HasRefusedCharacter(std::string_view segment) {
    for (char c : segment) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20) return true;
        switch (c) {
        case '<': case '>': case ':': case '"': case '|': case '?': case '*':
            return true;
        default:
            break;
        }
    }
    return false;
}

// The reference points into the parsed document and is valid only as long as that is. A member
// that is present with the value null passes here; its reader decides about it.
const json::value& Required(const json::object& object, std::string_view name) {
    const auto* value = object.if_contains(name);
    if (!value) throw FormatException("The required member '" + std::string(name) + "' is missing from the manifest.");
    return *value;
}

// Boost.JSON keeps a number as int64 when it fits, as uint64 above that range and as double when
// it has a fraction or an exponent. So 5 is accepted, while 5.0 and 9223372036854775808 are format
// errors.
std::int64_t ReadInt64(const json::value& value, std::string_view name) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64() || value.is_double())
        throw FormatException("The manifest member '" + std::string(name) + "' is not a 64-bit integer.");
    throw InvalidOperationException("The manifest member '" + std::string(name) + "' is not a number.");
}

// The view shares the characters of the JSON value, so it must be copied before the document goes
// away. Null gives nullopt, which is distinct from an empty string.
std::optional<std::string_view> ReadText(const json::value& value, std::string_view name) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw InvalidOperationException("The manifest member '" + std::string(name) + "' is not a string.");
    const auto& text = value.get_string();
    return std::string_view(text.data(), text.size());
}

// Upper-case digits are refused, so an id has just one accepted spelling and can be compared as
// plain text.
bool IsBatchId(const json::value& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_string();
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

// The order of the checks decides which message is thrown: "C:x" is refused as not relative, "a:b"
// only afterwards for its colon.
void ValidateRelativePath(std::string_view path) {
    if (path.empty() || IsBlank(path)) throw SecurityException(std::string(Prefix) + "Empty path.");
    if (path.front() == '/' || path.front() == '\\' || (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':'))
        throw SecurityException(std::string(Prefix) + "Path must be relative. Got '" + std::string(path) + "'");
    if (path.find(':') != std::string_view::npos) Reject("Malicious path detected (contains ':')", path);

    // Both separators split on every platform. "a\..\b" yields "a" and then "..", and is refused
    // as traversal although POSIX takes a backslash as an ordinary character. A trailing
    // separator, as in "dir/", leaves an empty last segment and is refused too.
    std::size_t start = 0;
    for (;;) {
        const auto separator = path.find_first_of("/\\", start);
        const auto segment = path.substr(start, separator == std::string_view::npos ? std::string_view::npos : separator - start);
        if (segment.empty() || IsBlank(segment)) Reject("Malicious path detected (empty segment)", path);
        if (segment == "." || segment == "..") Reject("Malicious path detected (traversal)", path);
        // Windows drops trailing dots and spaces, so "a." and "a" could name the same file there.
        // The empty check has to come earlier because back() needs at least one character.
        if (segment.back() == '.' || segment.back() == ' ') Reject("Malicious path detected (normalization risk)", path);
        if (IsReservedDeviceName(segment)) Reject("Malicious path detected (reserved name)", path);
        if (HasRefusedCharacter(segment)) Reject("Malicious path detected (invalid characters)", path);
        if (separator == std::string_view::npos) break;
        start = separator + 1;
    }
}

VirtualBatchMap DeserializeManifest(std::string_view manifestJson) {
    json::parse_options options;
    // Limits how deeply arrays and objects may nest; deeper text ends in an error code from the
    // parser, reported below like other invalid JSON.
    options.max_depth = 64;
    boost::system::error_code ec;
    json::value document = json::parse(manifestJson, ec, json::storage_ptr(), options);
    if (ec) throw FormatException("The manifest is not valid JSON: " + ec.message());
    if (!document.is_object()) throw InvalidOperationException("The manifest is not a JSON object.");
    const auto& root = document.get_object();

    const auto& batchIdValue = Required(root, "BatchId");
    if (!IsBatchId(batchIdValue))
        throw SecurityException(std::string(Prefix) + "The batch id must be 64 lower-case hexadecimal characters.");
    const auto& idText = batchIdValue.get_string();
    std::string batchId(idText.data(), idText.size());

    const std::int64_t totalVirtualBytes = ReadInt64(Required(root, "TotalVirtualBytes"), "TotalVirtualBytes");
    if (totalVirtualBytes < 0) throw SecurityException("Invalid total bytes.");

    const auto& filesValue = Required(root, "Files");
    if (!filesValue.is_array()) throw InvalidOperationException("The manifest member 'Files' is not an array.");
    const auto& array = filesValue.get_array();

    std::vector<MappedFile> files;
    files.reserve(array.size());
    std::int64_t extent = 0;
    // Stands in for the time of an entry that has no LastWriteTimeUtc; the member is optional, but
    // a present one must be a readable string.
    const auto epoch = DateTimeOffset::FromUtcTicks(DateTimeOffset::UnixEpochTicks, 0);
    for (const auto& element : array) {
        if (!element.is_object()) throw InvalidOperationException("A manifest file entry is not a JSON object.");
        const auto& entry = element.get_object();
        const auto relativePath = ReadText(Required(entry, "RelativePath"), "RelativePath");
        const std::int64_t length = ReadInt64(Required(entry, "Length"), "Length");
        const std::int64_t start = ReadInt64(Required(entry, "VirtualStartByte"), "VirtualStartByte");
        const std::int64_t end = ReadInt64(Required(entry, "VirtualEndByte"), "VirtualEndByte");
        DateTimeOffset lastWrite = epoch;
        if (const auto* time = entry.if_contains("LastWriteTimeUtc")) {
            if (!time->is_string()) throw InvalidOperationException("The manifest member 'LastWriteTimeUtc' is not a string.");
            const auto& text = time->get_string();
            const auto parsed = DateTimeOffset::TryParseIso(std::string_view(text.data(), text.size()));
            if (!parsed) throw FormatException("The manifest member 'LastWriteTimeUtc' is not a date and time.");
            lastWrite = *parsed;
        }

        const std::string_view path = relativePath.value_or(std::string_view());
        // The path is checked only after the entry's other members were read, so a missing or
        // mistyped member is reported before a bad path.
        ValidateRelativePath(path);

        std::int64_t expectedEnd = 0;
        // The end is exclusive: start 100 and length 50 require end 150, and an empty file has
        // start equal to end. The builtin reports an overflowing sum instead of letting signed
        // arithmetic overflow, which would be undefined behaviour.
        if (length < 0 || start < 0 || start > end || end < 0 || __builtin_add_overflow(start, length, &expectedEnd) ||
            expectedEnd != end)
            throw SecurityException(std::string(Prefix) + "Invalid file boundaries for '" + std::string(path) + "'");

        // Keeps the highest end seen, whatever the order of the entries. With ends 250 and 100 it
        // stays 250, so a total of 249 is refused below and 300 accepted.
        extent = std::max(extent, end);
        files.push_back(MappedFile{std::string(), std::string(path), length, start, end, lastWrite});
    }

    // Two entries with the same path (ignoring case), or a file where another entry needs a folder, cannot
    // both be written: refuse them here rather than fail half-way through the transfer.
    std::vector<std::string_view> paths;
    // The views point into the strings held by files, so files must not grow or be moved before
    // the conflict check is done.
    paths.reserve(files.size());
    for (const auto& file : files) paths.emplace_back(file.RelativePath);
    if (const auto conflict = FindPathConflict(paths)) {
        // The paths were added in the order of files, so the conflict's index is valid for both
        // lists.
        const auto& path = files[conflict->Index].RelativePath;
        if (conflict->Kind == PathConflictKind::Duplicate) Reject("Duplicate path", path);
        Reject("Path conflicts with a folder of the same name", path);
    }

    // The receiver stops at the total: a total short of the entries would end files early and still report
    // the batch complete. A larger total (a gap at the end) is harmless.
    if (totalVirtualBytes < extent) throw SecurityException("Invalid total bytes.");

    return VirtualBatchMap(std::move(batchId), std::move(files), totalVirtualBytes);
}

asio::awaitable<std::shared_ptr<const VirtualBatchMap>> DeserializeManifestAsync(std::string manifestJson,
                                                                                 CancellationToken token) {
    // The job owns the text through its capture, so it does not depend on the caller's string
    // while it runs on another thread.
    auto job = [text = std::move(manifestJson)] { return std::make_shared<const VirtualBatchMap>(DeserializeManifest(text)); };
    co_return co_await RunBlockingAsync(std::move(job), std::move(token));
}

} // namespace Merrowgate::Transfer
