#pragma once
// Inside the Net folder only.
#include <boost/asio/ip/udp.hpp>

namespace Merrowgate::Net::Detail {

struct UdpSocketImpl {
    explicit UdpSocketImpl(boost::asio::any_io_executor executor) : Socket(std::move(executor)) {}
    boost::asio::ip::udp::socket Socket;
};

} // namespace Merrowgate::Net::Detail
