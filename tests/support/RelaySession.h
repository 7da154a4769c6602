#pragma once
// Relay latch sessions at the development server: the values each side's signalling would hand it.
#include <string>

namespace Merrowgate::Testing {

class DevServerProcess;
class IoThread;

// One side's relay values as the server's "/latch/sessions" answer gives them.
struct RelaySide {
    std::string Host;
    int Port = 0;
    std::string Token;
    std::string UrlBase;
    std::string SessionId;
};

// A is the dialing side's half ("a"), B the listening side's ("b").
struct RelaySessionPair {
    RelaySide A;
    RelaySide B;
};

// Opens a new latch session on the server; an answer other than 200 fails the test.
RelaySessionPair NewRelaySession(IoThread& io, const DevServerProcess& server);

} // namespace Merrowgate::Testing
