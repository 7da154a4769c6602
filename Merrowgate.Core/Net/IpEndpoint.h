#pragma once
// An IP address with a port: the light value that candidates, STUN results and offers carry.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace Merrowgate::Net {

using IpAddress = boost::asio::ip::address;

struct IpEndpoint {
    IpAddress Address;
    std::uint16_t Port = 0;

    friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

// "192.0.2.1:5000", "[2001:db8::1]:5000" (IPv6 compressed, in brackets).
std::string ToString(const IpEndpoint& endpoint);
inline std::ostream& operator<<(std::ostream& os, const IpEndpoint& endpoint) { return os << ToString(endpoint); }

// Address texts as written in offers: dotted IPv4, compressed IPv6 (an IPv4-mapped IPv6 address stays IPv6).
std::string ToString(const IpAddress& address);

// Parses an IP address text (IPv4 dotted, IPv6 with an optional scope). Nothing for anything else.
std::optional<IpAddress> TryParseAddress(std::string_view text);

// Parses an endpoint text: an IPv4 address or a bracketed IPv6 address, optionally followed by ':' and a port
// 0-65535; no port means port 0. Host names, bare IPv6 with a port, and out-of-range ports give nothing.
std::optional<IpEndpoint> TryParseEndpoint(std::string_view text);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool IsLoopback(const IpAddress& address);

} // namespace Merrowgate::Net
