/*
 * Tells each sender of a STUN Binding request the address and port its datagram came from. The
 * constructor opens and binds the socket, then starts one coroutine that receives, checks and
 * answers requests one at a time. That coroutine shares ownership of the socket's holder, so
 * closing the socket in the destructor is what ends it.
 */
#include "StunResponder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <vector>

#include "Foundation/IpEndpointAsio.h"

namespace Merrowgate::DevServer {

namespace asio = boost::asio;
using asio::ip::udp;

struct StunResponder::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(asio::io_context& context) : Socket(context) {}
    udp::socket Socket;

    static void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
        out.push_back(v >> 8);
        out.push_back(v & 0xFF);
    }

    // Builds the reply; request must hold at least the 20 header bytes.
    static std::vector<std::uint8_t> Answer(const std::uint8_t* request, const udp::endpoint& sender) {
        std::vector<std::uint8_t> out;
        Put16(out, 0x0101);
        Put16(out, 0); // length, set below
        out.insert(out.end(), request + 4, request + 20); // cookie and transaction id
        // An IPv4 sender seen through an IPv6 socket is reported as plain IPv4.
        const auto address = FromAsio(sender.address()).Unmapped();
        const std::size_t size = address.IsV4() ? 4 : 16;
        const auto& bytes = address.Bytes();
        for (bool xored : {true, false}) {
            Put16(out, xored ? 0x0020 : 0x0001);
            Put16(out, static_cast<std::uint16_t>(4 + size));
            out.push_back(0);
            out.push_back(address.IsV4() ? 1 : 2);
            // The port is XORed with the cookie's first two bytes: 40000 (0x9C40) is sent as
            // 0xBD52.
            Put16(out, xored ? sender.port() ^ 0x2112 : sender.port());
            // The XOR runs on from the cookie into the transaction id, whose 16 bytes together
            // just cover an IPv6 address.
            for (std::size_t i = 0; i < size; ++i) out.push_back(xored ? bytes[i] ^ request[4 + i] : bytes[i]);
        }
        // The length leaves out the 20-byte header: for IPv4, two attributes of 12 bytes give 24.
        auto length = out.size() - 20;
        out[2] = static_cast<std::uint8_t>(length >> 8);
        out[3] = static_cast<std::uint8_t>(length & 0xFF);
        return out;
    }

    asio::awaitable<void> RunAsync() {
        auto self = shared_from_this();
        std::array<std::uint8_t, 1500> buffer{};
        for (;;) {
            udp::endpoint sender;
            auto [ec, n] = co_await Socket.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) co_return;
            // Shorter datagrams lack a full header, which the checks below and Answer read.
            if (ec || n < 20) continue;
            bool binding = buffer[0] == 0x00 && buffer[1] == 0x01 && buffer[4] == 0x21 && buffer[5] == 0x12 && buffer[6] == 0xA4 &&
                           buffer[7] == 0x42;
            if (!binding) continue;
            auto answer = Answer(buffer.data(), sender);
            // Waiting here keeps answer and sender alive until the send is done; its result is
            // ignored, as STUN clients repeat unanswered requests.
            co_await Socket.async_send_to(asio::buffer(answer), sender, asio::as_tuple(asio::use_awaitable));
        }
    }
};

StunResponder::StunResponder(asio::io_context& context, const std::string& host, std::uint16_t port)
    : impl_(std::make_shared<Impl>(context)) {
    udp::endpoint endpoint(asio::ip::make_address(host), port);
    impl_->Socket.open(endpoint.protocol());
    impl_->Socket.bind(endpoint);
    asio::co_spawn(context, impl_->RunAsync(), asio::detached);
}

StunResponder::~StunResponder() {
    boost::system::error_code ec;
    impl_->Socket.close(ec);
}

std::uint16_t StunResponder::Port() const { return impl_->Socket.local_endpoint().port(); }

} // namespace Merrowgate::DevServer
