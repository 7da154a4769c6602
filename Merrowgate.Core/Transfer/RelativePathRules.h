#pragma once
// Text rules for relative paths inside a batch: ordering, case-insensitive identity, reserved names.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Merrowgate::Transfer {

// Compares two UTF-8 texts by their UTF-16 code units (the ordinal order that names the batch id).
// Differs from byte order only where a character above U+FFFF meets one in U+E000..U+FFFF.
// Bytes that are not valid UTF-8 sort by their value. Returns <0, 0 or >0.
int CompareOrdinalUtf16(std::string_view a, std::string_view b) noexcept;

// The identity of a relative path as a case-insensitive file system sees it: '\' read as '/', every
// letter upper-cased by the Unicode simple mapping.
std::string PathIdentity(std::string_view relativePath);

// True when a path segment names a device on Windows: the part before its first '.', with trailing
// spaces removed, upper-cased, is CON, PRN, AUX, NUL, COM1-9, LPT1-9, COM¹²³, LPT¹²³, CONIN$ or CONOUT$.
bool IsReservedDeviceName(std::string_view segment);

enum class PathConflictKind { Duplicate, FileBesideFolder };

struct PathConflict {
    std::size_t Index = 0; // the later of the two entries
    PathConflictKind Kind = PathConflictKind::Duplicate;
};

// Finds two entries that cannot live side by side in one folder tree: the same path (ignoring case),
// or a file whose path is a folder of another entry ("a" beside "a/b").
std::optional<PathConflict> FindPathConflict(const std::vector<std::string_view>& relativePaths);

} // namespace Merrowgate::Transfer
