/*
 * Converts IP addresses and endpoints between text and values, and recognises loopback addresses.
 * Address texts go to Boost's parser and port texts to ParsePort; bad text gives an empty
 * optional, not an exception. Endpoint texts are split at the brackets or the colon first, because
 * a colon can separate IPv6 groups as well as the port.
 */
#include "Net/IpEndpoint.h"

#include <charconv>

namespace Merrowgate::Net {

std::string ToString(const IpAddress& address) { return address.to_string(); }

std::string ToString(const IpEndpoint& endpoint) {
    // The brackets keep the last group of an IPv6 address apart from the port.
    std::string text = endpoint.Address.is_v6() ? "[" + endpoint.Address.to_string() + "]" : endpoint.Address.to_string();
    return text + ":" + std::to_string(endpoint.Port);
}

std::optional<IpAddress> TryParseAddress(std::string_view text) {
    if (text.empty()) return std::nullopt;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

namespace {
std::optional<std::uint16_t> ParsePort(std::string_view text) {
    // With at most five characters the number cannot overflow: "00080" gives 80, "000080" gives
    // nothing.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must use up the whole text, or "80x" would pass as 80.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}
} // namespace

std::optional<IpEndpoint> TryParseEndpoint(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    bool hasPort = false;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            hasPort = true;
        }
        auto address = TryParseAddress(host);
        if (!address || !address->is_v6()) return std::nullopt;
        IpEndpoint endpoint{*address, 0};
        if (hasPort) {
            auto p = ParsePort(port);
            if (!p) return std::nullopt;
            endpoint.Port = *p;
        }
        return endpoint;
    }
    auto colon = text.find(':');
    if (colon != std::string_view::npos) {
        if (text.find(':', colon + 1) != std::string_view::npos) {
            // A bare IPv6 address (several colons) is accepted without a port.
            auto address = TryParseAddress(text);
            if (!address || !address->is_v6()) return std::nullopt;
            return IpEndpoint{*address, 0};
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        hasPort = true;
    }
    auto address = TryParseAddress(host);
    if (!address || !address->is_v4()) return std::nullopt;
    IpEndpoint endpoint{*address, 0};
    if (hasPort) {
        auto p = ParsePort(port);
        if (!p) return std::nullopt;
        endpoint.Port = *p;
    }
    return endpoint;
}

bool IsLoopback(const IpAddress& address) {
    if (address.is_v4()) return address.to_v4().is_loopback();
    auto v6 = address.to_v6();
    if (v6.is_loopback()) return true;
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return false;
}

} // namespace Merrowgate::Net
