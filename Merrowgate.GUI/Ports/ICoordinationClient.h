#pragma once
// The coordination-server client of one attempt (the core's WebSocketSignaling behind a narrow interface).
// OnDisconnected is raised on the client's receive thread.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Connection/CoordinationRecords.h"
#include "Connection/Role.h"
#include "Foundation/AsioFwd.h"
#include "Foundation/Event.h"
#include "Foundation/OneShot.h"

namespace Merrowgate::Gui {

class ICoordinationClient {
public:
    virtual ~ICoordinationClient() = default;

    // (true, "") or (false, error text); never throws for network errors.
    virtual asio::awaitable<std::pair<bool, std::string>> ConnectAsync(Connection::Role role, std::string roomCode) = 0;
    virtual asio::awaitable<void> SendAsync(std::string data, std::string messageType) = 0;
    virtual asio::awaitable<void> RequestRelayAsync() = 0;
    virtual asio::awaitable<void> CloseAsync() = 0;
    virtual asio::awaitable<void> DisposeAsync() = 0;
    // The link is open (required before the swapped offer and a relay request).
    virtual bool IsOpen() const = 0;

    // First message of each type; never completed when none arrives.
    virtual OneShot<Connection::RoomInfo>& PendingRoomInfo() = 0;
    virtual OneShot<std::string>& PendingOffer() = 0;
    virtual OneShot<std::string>& PendingAnswer() = 0;
    virtual OneShot<std::string>& PendingSwapRoles() = 0;
    virtual OneShot<Connection::RelayInfo>& PendingRelayInfo() = 0;

    // (close status as text or "", close description).
    Event<std::string, std::string> OnDisconnected{"OnSignalingDisconnected"};
};

class ICoordinationClientFactory {
public:
    virtual ~ICoordinationClientFactory() = default;
    virtual std::shared_ptr<ICoordinationClient> Create(std::string serverUrl) = 0;
};

} // namespace Merrowgate::Gui
