/*
 * Turns addresses and endpoints into text and back, leaving the address syntax to inet_pton and
 * inet_ntop. The endpoint parsers split off brackets and port themselves, pass the rest to
 * IpAddress::TryParse, and the text-only form then checks that the family found fits the
 * punctuation. Bytes are kept in network order; IPv4 fills the first four of the sixteen. The
 * TryParse forms return nothing on bad text, and the Parse forms turn that into an
 * ArgumentException.
 */
#include "Foundation/IpEndpoint.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "Foundation/Errors.h"

namespace Merrowgate {

namespace {

// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 address fills bytes 12 to 15.
constexpr std::array<std::uint8_t, 12> MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A scope is an interface index or an interface name.
std::optional<std::uint32_t> ParseScope(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // Digits are taken as an index and not looked up as a name. A value beyond 32 bits, such as
    // 4294967296, is refused, while "%0" gives the same address as no scope.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    }
    // The answer depends on the interfaces this machine has at the moment; 0 means there is no
    // such name.
    const unsigned index = ::if_nametoindex(text.c_str());
    if (index == 0) return std::nullopt;
    return index;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
    // Five digits are enough for 65535 and keep the value far from overflow. Leading zeros count
    // too: "00080" is 80, but "000080" is refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters, as in "80x"; from_chars itself takes no sign or
    // leading space.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::optional<IpAddress> IpAddress::TryParse(std::string_view text) {
    // A copy, because the C functions below need a terminated string.
    std::string address(text);
    std::optional<std::uint32_t> scope;
    if (auto percent = address.find('%'); percent != std::string::npos) {
        scope = ParseScope(address.substr(percent + 1));
        if (!scope) return std::nullopt;
        address.resize(percent);
    }
    in_addr v4{};
    if (!scope && ::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &v4, 4);
        return FromV4(bytes);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6, 16);
        return FromV6(bytes, scope.value_or(0));
    }
    return std::nullopt;
}

IpAddress IpAddress::Parse(std::string_view text) {
    if (auto parsed = TryParse(text)) return *parsed;
    throw ArgumentException("An invalid IP address was specified.");
}

IpAddress IpAddress::FromV4(const std::array<std::uint8_t, 4>& bytes) {
    IpAddress a;
    a.family_ = Family::V4;
    // The other 12 bytes stay zero, which the defaulted comparisons rely on since they look at all
    // 16.
    std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
    return a;
}

IpAddress IpAddress::FromV6(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scopeId) {
    IpAddress a;
    a.family_ = Family::V6;
    a.bytes_ = bytes;
    a.scopeId_ = scopeId;
    return a;
}

IpAddress IpAddress::LoopbackV6() {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = 1;
    return FromV6(bytes);
}

bool IpAddress::IsV4Mapped() const noexcept {
    return IsV6() && std::equal(MappedPrefix.begin(), MappedPrefix.end(), bytes_.begin());
}

bool IpAddress::IsLoopback() const noexcept {
    if (IsV4()) return bytes_[0] == 127;
    if (IsV4Mapped()) return bytes_[12] == 127;
    return std::all_of(bytes_.begin(), bytes_.begin() + 15, [](auto b) { return b == 0; }) && bytes_[15] == 1;
}

bool IpAddress::IsUnspecified() const noexcept {
    const auto end = bytes_.begin() + (IsV4() ? 4 : 16);
    return std::all_of(bytes_.begin(), end, [](auto b) { return b == 0; });
}

IpAddress IpAddress::Unmapped() const {
    if (!IsV4Mapped()) return *this;
    // A scope id on the mapped address is dropped, as IPv4 has none.
    return FromV4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IpAddress IpAddress::MappedToV6() const {
    if (IsV6()) return *this;
    std::array<std::uint8_t, 16> bytes{};
    std::copy(MappedPrefix.begin(), MappedPrefix.end(), bytes.begin());
    std::copy(bytes_.begin(), bytes_.begin() + 4, bytes.begin() + 12);
    return FromV6(bytes);
}

std::string IpAddress::ToString() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (IsV4()) {
        ::inet_ntop(AF_INET, bytes_.data(), text, sizeof(text));
        return text;
    }
    ::inet_ntop(AF_INET6, bytes_.data(), text, sizeof(text));
    std::string result = text;
    // The scope is printed as a number even when it was parsed from a name: "%eth0" with index 2
    // comes back as "%2".
    if (scopeId_ != 0) result += "%" + std::to_string(scopeId_);
    return result;
}

std::optional<IpEndpoint> IpEndpoint::TryParse(std::string_view address, std::uint16_t port) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    auto parsed = IpAddress::TryParse(address);
    if (!parsed) return std::nullopt;
    return IpEndpoint{*parsed, port};
}

IpEndpoint IpEndpoint::Parse(std::string_view address, std::uint16_t port) {
    if (auto parsed = TryParse(address, port)) return *parsed;
    throw ArgumentException("An invalid IP address was specified.");
}

std::optional<IpEndpoint> IpEndpoint::TryParse(std::string_view text) {
    std::string_view host = text;
    std::optional<std::string_view> port;
    bool v6 = false;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:5000" close is 4, so host is "::1", rest is ":5000" and port becomes "5000".
        host = text.substr(1, close - 1);
        auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
        v6 = true;
    } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
        if (text.find(':', colon + 1) != std::string_view::npos) {
            v6 = true; // a bare IPv6 address (several colons) is taken without a port
        } else {
            host = text.substr(0, colon);
            // A colon with nothing after it leaves an empty port, which ParsePort refuses; only a
            // missing colon means port 0.
            port = text.substr(colon + 1);
        }
    }
    auto address = IpAddress::TryParse(host);
    if (!address || address->IsV6() != v6) return std::nullopt;
    std::uint16_t portNumber = 0;
    if (port) {
        auto p = ParsePort(*port);
        if (!p) return std::nullopt;
        portNumber = *p;
    }
    return IpEndpoint{*address, portNumber};
}

std::string IpEndpoint::ToString() const {
    if (IsV4()) return address_.ToString() + ":" + std::to_string(port_);
    // The brackets separate the port from the address's own colons, so the text-only TryParse can
    // read the result back.
    return "[" + address_.ToString() + "]:" + std::to_string(port_);
}

} // namespace Merrowgate
