#pragma once
// The client of the coordination server for one connection attempt.
//
// It connects in the host ("server") or joiner ("client") role to <base>/ws/rooms, runs a receive loop that turns
// the server's envelopes into five one-shot results, sends envelopes and the bare relay request, and reports the
// end of the connection through OnDisconnected (the close status as text and the server's description; both
// empty after a local close). It connects at most once; create a new instance for every attempt.
//
// Hold it in a std::shared_ptr (Create): the receive loop keeps it alive while it runs.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Foundation/Event.h"
#include "Foundation/OneShot.h"
#include "Connection/Role.h"
#include "Net/WebSocketClient.h"
#include "Connection/CoordinationRecords.h"

namespace Merrowgate::Connection {

class WebSocketSignaling : public std::enable_shared_from_this<WebSocketSignaling> {
    struct PrivateTag {};

public:
    // serverUrl: ws:// or wss:// base address without a trailing slash. No network activity.
    static std::shared_ptr<WebSocketSignaling> Create(asio::any_io_executor executor, std::string serverUrl,
                                                      Net::WebSocketOptions options = {});
    WebSocketSignaling(PrivateTag, asio::any_io_executor executor, std::string serverUrl, Net::WebSocketOptions options);
    ~WebSocketSignaling();

    // (true, "") once connected and the receive loop runs; (false, message) for every failure: "WebSocket already
    // connected", "You must provide a room code.", a refused room code, or the connection error's message.
    // A server URL that cannot be parsed throws FormatException.
    asio::awaitable<std::pair<bool, std::string>> ConnectAsync(Role role, std::string roomCode);

    // Sends {"Type": type, "Data": data}. Throws InvalidOperationException "WebSocket not connected" unless open.
    asio::awaitable<void> SendAsync(std::string data, std::string type);
    // Sends the bare text "@request_relay". Same open check.
    asio::awaitable<void> RequestRelayAsync();
    // Stops the receive loop and closes the connection (status 1000, empty description). Never throws.
    asio::awaitable<void> CloseAsync();
    // CloseAsync, then logs the disposal. Never throws.
    asio::awaitable<void> DisposeAsync();

    const Net::WebSocketClient& Socket() const noexcept { return *socket_; }
    const std::string& ServerUrl() const noexcept { return serverUrl_; }

    // The connection URL for a role: base + "/ws/rooms?role=server", or "...role=client&room_id=" + the code,
    // percent-encoded. Throws ArgumentException "You must provide a room code." for a blank code, and
    // ArgumentException for a code that is not 1-16 letters and digits.
    static std::string BuildUrl(std::string_view serverUrl, Role role, std::string_view roomCode);

    // (close status as text — "" when there was none or the close was ours —, close description)
    Event<std::string, std::string> OnDisconnected{"[Signaling] OnDisconnected"};

    OneShot<RoomInfo> PendingRoomInfo;
    OneShot<std::string> PendingOffer;
    OneShot<std::string> PendingAnswer;
    OneShot<std::string> PendingSwapRoles;
    OneShot<RelayInfo> PendingRelayInfo;

    // Dispatches one received text (public for tests of the envelope rules).
    void HandleMessage(const std::string& text);

private:
    asio::awaitable<void> ReceiveLoopAsync();
    asio::awaitable<void> HandleDisconnectAsync(std::string status, std::string description);
    void LogIncoming(const std::string& text) const;

    asio::any_io_executor executor_;
    std::string serverUrl_;
    CancellationSource cancellation_;
    std::shared_ptr<Net::WebSocketClient> socket_;
    std::atomic<bool> closing_{false};
};

} // namespace Merrowgate::Connection
