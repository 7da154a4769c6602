/*
 * Reduces the version stamped by the build to digits and dots. GetAppVersion passes the stamp both
 * as text and as parsed numbers, and ComputeVersion prefers the text: "1.4.2-beta+7" loses "+7",
 * then "-beta", and gives "1.4.2". The numbers serve when the cut text still holds other
 * characters.
 */
#include "Shell/AppInfo.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace Merrowgate::Gui {
namespace {

bool IsBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// The numeric version stamped by the build: the leading major.minor[.build] of the project version.
std::optional<NumericVersion> BuildNumericVersion(std::string_view text) {
    // Build starts at -1, meaning undefined. "1.4rc1" stops at the 'r' and yields 1, 4 and -1,
    // which ComputeVersion prints as "1.4.0"; a bare "1" yields 1, 0 and -1.
    int parts[3] = {0, 0, -1};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        int value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc()) {
            // A dot calls for another number: "1." is rejected, while "1.4." still counts as 1.4
            // without a build.
            if (i < 2) return std::nullopt;
            break;
        }
        parts[i] = value;
        p = next;
        if (p == end || *p != '.') break;
        ++p;
    }
    return NumericVersion{parts[0], parts[1], parts[2]};
}

} // namespace

bool AppInfo::IsNumericDotted(std::string_view text) {
    // Needed because all_of would accept an empty text.
    if (IsBlank(text)) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string AppInfo::ComputeVersion(std::optional<std::string_view> informational, std::optional<NumericVersion> numeric) {
    if (informational && !IsBlank(*informational)) {
        std::string_view text = *informational;
        // When the character is absent, find returns npos and substr keeps the whole text.
        text = text.substr(0, text.find('+'));
        text = text.substr(0, text.find('-'));
        text = Trim(text);
        if (IsNumericDotted(text)) return std::string(text);
    }
    if (!numeric) return "0.0.0";
    return std::to_string(numeric->Major) + "." + std::to_string(numeric->Minor) + "." +
           std::to_string(numeric->Build < 0 ? 0 : numeric->Build);
}

std::string AppInfo::GetAppVersion() {
#ifdef TALLOWICK_VERSION
    constexpr std::string_view stamped = TALLOWICK_VERSION;
    return ComputeVersion(stamped, BuildNumericVersion(stamped));
#else
    return ComputeVersion(std::nullopt, std::nullopt);
#endif
}

} // namespace Merrowgate::Gui
