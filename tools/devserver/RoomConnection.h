#pragma once
// One WebSocket connection to the coordination rooms, as the rooms see it. The front door implements it.
#include <cstdint>
#include <string>

#include "CoordinationRooms.h"

namespace Merrowgate::DevServer {

class RoomConnection {
public:
    enum class Frame { Text, Binary, Fragmented };

    explicit RoomConnection(RoomFaults faults) : faults_(std::move(faults)) {}
    virtual ~RoomConnection() = default;

    // Queued in order; the close goes after everything queued before it, and nothing is sent after it.
    virtual void Send(std::string text, Frame frame) = 0;
    virtual void Close(std::uint16_t code, std::string description) = 0;

    const RoomFaults& Faults() const { return faults_; }
    std::string Role;     // "server" or "client"
    std::string RoomCode; // empty until placed in a room
    std::string Name;     // for the log: remote endpoint

private:
    RoomFaults faults_;
};

} // namespace Merrowgate::DevServer
