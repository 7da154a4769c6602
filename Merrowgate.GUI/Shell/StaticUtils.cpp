/*
 * Turns durations and byte counts into short display text and checks whether a text has the form
 * of a WebSocket address. The functions keep no state; the two time texts share one formatter and
 * differ only in the suffix. The address check works through scheme, authority, host and port by
 * hand and returns false at the first part that does not fit.
 */
#include "Shell/StaticUtils.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace Merrowgate::Gui {
namespace {

std::string Format(std::chrono::duration<double> time, const char* suffix) {
    // Whole seconds of the duration, truncated towards zero like the components of a time span.
    const auto totalSeconds = static_cast<std::int64_t>(std::trunc(time.count()));
    // For 3725.9 seconds the total is 3725: 3725 / 3600 = 1 hour, 3725 / 60 % 60 = 2 minutes, 3725
    // % 60 = 5 seconds.
    const std::int64_t hours = totalSeconds / 3600;
    const std::int64_t minutes = totalSeconds / 60 % 60;
    const std::int64_t seconds = totalSeconds % 60;
    // Smaller units stay even when zero, so exactly 3600 seconds reads "1h 0m 0s".
    if (time.count() >= 3600) return std::to_string(hours) + "h " + std::to_string(minutes) + "m " + std::to_string(seconds) + suffix;
    if (time.count() >= 60) return std::to_string(minutes) + "m " + std::to_string(seconds) + suffix;
    return std::to_string(seconds) + suffix;
}

} // namespace

bool StaticUtils::IsValidWebSocketUri(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme;
    for (char c : text.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (scheme != "ws" && scheme != "wss") return false;
    auto rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // Drops user information up to the last '@', so that its colon is not taken for the port
    // separator: "u:p@host:80" leaves "host:80".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 address holds colons itself and must be handled before the port search.
    // "[::1]:8080" gives the host "::1" and the digits "8080".
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        auto after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!after.empty() && (after.front() != ':' || after.size() == 1)) return false;
        authority = after.empty() ? std::string_view() : after.substr(1);
        if (host.empty()) return false;
        for (char c : authority)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        return true;
    }
    auto portColon = host.find(':');
    if (portColon != std::string_view::npos) {
        auto port = host.substr(portColon + 1);
        host = host.substr(0, portColon);
        for (char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        // The length test comes first and keeps std::stoul in range. An empty port, as in "host:",
        // is accepted.
        if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return false;
    }
    if (host.empty()) return false;
    // Control characters, spaces and delimiters are refused; bytes from 0x80 up pass, so host
    // names outside ASCII are accepted.
    for (char c : host) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '\\' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '^' || c == '`')
            return false;
    }
    return true;
}

std::string StaticUtils::FormatTime(std::chrono::duration<double> time) { return Format(time, "s remaining"); }

std::string StaticUtils::FormatTimeShort(std::chrono::duration<double> time) { return Format(time, "s"); }

std::string FormatBytes(std::int64_t bytes) {
    static constexpr const char* Units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // 1572864 is divided twice, to 1536 and then 1.5, and reads "1.5 MB". Negative counts are not
    // divided and stay in bytes.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    // "0.##": rounded to two decimals, trailing zeros dropped.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", std::round(value * 100) / 100);
    std::string number = text;
    if (auto dot = number.find('.'); dot != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    if (number == "-0") number = "0";
    return number + " " + Units[unit];
}

} // namespace Merrowgate::Gui
