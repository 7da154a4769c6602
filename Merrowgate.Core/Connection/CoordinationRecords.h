#pragma once
// The records that the core exchanges with the coordination server (and, inside its messages, with the other
// side). Their JSON forms are CoordinationJsonContext's. Member names and order are those of the JSON texts.
//
// A text, list or array member without a value (JSON null) is an empty optional. The program never builds
// Offer, Answer or SignalingMessage with empty members.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/DateTimeOffset.h"

namespace Merrowgate::Connection {

// The dialing side's candidates: payload of an "offer" message. Immutable once built.
struct Offer {
    std::optional<std::vector<std::string>> ClientIps;    // required
    std::optional<std::vector<std::int32_t>> ClientPorts; // required
    std::optional<std::string> ClientThumbprint;          // required

    friend bool operator==(const Offer&, const Offer&) = default;
};

// The listening side's reply: payload of an "answer" message. Immutable once built.
struct Answer {
    std::optional<std::vector<std::string>> Candidates; // required
    std::optional<std::string> ServerThumbprint;        // required

    friend bool operator==(const Answer&, const Answer&) = default;
};

// The envelope of every JSON message on the coordination connection. Immutable once built.
struct SignalingMessage {
    std::optional<std::string> Type; // required
    std::optional<std::string> Data; // required; a structured payload is its record's JSON text

    friend bool operator==(const SignalingMessage&, const SignalingMessage&) = default;
};

// Room code and lifetime from the coordination server. Immutable once built.
struct RoomInfo {
    std::optional<std::string> id; // required
    std::int32_t ex = 0;           // required; seconds until the room expires

    friend bool operator==(const RoomInfo&, const RoomInfo&) = default;
};

// Relay details from the coordination server; no member is demanded. Immutable once built.
struct RelayInfo {
    std::optional<bool> relay_available;
    std::optional<std::string> relay_host;
    std::optional<std::int32_t> port;
    std::optional<std::string> token;
    std::optional<std::string> role;
    std::optional<std::string> relay_url_base;
    std::optional<std::string> session_id;

    friend bool operator==(const RelayInfo&, const RelayInfo&) = default;
};

// Payload of a "swap_roles" message. Immutable once built. Build it with Create(), which stamps the
// current UTC time; a default-constructed record (as the reader makes it) has the zero date-time.
struct SwapRolesRequest {
    std::optional<std::string> RequestedBy; // required
    std::optional<std::string> Reason;      // required
    DateTimeOffset RequestedAtUtc;

    static SwapRolesRequest Create(std::string requestedBy, std::string reason) {
        return SwapRolesRequest{std::move(requestedBy), std::move(reason), DateTimeOffset::UtcNow()};
    }

    friend bool operator==(const SwapRolesRequest&, const SwapRolesRequest&) = default;
};

} // namespace Merrowgate::Connection
