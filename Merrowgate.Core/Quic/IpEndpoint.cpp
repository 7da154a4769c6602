/*
 * Converts address text to an endpoint value and back, and classifies or converts the stored
 * bytes. A successful parse ends in FromV4 or FromV6, which keep one layout: network-order bytes
 * from index 0, with the bytes and scope that IPv4 does not use left at zero. The header's
 * defaulted comparisons cover every field, so that zeroing is what makes equal IPv4 endpoints
 * compare equal.
 */
#include "Quic/IpEndpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "Foundation/Errors.h"

namespace Merrowgate::Quic {

namespace {
constexpr std::array<std::uint8_t, 12> MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

std::optional<IpEndpoint> IpEndpoint::TryParse(std::string_view address, std::uint16_t port) {
    // Brackets are dropped only as a pair, so "[::1]" becomes "::1" while "[::1" stays as it is
    // and fails below.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string text(address);
    std::uint32_t scope = 0;
    if (auto percent = text.find('%'); percent != std::string::npos) {
        const std::string scopeText = text.substr(percent + 1);
        text.resize(percent);
        // Only a numeric scope is taken: "fe80::1%3" gives scope 3 and address "fe80::1", while
        // "fe80::1%eth0" or a bare trailing "%" yields nullopt.
        if (scopeText.empty() || !std::all_of(scopeText.begin(), scopeText.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        scope = static_cast<std::uint32_t>(std::stoul(scopeText));
    }
    in_addr v4{};
    if (scope == 0 && ::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &v4, 4);
        return FromV4(bytes, port);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6, 16);
        return FromV6(bytes, port, scope);
    }
    return std::nullopt;
}

IpEndpoint IpEndpoint::Parse(std::string_view address, std::uint16_t port) {
    if (auto parsed = TryParse(address, port)) return *parsed;
    throw ArgumentException("An invalid IP address was specified.");
}

IpEndpoint IpEndpoint::FromV4(std::array<std::uint8_t, 4> bytes, std::uint16_t port) {
    IpEndpoint e;
    e.family_ = Family::V4;
    std::copy(bytes.begin(), bytes.end(), e.bytes_.begin());
    e.port_ = port;
    return e;
}

IpEndpoint IpEndpoint::FromV6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port, std::uint32_t scopeId) {
    IpEndpoint e;
    e.family_ = Family::V6;
    e.bytes_ = bytes;
    e.port_ = port;
    e.scopeId_ = scopeId;
    return e;
}

IpEndpoint IpEndpoint::LoopbackV6(std::uint16_t port) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = 1;
    return FromV6(bytes, port);
}

bool IpEndpoint::IsV4Mapped() const noexcept {
    return IsV6() && std::equal(MappedPrefix.begin(), MappedPrefix.end(), bytes_.begin());
}

bool IpEndpoint::IsLoopback() const noexcept {
    if (IsV4()) return bytes_[0] == 127;
    if (IsV4Mapped()) return bytes_[12] == 127;
    return std::all_of(bytes_.begin(), bytes_.begin() + 15, [](auto b) { return b == 0; }) && bytes_[15] == 1;
}

bool IpEndpoint::IsUnspecified() const noexcept {
    const auto end = bytes_.begin() + (IsV4() ? 4 : 16);
    return std::all_of(bytes_.begin(), end, [](auto b) { return b == 0; });
}

IpEndpoint IpEndpoint::Unmapped() const {
    if (!IsV4Mapped()) return *this;
    // The port is kept, but a scope is dropped because IPv4 has none.
    return FromV4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]}, port_);
}

IpEndpoint IpEndpoint::MappedToV6() const {
    if (IsV6()) return *this;
    std::array<std::uint8_t, 16> bytes{};
    std::copy(MappedPrefix.begin(), MappedPrefix.end(), bytes.begin());
    std::copy(bytes_.begin(), bytes_.begin() + 4, bytes.begin() + 12);
    return FromV6(bytes, port_);
}

std::string IpEndpoint::AddressText() const {
    char text[INET6_ADDRSTRLEN + 16] = {};
    if (IsV4()) {
        ::inet_ntop(AF_INET, bytes_.data(), text, sizeof(text));
        return text;
    }
    ::inet_ntop(AF_INET6, bytes_.data(), text, sizeof(text));
    std::string result = text;
    if (scopeId_ != 0) result += "%" + std::to_string(scopeId_);
    return result;
}

std::string IpEndpoint::ToString() const {
    if (IsV4()) return AddressText() + ":" + std::to_string(port_);
    // The brackets keep the address's own colons apart from the one before the port.
    return "[" + AddressText() + "]:" + std::to_string(port_);
}

} // namespace Merrowgate::Quic
