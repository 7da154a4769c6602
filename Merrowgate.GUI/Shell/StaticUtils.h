#pragma once
// Small helpers of the view models: address checks, time texts and showing an item in the file manager
// (implemented in Platform/FileManager.cpp).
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
    // Shows the file selected in its folder, or the folder, in the file manager; never opens or runs the
    // item. False for a blank path, one that names neither a file nor a folder, or when nothing could show it.
    static bool OpenInExplorer(std::string_view path);
};

// "0 B", "1023 B", "1 KB", "1.5 KB" … "5120 TB": divided by 1024 up to TB, at most two decimals.
std::string FormatBytes(std::int64_t bytes);

} // namespace Merrowgate::Gui
