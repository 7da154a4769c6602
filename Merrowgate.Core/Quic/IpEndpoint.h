#pragma once
// An IP address and UDP port as a small value type, so that the QUIC layer's public headers need no
// networking headers. IPv4 addresses are kept as IPv4; a dual-stack socket reports IPv4 peers as
// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d), which Unmapped() turns back into IPv4.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace Merrowgate::Quic {

class IpEndpoint {
public:
    enum class Family : std::uint8_t { V4, V6 };

    IpEndpoint() = default; // 0.0.0.0:0

    // Parses an IPv4 or IPv6 address text (no brackets, no port). Throws ArgumentException.
    static IpEndpoint Parse(std::string_view address, std::uint16_t port);
    static std::optional<IpEndpoint> TryParse(std::string_view address, std::uint16_t port);
    static IpEndpoint FromV4(std::array<std::uint8_t, 4> bytes, std::uint16_t port);
    static IpEndpoint FromV6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port, std::uint32_t scopeId = 0);
    static IpEndpoint AnyV4(std::uint16_t port) { return FromV4({0, 0, 0, 0}, port); }
    static IpEndpoint AnyV6(std::uint16_t port) { return FromV6({}, port); }
    static IpEndpoint LoopbackV4(std::uint16_t port) { return FromV4({127, 0, 0, 1}, port); }
    static IpEndpoint LoopbackV6(std::uint16_t port);
    // The unspecified address of the other endpoint's family with the given port (0.0.0.0 or [::]).
    static IpEndpoint AnyFor(const IpEndpoint& remote, std::uint16_t port) {
        return remote.IsV4() ? AnyV4(port) : AnyV6(port);
    }

    Family AddressFamily() const noexcept { return family_; }
    bool IsV4() const noexcept { return family_ == Family::V4; }
    bool IsV6() const noexcept { return family_ == Family::V6; }
    bool IsV4Mapped() const noexcept;
    bool IsLoopback() const noexcept;
    bool IsUnspecified() const noexcept;
    // An IPv4-mapped IPv6 address as IPv4; any other endpoint unchanged.
    IpEndpoint Unmapped() const;
    // An IPv4 address as IPv4-mapped IPv6 (for a dual-stack socket); IPv6 unchanged.
    IpEndpoint MappedToV6() const;

    std::uint16_t Port() const noexcept { return port_; }
    IpEndpoint WithPort(std::uint16_t port) const {
        IpEndpoint copy = *this;
        copy.port_ = port;
        return copy;
    }
    std::uint32_t ScopeId() const noexcept { return scopeId_; }
    // 4 meaningful bytes for IPv4, 16 for IPv6.
    const std::array<std::uint8_t, 16>& Bytes() const noexcept { return bytes_; }

    std::string AddressText() const;  // "127.0.0.1", "::1"
    std::string ToString() const;     // "127.0.0.1:5000", "[::1]:5000"

    friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
    friend auto operator<=>(const IpEndpoint&, const IpEndpoint&) = default;
    friend std::ostream& operator<<(std::ostream& os, const IpEndpoint& e) { return os << e.ToString(); }

private:
    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> bytes_{};
    std::uint16_t port_ = 0;
    std::uint32_t scopeId_ = 0;
};

} // namespace Merrowgate::Quic
