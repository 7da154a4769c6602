#pragma once
// Conversions between IpAddress/IpEndpoint and Asio's addresses and endpoints. For .cpp files that talk to Asio;
// never include this from a header that leaves its folder.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "Foundation/IpEndpoint.h"

namespace Merrowgate {

inline boost::asio::ip::address ToAsio(const IpAddress& address) {
    if (address.IsV4()) {
        const auto& b = address.Bytes();
        return boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]});
    }
    return boost::asio::ip::address_v6(address.Bytes(), address.ScopeId());
}

inline IpAddress FromAsio(const boost::asio::ip::address& address) {
    if (address.is_v4()) return IpAddress::FromV4(address.to_v4().to_bytes());
    const auto v6 = address.to_v6();
    return IpAddress::FromV6(v6.to_bytes(), v6.scope_id());
}

inline boost::asio::ip::udp::endpoint ToAsioUdp(const IpEndpoint& endpoint) {
    return {ToAsio(endpoint.Address()), endpoint.Port()};
}

template <typename Protocol>
IpEndpoint FromAsio(const boost::asio::ip::basic_endpoint<Protocol>& endpoint) {
    return {FromAsio(endpoint.address()), endpoint.port()};
}

} // namespace Merrowgate
