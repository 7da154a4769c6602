#pragma once
// Coordination rooms: the host ("/ws/rooms?role=server") gets a room with a 6-digit code and an expiry; the
// joiner ("/ws/rooms?role=client&room_id=CODE") is paired with it; "offer", "answer" and "swap_roles"
// envelopes are forwarded to the other side; "@request_relay" is answered with "relay_info" pushed to both
// sides. Rooms end with close descriptions the client classifies: "this room does not exist",
// "room expired", and others ("host left the room", "room is full").
//
// Fault switches for tests ride in the URL path before "/ws/rooms": "/faults/<name>[,<name>...]/ws/rooms".
// They shape what the server sends on that connection: duplicate, binary, fragmented, lowercase, nulldata,
// unknown, malformed, big (a 5,000-byte room_info), huge (a 70,000-byte message first), closefirst (close
// before room_info), relaytoken (a relay_info with a made-up access token), expiry=N (room lifetime in seconds).
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace Merrowgate::DevServer {

class RoomConnection;

struct RoomFaults {
    std::set<std::string> Switches;
    std::optional<int> ExpirySeconds;
    bool Has(const std::string& name) const { return Switches.count(name) != 0; }
    // "duplicate,binary,expiry=2"; unknown names are kept and ignored.
    static RoomFaults Parse(const std::string& list);
};

// What the relay answers for a room: the "relay_info" data text for the host or the joiner.
using RelayInfoProvider = std::function<std::string(const std::string& roomCode, bool forHost)>;

class CoordinationRooms {
public:
    CoordinationRooms(boost::asio::any_io_executor executor, int defaultExpirySeconds);
    ~CoordinationRooms();

    // Until a relay is plugged in, every side gets {"relay_available":false}.
    void SetRelayInfoProvider(RelayInfoProvider provider);

    // Called by the front door with an accepted WebSocket (opaque here).
    void Join(std::shared_ptr<RoomConnection> connection, const std::string& role, const std::optional<std::string>& roomId);

    // From the connections.
    void OnMessage(const std::shared_ptr<RoomConnection>& from, const std::string& text);
    void OnLeft(const std::shared_ptr<RoomConnection>& connection);

    std::size_t RoomCount() const { return rooms_.size(); }

private:
    struct Room;
    std::string NewCode();
    void CloseRoom(const std::string& code, const std::string& description);
    void SendRelayInfo(Room& room);

    boost::asio::any_io_executor executor_;
    int defaultExpirySeconds_;
    RelayInfoProvider relayInfo_;
    std::map<std::string, std::shared_ptr<Room>> rooms_;
};

} // namespace Merrowgate::DevServer
