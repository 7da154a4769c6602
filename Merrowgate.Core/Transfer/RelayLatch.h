#pragma once
// The relay latch: before either side opens its QUIC connection through the relay, it asks the relay's latch
// service "sync" and then "ready" over HTTP (header "x-latch-token"), while punch datagrams (the decoded token
// bytes) leave from the local UDP port that the QUIC connection binds afterwards, so that the path from that
// port to the relay is open when QUIC starts. The dialing side runs it as role "a", the listening side as "b".
//
// Everything here comes from the coordination server, so it is checked before any request: the session id
// must be made of [A-Za-z0-9._-] (not only dots), the role must be "a" or "b", the token strict Base64, the
// relay host an IP literal, the latch base an http:// URL to loopback or an https:// URL (verified; redirects
// are never followed). A refused value ends the latch with ArgumentException and sends nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"

namespace Merrowgate::Transfer {

// The latch service answered with a status other than 2xx: "Relay latch sync failed with status 403".
class RelayLatchException : public IoException {
public:
    RelayLatchException(const std::string& message, int statusCode) : IoException(message), statusCode_(statusCode) {}
    int StatusCode() const noexcept { return statusCode_; }

private:
    int statusCode_;
};

// Timings of one latch run; tests shorten them.
struct RelayLatchSettings {
    std::chrono::milliseconds RequestTimeout{10'000}; // per request, the whole exchange
    std::chrono::milliseconds PunchInterval{50};
    std::size_t MaxErrorBodyLogChars = 200;
    // Tests only: trust exactly this CA file (PEM) for an https latch service.
    std::string TestTrustedCaFile;
};

// The latch: completes after a sync and a ready request of one role were both answered with 2xx; a 403 in the
// first attempt is retried once with the other role. Throws RelayLatchException (status),
// Net::HttpRequestException (unreachable, refused address), TimeoutException (no answer in time),
// OperationCanceledException (ct), InvalidOperationException (the local port is taken or forbidden: the
// fixed-port message) or ArgumentException (a refused input). The punch socket is closed when it returns, in
// every outcome.
asio::awaitable<void> RunRelayLatchAsync(std::string relayUrlBase, std::string sessionId, std::string role,
                                         std::string relayHost, std::int32_t relayPort, std::string token,
                                         std::int32_t localPort, CancellationToken ct, RelayLatchSettings settings = {});

// The punch loop: one datagram (the decoded token) every PunchInterval from localPort to relayHost:relayPort
// until ct is cancelled (then it throws OperationCanceledException, or returns when found cancelled at the top
// of the loop).
asio::awaitable<void> SendRelayHolePunchingPacketsUntilCancelledAsync(std::string relayHost, std::int32_t relayPort,
                                                                      std::string token, std::int32_t localPort,
                                                                      CancellationToken ct,
                                                                      RelayLatchSettings settings = {});

namespace RelayLatch {
// "a" → "b", "b" → "a" (exact), anything else → none.
std::optional<std::string> GetAlternateRole(std::string_view role);
// Non-empty, at most 128 characters of [A-Za-z0-9._-], not made of dots only.
bool IsValidSessionId(std::string_view sessionId);
// Strict Base64 (RFC 4648 alphabet, padding only at the end, length a multiple of 4), 1 to 1024 decoded bytes.
std::optional<std::vector<std::byte>> TryDecodeToken(std::string_view token);
// The remote error body as it may go into a log line: control characters replaced, cut to maxChars.
std::string SanitizeForLog(std::string_view text, std::size_t maxChars);
} // namespace RelayLatch

} // namespace Merrowgate::Transfer
