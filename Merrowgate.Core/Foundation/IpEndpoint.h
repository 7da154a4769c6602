#pragma once
// IP addresses and endpoints (address and port) as small value types, so that public headers need no networking
// headers. IPv4 addresses are kept as IPv4; a dual-stack socket reports IPv4 peers as IPv4-mapped IPv6 addresses
// (::ffff:a.b.c.d), which Unmapped() turns back into IPv4. Conversions to and from Asio's types are in
// Foundation/IpEndpointAsio.h (for .cpp files only).
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace Merrowgate {

class IpAddress {
public:
    enum class Family : std::uint8_t { V4, V6 };

    IpAddress() = default; // 0.0.0.0

    // Parses dotted IPv4 or IPv6 text with an optional scope ("fe80::1%2", "fe80::1%eth0"); no brackets, no port.
    static std::optional<IpAddress> TryParse(std::string_view text);
    // As TryParse; throws ArgumentException for anything else.
    static IpAddress Parse(std::string_view text);
    static IpAddress FromV4(const std::array<std::uint8_t, 4>& bytes);
    static IpAddress FromV6(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scopeId = 0);
    static IpAddress AnyV4() { return {}; }
    static IpAddress AnyV6() { return FromV6({}); }
    static IpAddress LoopbackV4() { return FromV4({127, 0, 0, 1}); }
    static IpAddress LoopbackV6();

    Family AddressFamily() const noexcept { return family_; }
    bool IsV4() const noexcept { return family_ == Family::V4; }
    bool IsV6() const noexcept { return family_ == Family::V6; }
    bool IsV4Mapped() const noexcept;
    // 127.0.0.0/8, ::1 and IPv4-mapped loopback.
    bool IsLoopback() const noexcept;
    bool IsUnspecified() const noexcept;
    // An IPv4-mapped IPv6 address as IPv4; any other address unchanged.
    IpAddress Unmapped() const;
    // An IPv4 address as IPv4-mapped IPv6 (for a dual-stack socket); IPv6 unchanged.
    IpAddress MappedToV6() const;

    std::uint32_t ScopeId() const noexcept { return scopeId_; }
    // 4 meaningful bytes for IPv4, 16 for IPv6.
    const std::array<std::uint8_t, 16>& Bytes() const noexcept { return bytes_; }

    // "127.0.0.1", "::1", "fe80::1%2" (IPv6 compressed; an IPv4-mapped address stays IPv6).
    std::string ToString() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
    friend std::ostream& operator<<(std::ostream& os, const IpAddress& a) { return os << a.ToString(); }

private:
    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> bytes_{};
    std::uint32_t scopeId_ = 0;
};

class IpEndpoint {
public:
    IpEndpoint() = default; // 0.0.0.0:0
    IpEndpoint(const IpAddress& address, std::uint16_t port) : address_(address), port_(port) {}

    // Parses an address text (as IpAddress::TryParse, brackets allowed) and takes the given port.
    static std::optional<IpEndpoint> TryParse(std::string_view address, std::uint16_t port);
    // As TryParse(address, port); throws ArgumentException for anything else.
    static IpEndpoint Parse(std::string_view address, std::uint16_t port);
    // Parses an endpoint text: an IPv4 address or a bracketed IPv6 address, optionally followed by ':' and a port
    // 0-65535 (no port means port 0), or a bare IPv6 address without a port. Host names, a port after a bare IPv6
    // address, and out-of-range ports give nothing.
    static std::optional<IpEndpoint> TryParse(std::string_view text);

    static IpEndpoint AnyV4(std::uint16_t port) { return {IpAddress::AnyV4(), port}; }
    static IpEndpoint AnyV6(std::uint16_t port) { return {IpAddress::AnyV6(), port}; }
    static IpEndpoint LoopbackV4(std::uint16_t port) { return {IpAddress::LoopbackV4(), port}; }
    static IpEndpoint LoopbackV6(std::uint16_t port) { return {IpAddress::LoopbackV6(), port}; }
    // The unspecified address of the other endpoint's family with the given port (0.0.0.0 or [::]).
    static IpEndpoint AnyFor(const IpEndpoint& remote, std::uint16_t port) {
        return remote.IsV4() ? AnyV4(port) : AnyV6(port);
    }

    const IpAddress& Address() const noexcept { return address_; }
    std::uint16_t Port() const noexcept { return port_; }
    IpEndpoint WithPort(std::uint16_t port) const { return {address_, port}; }

    bool IsV4() const noexcept { return address_.IsV4(); }
    bool IsV6() const noexcept { return address_.IsV6(); }
    bool IsV4Mapped() const noexcept { return address_.IsV4Mapped(); }
    bool IsLoopback() const noexcept { return address_.IsLoopback(); }
    IpEndpoint Unmapped() const { return {address_.Unmapped(), port_}; }
    IpEndpoint MappedToV6() const { return {address_.MappedToV6(), port_}; }

    // "127.0.0.1:5000", "[::1]:5000"
    std::string ToString() const;

    friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
    friend auto operator<=>(const IpEndpoint&, const IpEndpoint&) = default;
    friend std::ostream& operator<<(std::ostream& os, const IpEndpoint& e) { return os << e.ToString(); }

private:
    IpAddress address_;
    std::uint16_t port_ = 0;
};

} // namespace Merrowgate
