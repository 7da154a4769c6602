#pragma once
// STUN Binding client (RFC 5389): asks a STUN server which public endpoint it sees for a local UDP socket.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/IpEndpoint.h"

namespace Merrowgate::Net {

class UdpSocket;

struct StunSettings {
    // Whole time one query may take.
    std::chrono::milliseconds RequestTimeout{3000};
    // First retransmission interval; it doubles after every transmission (RFC 5389 section 7.2.1).
    std::chrono::milliseconds InitialRetransmission{500};
};

namespace Stun {
constexpr std::uint32_t MagicCookie = 0x2112A442;
constexpr std::uint16_t BindingRequest = 0x0001;
constexpr std::uint16_t BindingSuccess = 0x0101;
constexpr std::uint16_t BindingError = 0x0111;
constexpr std::uint16_t MappedAddress = 0x0001;
constexpr std::uint16_t ErrorCode = 0x0009;
constexpr std::uint16_t XorMappedAddress = 0x0020;

using TransactionId = std::array<std::uint8_t, 12>;

std::vector<std::uint8_t> BuildBindingRequest(const TransactionId& id);

enum class ResponseKind { NotOurs, Success, Error };
struct ParsedResponse {
    ResponseKind Kind = ResponseKind::NotOurs;
    std::optional<IpEndpoint> Mapped; // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS
    int ErrorCode = 0;
};
// Reads a datagram as a response to the transaction. A message that is no STUN response to this transaction is
// NotOurs; a response to it whose attributes are cut short throws FormatException.
ParsedResponse ParseResponse(std::span<const std::uint8_t> datagram, const TransactionId& id);
} // namespace Stun

// Sends a Binding request from the socket to the IPv4 server and waits for the server's success response with
// the same transaction id (other datagrams are ignored), retransmitting on the RFC 5389 schedule.
// Returns the mapped endpoint, or nothing when the response carries none. Throws TimeoutException when no
// answer comes within the request time-out, IoException for an error response or a send failure,
// FormatException for a malformed response, OperationCanceledException when the token is cancelled.
// Nobody else may receive on the socket meanwhile.
asio::awaitable<std::optional<IpEndpoint>> StunQueryAsync(UdpSocket& socket, IpEndpoint server, CancellationToken token,
                                                          StunSettings settings = {});

} // namespace Merrowgate::Net
