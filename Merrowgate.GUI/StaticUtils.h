#pragma once
// Small helpers of the view models: address checks and time texts. (Showing a file in the file manager
// and flashing the taskbar need the desktop program and live there.)
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Merrowgate::Gui {

class StaticUtils {
public:
    // True when the text is an absolute URI whose scheme (case ignored) is ws or wss and which names a host.
    static bool IsValidWebSocketUri(std::string_view text);
    // "1h 2m 5s remaining", "2m 5s remaining", "59s remaining" (whole hours, then the minute and second parts).
    static std::string FormatTime(std::chrono::duration<double> time);
    // The same without " remaining": "1h 2m 5s", "2m 5s", "59s".
    static std::string FormatTimeShort(std::chrono::duration<double> time);
};

// "0 B", "1023 B", "1 KB", "1.5 KB" … "5120 TB": divided by 1024 up to TB, at most two decimals.
std::string FormatBytes(std::int64_t bytes);

} // namespace Merrowgate::Gui
