#include "Net/UdpSocket.h"

#include <boost/asio/ip/v6_only.hpp>

#include "Net/Detail/UdpSocketImpl.h"

namespace Merrowgate::Net {

using boost::asio::ip::udp;

UdpSocket::UdpSocket(std::unique_ptr<Detail::UdpSocketImpl> impl, std::uint16_t port) : impl_(std::move(impl)), localPort_(port) {}

UdpSocket::~UdpSocket() { Close(); }

std::unique_ptr<UdpSocket> UdpSocket::BindDualStack(asio::any_io_executor executor, std::uint16_t port) {
    auto impl = std::make_unique<Detail::UdpSocketImpl>(std::move(executor));
    impl->Socket.open(udp::v6());
    impl->Socket.set_option(boost::asio::ip::v6_only(false));
    // No address reuse: on Linux it would let a second socket bind a port that is already taken, hiding the
    // very conflict that a reservation exists to find.
    impl->Socket.bind(udp::endpoint(udp::v6(), port));
    auto bound = impl->Socket.local_endpoint().port();
    return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl), bound));
}

bool UdpSocket::IsOpen() const noexcept { return impl_->Socket.is_open(); }

void UdpSocket::Close() noexcept {
    boost::system::error_code ec;
    if (impl_ && impl_->Socket.is_open()) impl_->Socket.close(ec);
}

} // namespace Merrowgate::Net
