#pragma once
// The development server's front door: one TCP listener that hands WebSocket upgrades on "/ws/rooms" to the
// coordination rooms and every other HTTP request to the registered services, in order of registration.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DevHttp.h"

namespace boost::asio {
class io_context;
}

namespace Merrowgate::DevServer {

class CoordinationRooms;

struct DevServerOptions {
    std::string Host = "127.0.0.1";
    std::uint16_t Port = 8787; // 0: any free port
    int RoomExpirySeconds = 300;
    // Serves the fault switches ("/faults/<name>,.../ws/rooms"); only for tests, off unless asked for.
    bool EnableFaultSwitches = false;
    // With both set, every connection is TLS (https and wss).
    std::string TlsCertificateFile;
    std::string TlsKeyFile;
};

class DevServer {
public:
    DevServer(boost::asio::io_context& context, DevServerOptions options);
    ~DevServer();

    // Services answer the plain HTTP requests; the first that returns a response wins, else 404.
    void AddHttpHandler(DevHttpHandler handler);
    // Services that answer some requests later (held requests); asked before the plain ones.
    void AddAsyncHttpHandler(DevHttpAsyncHandler handler);
    CoordinationRooms& Rooms();

    // Binds and starts accepting; returns the port actually bound.
    std::uint16_t Start();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Merrowgate::DevServer
