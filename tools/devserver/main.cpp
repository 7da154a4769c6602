// Development server: stands in for the services the program talks to but does not contain.
//
//   tallowick-devserver [--host 127.0.0.1] [--port 8787] [--stun-port N] [--room-expiry SECONDS]
//                       [--tls-cert PEM --tls-key PEM]   (then everything is served over TLS: wss://, https://)
//                       [--relay-host ADDRESS] [--relay-port N] [--relay-delay-ms N] [--relay-latch-wait-ms N]
//   The relay's UDP forwarder listens on the relay host (default: --host) and port (default: any free port);
//   --relay-delay-ms adds that delay to every forwarded datagram; --relay-latch-wait-ms bounds how long a latch
//   "sync" waits for the side's punch datagram (default 8000).
//   --enable-fault-switches serves the fault switches under "/faults/..." (for tests only; off by default).
//
// The first line on standard output is "listening HOST:PORT" (port 0 picks a free port, which test fixtures
// read from that line); one line per service with its address follows (coordination, STUN, relay, account
// service, update feed), then one line per test account of the account service ("test account: EMAIL password
// PASSWORD[ code CODE]  (what it does)"). Logs go to standard error; a port that is taken is one line there, and exit code 1.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "AccountService.h"
#include "UpdateFeed.h"
#include "CoordinationRooms.h"
#include "DevServer.h"
#include "Foundation/Log.h"
#include "RelayForwarder.h"
#include "RelayService.h"
#include "StunResponder.h"

using namespace Merrowgate;
using namespace Merrowgate::DevServer;

namespace {
int Usage() {
    std::fprintf(stderr, "usage: tallowick-devserver [--host ADDRESS] [--port N] [--stun-port N] [--room-expiry SECONDS]\n"
                         "                           [--tls-cert PEM --tls-key PEM]\n"
                         "                           [--relay-host ADDRESS] [--relay-port N] [--relay-delay-ms N] [--relay-latch-wait-ms N]\n"
                         "                           [--enable-fault-switches]\n");
    return 2;
}

// What went wrong, in one line: a system error's own text without the library's source location.
std::string Reason(const std::exception& e) {
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&e)) return system->code().message();
    return e.what();
}

std::string InstanceId() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string id;
    for (int i = 0; i < 8; ++i) id += "0123456789abcdef"[digit(device)];
    return id;
}
} // namespace

int main(int argc, char** argv) {
    DevServerOptions options;
    // --tls-cert and --tls-key go together.
    std::optional<int> stunPort;
    RelayForwarderOptions relayOptions;
    std::optional<std::string> relayHost;
    std::chrono::milliseconds latchWait{8000};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        try {
            if (arg == "--host") {
                auto v = value();
                if (!v) return Usage();
                options.Host = *v;
            } else if (arg == "--port") {
                auto v = value();
                if (!v) return Usage();
                int port = std::stoi(*v);
                if (port < 0 || port > 65535) return Usage();
                options.Port = static_cast<std::uint16_t>(port);
            } else if (arg == "--stun-port") {
                auto v = value();
                if (!v) return Usage();
                stunPort = std::stoi(*v);
                if (*stunPort < 0 || *stunPort > 65535) return Usage();
            } else if (arg == "--tls-cert" || arg == "--tls-key") {
                auto v = value();
                if (!v) return Usage();
                (arg == "--tls-cert" ? options.TlsCertificateFile : options.TlsKeyFile) = *v;
            } else if (arg == "--relay-host") {
                auto v = value();
                if (!v) return Usage();
                relayHost = *v;
            } else if (arg == "--relay-latch-wait-ms") {
                auto v = value();
                if (!v) return Usage();
                latchWait = std::chrono::milliseconds(std::stoi(*v));
                if (latchWait.count() < 0) return Usage();
            } else if (arg == "--relay-port" || arg == "--relay-delay-ms") {
                auto v = value();
                if (!v) return Usage();
                int number = std::stoi(*v);
                if (number < 0 || number > 65535) return Usage();
                if (arg == "--relay-port") relayOptions.Port = static_cast<std::uint16_t>(number);
                else relayOptions.Delay = std::chrono::milliseconds(number);
            } else if (arg == "--enable-fault-switches") {
                options.EnableFaultSwitches = true;
            } else if (arg == "--room-expiry") {
                auto v = value();
                if (!v) return Usage();
                options.RoomExpirySeconds = std::stoi(*v);
            } else {
                return Usage();
            }
        } catch (const std::exception&) {
            return Usage();
        }
    }

    if (options.TlsCertificateFile.empty() != options.TlsKeyFile.empty()) return Usage();
    Log::SetMinimumLevel(Log::Level::Debug);
    Log::SetGlobalProperty("ProcessId", std::to_string(::getpid()));
    Log::SetGlobalProperty("InstanceId", InstanceId());
    Log::SetGlobalProperty("AppVersion", TALLOWICK_DEVSERVER_VERSION);
    boost::asio::io_context context;
    Merrowgate::DevServer::DevServer server(context, options);
    // Services: one line each.
    // server.AddHttpHandler(...);
    relayOptions.Host = relayHost.value_or(options.Host);
    std::unique_ptr<RelayForwarder> forwarder;
    try {
        forwarder = std::make_unique<RelayForwarder>(context.get_executor(), relayOptions);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tallowick-devserver: relay port %s:%u not available: %s\n", relayOptions.Host.c_str(), relayOptions.Port,
                     Reason(e).c_str());
        return 1;
    }
    RelayService relay(*forwarder, relayOptions.Host, latchWait);
    if (options.EnableFaultSwitches) relay.EnableFaultSwitches();
    server.AddAsyncHttpHandler([&relay](const DevHttpRequest& request) { return relay.TryHandle(request); });
    server.Rooms().SetRelayInfoProvider([&relay](const std::string& room, bool forHost) { return relay.RelayInfoFor(room, forHost); });
    server.AddHttpHandler(MakeAccountService());
    server.AddHttpHandler(MakeUpdateFeed());

    std::uint16_t port = 0;
    try {
        port = server.Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tallowick-devserver: cannot listen on %s:%u: %s\n", options.Host.c_str(), options.Port, Reason(e).c_str());
        return 1;
    }
    std::unique_ptr<StunResponder> stun;
    if (stunPort) {
        try {
            stun = std::make_unique<StunResponder>(context, options.Host, static_cast<std::uint16_t>(*stunPort));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tallowick-devserver: STUN port %d not available (%s); going on without STUN\n", *stunPort,
                         Reason(e).c_str());
        }
    }
    const std::string host = options.Host.find(':') != std::string::npos ? "[" + options.Host + "]" : options.Host;
    std::printf("listening %s:%u\n", host.c_str(), port);
    const bool tls = !options.TlsCertificateFile.empty();
    std::printf("coordination: %s://%s:%u  (rooms at /ws/rooms)\n", tls ? "wss" : "ws", host.c_str(), port);
    if (stun) std::printf("stun: %s:%u\n", host.c_str(), stun->Port());
    relay.SetLatchUrlBase(std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port));
    const std::string udpHost = relayOptions.Host.find(':') != std::string::npos ? "[" + relayOptions.Host + "]" : relayOptions.Host;
    std::printf("relay: udp %s:%u, latch %s://%s:%u/latch/\n", udpHost.c_str(), forwarder->Port(), tls ? "https" : "http", host.c_str(), port);
    std::printf("account service: %s://%s:%u/api/\n", tls ? "https" : "http", host.c_str(), port);
    std::printf("update feed: %s://%s:%u/updates/\n", tls ? "https" : "http", host.c_str(), port);
    for (const auto& account : TestAccounts) {
        std::string line = "test account: " + std::string(account.Email) + " password " + std::string(account.Password);
        if (!account.TwoFactorCode.empty()) line += " code " + std::string(account.TwoFactorCode);
        std::printf("%s  (%s)\n", line.c_str(), std::string(account.Note).c_str());
    }
    std::fflush(stdout);
    Log::Information("[DevServer] Serving on {Host}:{Port}", host, port);

    boost::asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });
    context.run();
    return 0;
}
