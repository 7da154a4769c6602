#pragma once
// A bound UDP socket that other parts of the program hold on to (port reservations) and that the STUN client
// sends from. The Asio socket stays inside the Net folder.
#include <cstdint>
#include <memory>

#include "Foundation/AsioFwd.h"

namespace Merrowgate::Net {

namespace Detail {
struct UdpSocketImpl;
}

class UdpSocket {
public:
    // Binds a dual-stack IPv6 socket (IPv4-mapped traffic accepted) to [::] and the port (0: any free port).
    // Throws boost::system::system_error when the bind fails (e.g. address in use, access denied).
    static std::unique_ptr<UdpSocket> BindDualStack(asio::any_io_executor executor, std::uint16_t port);

    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    std::uint16_t LocalPort() const noexcept { return localPort_; }
    bool IsOpen() const noexcept;
    // Idempotent; pending operations end with operation_aborted.
    void Close() noexcept;

    Detail::UdpSocketImpl& Impl() noexcept { return *impl_; }

private:
    explicit UdpSocket(std::unique_ptr<Detail::UdpSocketImpl> impl, std::uint16_t port);
    std::unique_ptr<Detail::UdpSocketImpl> impl_;
    std::uint16_t localPort_ = 0;
};

} // namespace Merrowgate::Net
