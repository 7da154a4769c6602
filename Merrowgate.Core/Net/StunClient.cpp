/*
 * Asks a STUN server for the public endpoint of a UDP socket. StunQueryAsync moves the work to a
 * strand on the socket's executor, where QueryCoreAsync sends one request repeatedly and races
 * each receive against a timer. ParseResponse decides whether a datagram answers this transaction
 * and reads the address from it. The transaction id links the two halves: it goes out in the
 * request, must come back in the answer, and is part of the mask for IPv6 addresses.
 */
#include "Net/StunClient.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <random>

#include "Foundation/AsioCancellation.h"
#include "Foundation/Errors.h"
#include "Foundation/IpEndpointAsio.h"
#include "Net/Detail/UdpSocketImpl.h"
#include "Net/UdpSocket.h"

namespace Merrowgate::Net {

using boost::asio::ip::udp;

namespace Stun {
namespace {
std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Read32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// The attribute holds an unused byte, the family, two port bytes, then the address. In the XOR
// form the port is masked with the cookie's upper half: 0x329A ^ 0x2112 = 0x1388, port 5000.
// Address bytes are masked with the cookie followed by the transaction id, so IPv4 uses the cookie
// alone: E1 12 A6 43 becomes 192.0.2.1.
std::optional<IpEndpoint> ReadAddress(std::span<const std::uint8_t> value, bool xored, const TransactionId& id) {
    if (value.size() < 4) throw FormatException("STUN address attribute is too short.");
    std::uint8_t family = value[1];
    std::uint16_t port = Read16(&value[2]);
    if (xored) port ^= static_cast<std::uint16_t>(MagicCookie >> 16);
    std::array<std::uint8_t, 16> mask{};
    mask[0] = 0x21; mask[1] = 0x12; mask[2] = 0xA4; mask[3] = 0x42;
    std::copy(id.begin(), id.end(), mask.begin() + 4);
    if (family == 0x01) {
        if (value.size() < 8) throw FormatException("STUN IPv4 address attribute is too short.");
        std::array<std::uint8_t, 4> bytes;
        for (int i = 0; i < 4; ++i) bytes[i] = value[4 + i] ^ (xored ? mask[i] : 0);
        return IpEndpoint{IpAddress::FromV4(bytes), port};
    }
    if (family == 0x02) {
        if (value.size() < 20) throw FormatException("STUN IPv6 address attribute is too short.");
        std::array<std::uint8_t, 16> bytes;
        for (int i = 0; i < 16; ++i) bytes[i] = value[4 + i] ^ (xored ? mask[i] : 0);
        return IpEndpoint{IpAddress::FromV6(bytes), port};
    }
    return std::nullopt; // unknown family: no address
}
} // namespace

// A bare 20-byte header: type, length, cookie and transaction id. The vector starts zeroed, so the
// length bytes need no write.
std::vector<std::uint8_t> BuildBindingRequest(const TransactionId& id) {
    std::vector<std::uint8_t> message(20);
    message[0] = BindingRequest >> 8;
    message[1] = BindingRequest & 0xFF;
    // length 0: no attributes
    message[4] = 0x21; message[5] = 0x12; message[6] = 0xA4; message[7] = 0x42;
    std::copy(id.begin(), id.end(), message.begin() + 8);
    return message;
}

// The checks come in a fixed order. Until cookie, id and type have matched, a mismatch only
// returns NotOurs, so stray datagrams cannot end a query; after that, malformed content throws.
ParsedResponse ParseResponse(std::span<const std::uint8_t> datagram, const TransactionId& id) {
    ParsedResponse result;
    if (datagram.size() < 20) return result;
    if ((datagram[0] & 0xC0) != 0) return result; // not STUN
    std::uint16_t type = Read16(&datagram[0]);
    if (Read32(&datagram[4]) != MagicCookie) return result;
    if (!std::equal(id.begin(), id.end(), datagram.begin() + 8)) return result;
    if (type != BindingSuccess && type != BindingError) return result;
    std::size_t length = Read16(&datagram[2]);
    // The length must be a multiple of 4 because attributes are padded to 4 bytes; this keeps the
    // offset below from stepping past the end. Bytes after the stated length are ignored.
    if (length % 4 != 0 || 20 + length > datagram.size()) throw FormatException("STUN response is truncated.");
    auto attributes = datagram.subspan(20, length);
    std::optional<IpEndpoint> xorMapped, mapped;
    int errorCode = 0;
    std::size_t offset = 0;
    while (offset < attributes.size()) {
        if (attributes.size() - offset < 4) throw FormatException("STUN attribute header is truncated.");
        std::uint16_t attrType = Read16(&attributes[offset]);
        std::size_t attrLength = Read16(&attributes[offset + 2]);
        if (attributes.size() - offset - 4 < attrLength) throw FormatException("STUN attribute is truncated.");
        auto value = attributes.subspan(offset + 4, attrLength);
        // If an attribute is repeated, the last one counts. An error code is stored as hundreds
        // and remainder: bytes 4 and 1 give 401.
        if (attrType == XorMappedAddress) xorMapped = ReadAddress(value, true, id);
        else if (attrType == MappedAddress) mapped = ReadAddress(value, false, id);
        else if (attrType == ErrorCode && value.size() >= 4) errorCode = (value[2] & 0x07) * 100 + value[3];
        // The length excludes the padding, so it is rounded up: a 5-byte value takes 8 bytes, and
        // the offset moves by 12 with the header.
        offset += 4 + ((attrLength + 3) & ~std::size_t(3));
    }
    if (type == BindingError) {
        result.Kind = ResponseKind::Error;
        result.ErrorCode = errorCode;
        return result;
    }
    result.Kind = ResponseKind::Success;
    // The XOR form is preferred because some NATs rewrite plain addresses they find inside a
    // payload.
    result.Mapped = xorMapped ? xorMapped : mapped;
    return result;
}
} // namespace Stun

namespace {

// With the default settings, requests leave at about 0, 500 and 1500 ms; the next would be due at
// 3500 ms, but the query times out at 3000 ms. The socket must be open and bound, since
// local_endpoint throws otherwise.
asio::awaitable<std::optional<IpEndpoint>> QueryCoreAsync(udp::socket& socket, IpEndpoint server, StunSettings settings) {
    using namespace boost::asio::experimental::awaitable_operators;
    Stun::TransactionId id;
    {
        std::random_device rd;
        for (auto& b : id) b = static_cast<std::uint8_t>(rd());
    }
    // Each retransmission sends these same bytes, so a late answer to an earlier one still matches
    // the id.
    const auto request = Stun::BuildBindingRequest(id);
    const bool v6Socket = socket.local_endpoint().address().is_v6();
    // An IPv6 socket can reach an IPv4 server only through its mapped form, ::ffff:a.b.c.d, and
    // reports senders in that form too. Both sides are therefore unmapped before they are
    // compared.
    const auto target = ToAsioUdp(v6Socket ? server.MappedToV6() : server);
    const auto expected = server.Unmapped();

    auto executor = co_await asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    const auto deadline = std::chrono::steady_clock::now() + settings.RequestTimeout;
    auto nextSend = std::chrono::steady_clock::now();
    auto interval = settings.InitialRetransmission;
    std::array<std::uint8_t, 1500> buffer{};

    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw TimeoutException("STUN request timed out.");
        if (now >= nextSend) {
            boost::system::error_code ec;
            co_await socket.async_send_to(boost::asio::buffer(request), target, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec == boost::asio::error::operation_aborted) throw OperationCanceledException();
            if (ec) throw IoException("STUN request could not be sent: " + ec.message(), std::error_code(ec.value(), std::system_category()));
            nextSend = std::chrono::steady_clock::now() + interval;
            interval *= 2;
        }
        // Wakes at the next send or at the deadline, whichever is earlier; the top of the loop
        // then finds out which it was.
        timer.expires_at(std::min(nextSend, deadline));
        udp::endpoint sender;
        boost::system::error_code ec;
        auto which = co_await (socket.async_receive_from(boost::asio::buffer(buffer), sender,
                                                         boost::asio::redirect_error(boost::asio::use_awaitable, ec)) ||
                               timer.async_wait(boost::asio::use_awaitable));
        // This must come before the look at ec: when the timer wins, the receive is cancelled and
        // ec can hold operation_aborted, which would be taken for a real cancellation.
        if (which.index() == 1) continue; // time to retransmit or give up
        if (ec == boost::asio::error::operation_aborted) throw OperationCanceledException();
        if (ec) {
            // ICMP port unreachable from an earlier send surfaces here; keep waiting for the answer.
            if (ec == boost::asio::error::connection_refused) continue;
            throw IoException("STUN receive failed: " + ec.message(), std::error_code(ec.value(), std::system_category()));
        }
        // A datagram from any other address or port is dropped, and the wait goes on with the same
        // deadline.
        if (FromAsio(sender).Unmapped() != expected) continue;
        auto size = std::get<0>(which);
        auto parsed = Stun::ParseResponse(std::span(buffer.data(), size), id);
        switch (parsed.Kind) {
        case Stun::ResponseKind::NotOurs: continue;
        case Stun::ResponseKind::Error:
            throw IoException("STUN server answered with error " + std::to_string(parsed.ErrorCode) + ".");
        case Stun::ResponseKind::Success: co_return parsed.Mapped;
        }
    }
}

} // namespace

// The query keeps a reference to the socket inside, so the UdpSocket must stay alive until this
// completes.
asio::awaitable<std::optional<IpEndpoint>> StunQueryAsync(UdpSocket& socket, IpEndpoint server, CancellationToken token,
                                                          StunSettings settings) {
    if (!server.IsV4()) throw ArgumentException("The STUN server must be an IPv4 endpoint.");
    auto& raw = socket.Impl().Socket;
    // The socket may belong to another executor: run the query there, on a strand, so that a cancel reaches the
    // query between its steps even when that executor is served by several threads.
    co_return co_await WithCancellation(
        asio::co_spawn(asio::make_strand(raw.get_executor()), QueryCoreAsync(raw, server, settings), asio::use_awaitable),
        token);
}

} // namespace Merrowgate::Net
