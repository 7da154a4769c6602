/*
 * Pairs two connections in a room and passes text between them. Join makes a room for the "server"
 * role or attaches a "client" to one found by its code, and stores that code on the connection;
 * OnMessage and OnLeft use the stored code to find the room again. A room ends through CloseRoom,
 * either when its host leaves or when its timer fires. The rooms_ map is the state they share and
 * no lock guards it, so calls and timer callbacks must run one at a time. Text going out is shaped
 * by the fault switches of the connection that receives it.
 */
#include "CoordinationRooms.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <random>
#include <sstream>

#include "Foundation/Log.h"
#include "RoomConnection.h"

namespace Merrowgate::DevServer {

// Splits at commas and skips empty items: "duplicate,,expiry=2" gives the one switch "duplicate"
// and ExpirySeconds 2. If "expiry=" comes more than once, the last readable number wins.
RoomFaults RoomFaults::Parse(const std::string& list) {
    RoomFaults faults;
    std::stringstream stream(list);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (item.rfind("expiry=", 0) == 0) {
            try {
                // std::stoi reads leading digits, so "expiry=2x" gives 2, while "expiry=x" or a
                // number too large for int throws and leaves the value as it was. When it stays
                // unset, Join uses the default lifetime.
                faults.ExpirySeconds = std::stoi(item.substr(7));
            } catch (...) {
            }
        } else if (!item.empty()) {
            faults.Switches.insert(item);
        }
    }
    return faults;
}

// Holds its connections by shared pointer, so they live at least as long as the room refers to
// them. Joiner is null until a client joins and again after it leaves.
struct CoordinationRooms::Room {
    std::string Code;
    std::shared_ptr<RoomConnection> Host;
    std::shared_ptr<RoomConnection> Joiner;
    std::unique_ptr<boost::asio::steady_timer> Expiry;
};

namespace {
// The payload goes in as a JSON string, not as a nested object, so a receiver parses twice: once
// for the envelope and once for the text under "Data".
std::string Envelope(const RoomConnection& to, const std::string& type, const std::string& data) {
    boost::json::object envelope;
    bool lower = to.Faults().Has("lowercase");
    envelope[lower ? "type" : "Type"] = type;
    envelope[lower ? "data" : "Data"] = data;
    // Applies to each envelope built for this connection, relay_info included, but not to
    // forwarded messages, which skip this function.
    if (to.Faults().Has("big")) envelope["padding"] = std::string(5000, 'x');
    return boost::json::serialize(envelope);
}

// Sends one message as the connection's faults shape it.
void Deliver(RoomConnection& to, const std::string& text) {
    // "binary" wins when both "binary" and "fragmented" are set.
    auto frame = to.Faults().Has("binary")       ? RoomConnection::Frame::Binary
                 : to.Faults().Has("fragmented") ? RoomConnection::Frame::Fragmented
                                                 : RoomConnection::Frame::Text;
    to.Send(text, frame);
    if (to.Faults().Has("duplicate")) to.Send(text, frame);
}

// Messages that come before a server-made message on a faulty connection.
void DeliverPrelude(RoomConnection& to, const std::string& type) {
    // These go straight to Send as text frames, so "binary", "fragmented" and "duplicate" do not
    // touch them; they shape only the real message that follows.
    const auto& f = to.Faults();
    if (f.Has("huge")) to.Send(std::string(70000, ' ') + "{}", RoomConnection::Frame::Text);
    if (f.Has("unknown")) {
        to.Send(Envelope(to, "mystery", "{}"), RoomConnection::Frame::Text);
        to.Send("   ", RoomConnection::Frame::Text);
    }
    // Stops after the comma with the object still open, so the type can be seen but the text does
    // not parse.
    if (f.Has("malformed")) to.Send("{\"Type\":\"" + type + "\",", RoomConnection::Frame::Text);
    if (f.Has("nulldata")) {
        // Three different nulls: a bare null, an envelope whose data is the string "null", and one
        // whose data is a real JSON null. The last is written by hand because Envelope can only
        // store strings.
        to.Send("null", RoomConnection::Frame::Text);
        to.Send(Envelope(to, type, "null"), RoomConnection::Frame::Text);
        to.Send("{\"Type\":\"" + type + "\",\"Data\":null}", RoomConnection::Frame::Text);
    }
}
} // namespace

CoordinationRooms::CoordinationRooms(boost::asio::any_io_executor executor, int defaultExpirySeconds)
    : executor_(std::move(executor)), defaultExpirySeconds_(defaultExpirySeconds) {
    // A default provider lets SendRelayInfo call relayInfo_ without checking it. For the same
    // reason a replacement must not be an empty function, since calling one throws.
    relayInfo_ = [](const std::string&, bool) { return std::string(R"({"relay_available":false})"); };
}

CoordinationRooms::~CoordinationRooms() = default;

void CoordinationRooms::SetRelayInfoProvider(RelayInfoProvider provider) { relayInfo_ = std::move(provider); }

// Draws until the code is not in rooms_, so a code is unique among open rooms only and may come
// back after its room has closed. Padding keeps six digits: 42 becomes "000042".
std::string CoordinationRooms::NewCode() {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> digits(0, 999999);
    for (;;) {
        char code[8];
        std::snprintf(code, sizeof code, "%06d", digits(random));
        if (!rooms_.count(code)) return code;
    }
}

void CoordinationRooms::Join(std::shared_ptr<RoomConnection> connection, const std::string& role,
                             const std::optional<std::string>& roomId) {
    connection->Role = role;
    if (role == "server") {
        // Returns before a room exists, so there is no entry in rooms_ and no timer to clean up.
        if (connection->Faults().Has("closefirst")) {
            Log::Information("[Rooms] Closing {Connection} before room_info (fault switch)", connection->Name);
            connection->Close(1011, "server closed the room");
            return;
        }
        auto room = std::make_shared<Room>();
        room->Code = NewCode();
        room->Host = connection;
        connection->RoomCode = room->Code;
        int expiry = connection->Faults().ExpirySeconds.value_or(defaultExpirySeconds_);
        // The lifetime counts from creation; neither a joiner nor traffic extends it.
        room->Expiry = std::make_unique<boost::asio::steady_timer>(executor_, std::chrono::seconds(expiry));
        // Captures the code and not the room: the room owns the timer, so a callback that owned
        // the room would keep both alive until the timer ended.
        room->Expiry->async_wait([this, code = room->Code](boost::system::error_code ec) {
            // CloseRoom cancels the timer, which ends the wait with an error; the room is then
            // already gone.
            if (ec) return;
            Log::Information("[Rooms] Room {Code} expired", code);
            CloseRoom(code, "room expired");
        });
        rooms_[room->Code] = room;
        Log::Information("[Rooms] Room {Code} created by {Connection}, expires in {Seconds} s", room->Code, connection->Name, expiry);
        boost::json::object info;
        info["id"] = room->Code;
        info["ex"] = expiry;
        DeliverPrelude(*connection, "room_info");
        Deliver(*connection, Envelope(*connection, "room_info", boost::json::serialize(info)));
        return;
    }
    if (role == "client") {
        // A missing room id and an unknown code end the same way, with the "does not exist" close.
        auto it = roomId ? rooms_.find(*roomId) : rooms_.end();
        if (it == rooms_.end()) {
            Log::Information("[Rooms] {Connection} asked for a room that does not exist", connection->Name);
            connection->Close(1008, "this room does not exist");
            return;
        }
        auto& room = *it->second;
        if (room.Joiner) {
            Log::Information("[Rooms] Room {Code} is full; refusing {Connection}", room.Code, connection->Name);
            connection->Close(1008, "room is full");
            return;
        }
        // Neither side is told of the pairing; the joiner's first message is whatever the host
        // sends or a relay_info.
        room.Joiner = connection;
        connection->RoomCode = room.Code;
        Log::Information("[Rooms] {Connection} joined room {Code}", connection->Name, room.Code);
        return;
    }
    Log::Information("[Rooms] {Connection} asked for an unknown role", connection->Name);
    connection->Close(1008, "unknown role");
}

// Answers the sides present now. A joiner who comes later gets nothing until someone asks again.
void CoordinationRooms::SendRelayInfo(Room& room) {
    for (auto* side : {&room.Host, &room.Joiner}) {
        if (!*side) continue;
        bool forHost = side == &room.Host;
        DeliverPrelude(**side, "relay_info");
        // Asked once for each side present, even when the "relaytoken" switch then replaces the
        // answer with fixed text.
        std::string data = relayInfo_(room.Code, forHost);
        if ((*side)->Faults().Has("relaytoken"))
            data = R"({"relay_available":true,"relay_host":"127.0.0.1","port":9,"token":"ZGV2LXNlY3JldC10b2tlbg==","role":"a",)"
                   R"("relay_url_base":"http://127.0.0.1:9","session_id":"dev-session"})";
        Deliver(**side, Envelope(**side, "relay_info", data));
    }
}

void CoordinationRooms::OnMessage(const std::shared_ptr<RoomConnection>& from, const std::string& text) {
    auto it = rooms_.find(from->RoomCode);
    // Once a room is closed its code is no longer in the map, so late messages are dropped without
    // an answer.
    if (it == rooms_.end()) return;
    auto& room = *it->second;
    // This request is not JSON, so it has to be caught before the parse below.
    if (text == "@request_relay") {
        Log::Information("[Rooms] Relay requested in room {Code} by the {Role}", room.Code, from->Role);
        SendRelayInfo(room);
        return;
    }
    std::string type;
    try {
        auto value = boost::json::parse(text);
        // Keys are compared in lower case, so "Type" and "type" both count. A value that is not an
        // object throws and is dropped as malformed; an object without a string type leaves type
        // empty and fails the next check.
        for (const auto& member : value.as_object()) {
            std::string key(member.key());
            for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key == "type" && member.value().is_string()) type = std::string(member.value().as_string());
        }
    } catch (...) {
        Log::Warning("[Rooms] Dropped a malformed message from {Connection}", from->Name);
        return;
    }
    if (type != "offer" && type != "answer" && type != "swap_roles") {
        Log::Information("[Rooms] Dropped a message of type {Type} from {Connection}", type, from->Name);
        return;
    }
    // Null while no joiner is present. Messages sent then are dropped, not kept for a later
    // joiner.
    auto to = from == room.Host ? room.Joiner : room.Host;
    if (!to) {
        Log::Information("[Rooms] No one to forward {Type} to in room {Code}", type, room.Code);
        return;
    }
    Log::Information("[Rooms] Forwarding {Type} ({Bytes} bytes) in room {Code}", type, text.size(), room.Code);
    // Passes on the original text, not a re-serialized copy, so fields unknown here survive.
    Deliver(*to, text);
}

void CoordinationRooms::OnLeft(const std::shared_ptr<RoomConnection>& connection) {
    auto it = rooms_.find(connection->RoomCode);
    if (it == rooms_.end()) return;
    auto room = it->second;
    if (room->Host == connection) {
        Log::Information("[Rooms] Host left room {Code}", room->Code);
        // Cleared first so that CloseRoom closes only the joiner and not the connection that has
        // just gone.
        room->Host.reset();
        CloseRoom(room->Code, "host left the room");
    } else if (room->Joiner == connection) {
        Log::Information("[Rooms] Joiner left room {Code}", room->Code);
        // The room stays open under the same code and timer, and its place is free for another
        // client.
        room->Joiner.reset();
    }
}

void CoordinationRooms::CloseRoom(const std::string& code, const std::string& description) {
    auto it = rooms_.find(code);
    if (it == rooms_.end()) return;
    // Keeps the room alive past the erase, which also matters because code may refer to the room's
    // own Code, as it does when OnLeft calls.
    auto room = it->second;
    // Erased before the connections are closed, so their later OnLeft calls find no room and a
    // second CloseRoom does nothing.
    rooms_.erase(it);
    if (room->Expiry) room->Expiry->cancel();
    if (room->Host) room->Host->Close(1000, description);
    if (room->Joiner) room->Joiner->Close(1000, description);
    Log::Information("[Rooms] Room {Code} closed: {Reason}", code, description);
}

} // namespace Merrowgate::DevServer
