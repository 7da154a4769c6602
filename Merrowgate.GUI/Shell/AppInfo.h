#pragma once
// The program's version text, as stamped by the build.
#include <optional>
#include <string>
#include <string_view>

namespace Merrowgate::Gui {

struct NumericVersion {
    int Major = 0;
    int Minor = 0;
    int Build = -1; // below 0: undefined
};

class AppInfo {
public:
    // Digits and dots, e.g. "1.4.2"; "0.0.0" when the build stamped no version.
    static std::string GetAppVersion();
    // The rule behind GetAppVersion: the informational text cut before '+' and '-' and trimmed when it
    // is numeric-dotted; else major.minor.build of the numeric version; else "0.0.0".
    static std::string ComputeVersion(std::optional<std::string_view> informational, std::optional<NumericVersion> numeric);
    // True when the text is not blank and holds only decimal digits and dots.
    static bool IsNumericDotted(std::string_view text);
};

} // namespace Merrowgate::Gui
