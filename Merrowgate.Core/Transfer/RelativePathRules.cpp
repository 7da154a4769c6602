/*
 * Compares, folds and checks the relative paths of a batch purely as text. FindPathConflict turns
 * each path into a key through PathIdentity, which decodes one code point at a time, upper-cases
 * it and encodes it again, then looks that key up among the files and folders met so far. The
 * ordering works on raw bytes and needs no decoding, and the device-name test folds ASCII letters
 * only. Nothing is shared between calls except a locale and a set of names, both built on first
 * use.
 */
#include "Transfer/RelativePathRules.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "Foundation/Utf8.h"

namespace Merrowgate::Transfer {

namespace {

// Decodes one code point at `pos`; an invalid byte decodes as 0xDC00 + byte (one byte consumed).
char32_t Decode(std::string_view text, std::size_t& pos) noexcept {
    const auto byte = static_cast<unsigned char>(text[pos]);
    auto invalid = [&]() noexcept {
        ++pos;
        return static_cast<char32_t>(0xDC00 + byte);
    };
    int length;
    char32_t cp;
    if (byte < 0x80) {
        ++pos;
        return byte;
    } else if ((byte & 0xE0) == 0xC0) {
        length = 2;
        cp = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
        length = 3;
        cp = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
        length = 4;
        cp = byte & 0x07;
    } else {
        return invalid();
    }
    if (pos + length > text.size()) return invalid();
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return invalid();
        cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms, surrogates and values above U+10FFFF are refused, so a result in
    // 0xDC80..0xDCFF can only stand for one invalid byte. C0 80 gives cp 0, below the two-byte
    // minimum 0x80: C0 alone is consumed, as 0xDCC0, and 80 is decoded next by itself.
    if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid();
    pos += length;
    return cp;
}

locale_t UnicodeLocale() {
    static const locale_t locale = [] {
        // Null where the system has no such locale; ToUpper then leaves letters outside ASCII
        // unchanged, and paths differing only in their case count as different.
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return locale;
}

char32_t ToUpper(char32_t cp) noexcept {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    if (cp >= 0xDC80 && cp <= 0xDCFF) return cp; // an invalid byte stays itself
    if (auto locale = UnicodeLocale()) return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), locale));
    return cp;
}

} // namespace

int CompareOrdinalUtf16(std::string_view a, std::string_view b) noexcept {
    // UTF-8 byte order is code-point order. UTF-16 order differs only where a character above U+FFFF
    // (lead byte F0..F4) meets one in U+E000..U+FFFF (lead byte EE or EF): its surrogates sort first.
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < common && a[i] == b[i]) ++i;
    if (i == common) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    std::size_t lead = i;
    while (lead > 0 && (static_cast<unsigned char>(a[lead]) & 0xC0) == 0x80) --lead; // back to the character's start
    const auto x = static_cast<unsigned char>(a[lead]);
    const auto y = static_cast<unsigned char>(b[lead]);
    const bool xSupplementary = x >= 0xF0 && x <= 0xF4, ySupplementary = y >= 0xF0 && y <= 0xF4;
    const bool xHighBmp = x == 0xEE || x == 0xEF, yHighBmp = y == 0xEE || y == 0xEF;
    // U+1F600 (F0 9F 98 80) against U+FF21 (EF BC A1): the bytes say greater, but its first UTF-16
    // unit D83D is below FF21, so the answer is -1. When the texts differ only inside a character,
    // both lead bytes are equal and neither special case applies.
    if (xSupplementary && yHighBmp) return -1;
    if (ySupplementary && xHighBmp) return 1;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
}

std::string PathIdentity(std::string_view relativePath) {
    std::string key;
    key.reserve(relativePath.size());
    std::size_t pos = 0;
    while (pos < relativePath.size()) {
        const auto start = pos;
        const char32_t cp = Decode(relativePath, pos);
        if (cp == '\\') {
            key += '/';
        } else if (cp >= 0xDC80 && cp <= 0xDCFF && pos == start + 1 && static_cast<unsigned char>(relativePath[start]) >= 0x80) {
            key += relativePath[start]; // keep an invalid byte as it is
        } else {
            AppendUtf8(key, ToUpper(cp));
        }
    }
    return key;
}

bool IsReservedDeviceName(std::string_view segment) {
    std::string_view stem = segment.substr(0, segment.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    // Lengths are in bytes: CON has 3, CONOUT$ has 7, and COM with a superscript digit 5, as that
    // digit takes two bytes in UTF-8. "nul .txt" is cut to "nul" and matches; "COM10" passes this
    // test but is not in the set.
    if (stem.size() < 3 || stem.size() > 7) return false;
    std::string upper;
    for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    static const std::unordered_set<std::string> reserved = [] {
        std::unordered_set<std::string> names{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
        for (const char* prefix : {"COM", "LPT"}) {
            for (char digit = '1'; digit <= '9'; ++digit) names.insert(std::string(prefix) + digit);
            for (const char* superscript : {"\u00B9", "\u00B2", "\u00B3"}) names.insert(std::string(prefix) + superscript);
        }
        return names;
    }();
    return reserved.contains(upper);
}

std::optional<PathConflict> FindPathConflict(const std::vector<std::string_view>& relativePaths) {
    std::unordered_map<std::string, std::size_t> files;   // identity → first index
    std::unordered_map<std::string, std::size_t> folders; // every folder some entry lies in → first index
    std::optional<PathConflict> found;
    auto report = [&](std::size_t index, PathConflictKind kind) {
        // Indexes arrive in rising order, so the first report stands and later ones change
        // nothing.
        if (!found || index < found->Index) found = PathConflict{index, kind};
    };
    for (std::size_t i = 0; i < relativePaths.size(); ++i) {
        std::string key = PathIdentity(relativePaths[i]);
        // Visits every proper prefix that ends before a '/': "A/B/C" yields "A" and "A/B". Both
        // orders of a clash are caught: for "a" then "a/b" the folder "A" is found among the files
        // here, for "a/b" then "A" the key is found among the folders below.
        for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
            auto folder = key.substr(0, slash);
            if (auto file = files.find(folder); file != files.end()) report(i, PathConflictKind::FileBesideFolder);
            folders.try_emplace(std::move(folder), i);
        }
        if (folders.contains(key)) report(i, PathConflictKind::FileBesideFolder);
        // Must come last, since it moves the key away.
        if (!files.try_emplace(std::move(key), i).second) report(i, PathConflictKind::Duplicate);
    }
    return found;
}

} // namespace Merrowgate::Transfer
