#pragma once
// The relay's latch service over HTTP, beside the UDP forwarder:
//
//   GET /latch/sync/{session}/{role}   header x-latch-token: the side's token (Base64)
//       403 unless the token is that role's token; otherwise held until the side's punch datagram has reached
//       the forwarder (200), or 504 after the latch wait.
//   GET /latch/ready/{session}/{role}  same token check; 200 once the side has latched, else 409.
//   POST /latch/sessions               (development only) a new session: {"session_id":…,"a":{relay_info},"b":{…}}
//
// Each session has one token per role: role "a" for the side that dials the relay (the room's host), "b" for
// the side that listens (the joiner). The coordination rooms hand out one session per room.
//
// Fault switches for tests ride in the latch base address: "/faults/<name>[,<name>…]/latch/…":
// ready500 (ready answers 500 with a long multi-line body), hold=MS (sync is held MS more after the latch).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "DevHttp.h"

namespace Merrowgate::DevServer {

class RelayForwarder;

struct RelaySession {
    std::string SessionId;
    std::string TokenA; // Base64
    std::string TokenB;
};

class RelayService {
public:
    // relayHost: the address the forwarder is reached at (written into relay_info).
    RelayService(RelayForwarder& forwarder, std::string relayHost, std::chrono::milliseconds latchWait = std::chrono::seconds(8));

    // The latch service's base address ("http://127.0.0.1:8787"), known once the server listens.
    void SetLatchUrlBase(std::string urlBase);
    // Serves the latch's fault switches ("/faults/<name>,.../latch/..."); only for tests, off by default.
    void EnableFaultSwitches() { faultSwitches_ = true; }

    RelaySession CreateSession();
    // The "relay_info" data text for one side of a room; both sides of a room share one session.
    std::string RelayInfoFor(const std::string& roomCode, bool forHost);

    // The latch requests (held ones included); nothing for requests of other services.
    std::optional<boost::asio::awaitable<DevHttpResponse>> TryHandle(const DevHttpRequest& request);

private:
    boost::asio::awaitable<DevHttpResponse> HandleAsync(DevHttpRequest request);
    std::string RelayInfoJson(const RelaySession& session, bool roleA) const;

    RelayForwarder& forwarder_;
    std::string relayHost_;
    std::chrono::milliseconds latchWait_;
    std::string latchUrlBase_;
    std::map<std::string, RelaySession> sessions_;    // by id
    std::map<std::string, std::string> roomSessions_; // room code → session id
    std::uint64_t created_ = 0;
    bool faultSwitches_ = false;
};

} // namespace Merrowgate::DevServer
