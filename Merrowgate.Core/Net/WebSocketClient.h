#pragma once
// WebSocket client for text messages (the coordination connection).
//
// Security: wss:// is verified against the system's trusted certificates (or, in tests only, one given CA
// file), with SNI and a host-name check. Plain ws:// is allowed only when the host resolves to loopback
// addresses (development server, tests). Incoming messages are read whole, up to a size cap; a larger
// message is dropped (and logged), the connection goes on.
//
// Threading: operations may be started from any thread; they run on the client's own strand. One reader at a
// time; writes (messages and the close) are serialised by the client, so several senders may overlap.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"

namespace Merrowgate::Net {

enum class WebSocketState { None, Connecting, Open, CloseSent, CloseReceived, Closed, Aborted };
std::string_view ToString(WebSocketState state) noexcept;

enum class WebSocketMessageType { Text, Binary, Close };
std::string_view ToString(WebSocketMessageType type) noexcept;

enum class WebSocketError { Faulted, NotAWebSocket, ConnectionClosedPrematurely, InvalidState, HeaderError, NotAllowed };
std::string_view ToString(WebSocketError error) noexcept;

class WebSocketException : public IoException {
public:
    WebSocketException(WebSocketError error, const std::string& message, std::error_code code = {})
        : IoException(message, code), error_(error) {}
    WebSocketError Error() const noexcept { return error_; }

private:
    WebSocketError error_;
};

// Names of the standard close codes ("NormalClosure", "PolicyViolation", ...), else the number.
std::string CloseStatusText(std::uint16_t code);

struct WebSocketUrl {
    bool Secure = false;
    std::string Host;   // without brackets
    std::uint16_t Port = 0;
    std::string Target; // path and query, at least "/"
};
// Parses an absolute ws:// or wss:// URL. Throws FormatException for anything else (other schemes, no host,
// a fragment, user information, a bad port, characters that are not allowed in a request target).
WebSocketUrl ParseWebSocketUrl(std::string_view url);

struct WebSocketOptions {
    // A ping goes out after this much silence; the connection is dropped after twice as much.
    std::chrono::milliseconds KeepAliveInterval{30000};
    // Time limit for connecting, the TLS and WebSocket handshakes, and the close handshake.
    std::chrono::milliseconds HandshakeTimeout{15000};
    std::size_t MaxMessageBytes = 64 * 1024;
    // Tests only: trust exactly this CA file (PEM) instead of the system store.
    std::string TestTrustedCaFile;
};

struct WebSocketReceiveResult {
    WebSocketMessageType MessageType = WebSocketMessageType::Text;
    std::string Data; // the whole message (UTF-8 for text)
    // For Close: the status the server sent (none when it sent none) and its description.
    std::optional<std::uint16_t> CloseStatus;
    std::string CloseDescription;
};

class WebSocketClient {
public:
    WebSocketClient(asio::any_io_executor executor, WebSocketOptions options = {});
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    WebSocketState State() const noexcept;
    const WebSocketOptions& Options() const noexcept;

    // Connects and performs the handshakes. Once only: a second call throws WebSocketException InvalidState.
    // Failures throw WebSocketException (or FormatException for a bad URL, OperationCanceledException).
    asio::awaitable<void> ConnectAsync(std::string url, CancellationToken token);

    // Waits for the next whole message. A close from the server returns MessageType Close. Transport
    // failures throw WebSocketException; cancellation aborts the connection and throws
    // OperationCanceledException. Call from one reader at a time.
    asio::awaitable<WebSocketReceiveResult> ReceiveAsync(CancellationToken token);

    // Sends one whole text message. Throws InvalidOperationException "WebSocket not connected" unless open.
    asio::awaitable<void> SendTextAsync(std::string text, CancellationToken token);

    // Close handshake with the status and description. Throws on failure (callers that must not fail catch).
    asio::awaitable<void> CloseAsync(std::uint16_t status, std::string description, CancellationToken token);

    // Drops the connection at once without a close frame; pending operations end. Idempotent.
    void Abort() noexcept;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Merrowgate::Net
