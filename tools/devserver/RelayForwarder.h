#pragma once
// The relay's UDP side: one port for every relay session. A side latches by sending its punch datagram (its
// token's bytes) from the port its QUIC connection will use; from then on every datagram from that address is
// forwarded to the other side of the same session once that side has latched too. Punch datagrams themselves
// are never forwarded, and datagrams from addresses that have not latched are dropped.
//
// An optional delay per direction stands in for a long path (tests of loss and delay). Runs on the development
// server's single-threaded io_context; nothing here is thread-safe.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Merrowgate::DevServer {

struct RelayForwarderOptions {
    std::string Host = "127.0.0.1";
    std::uint16_t Port = 0; // 0: any free port
    std::chrono::milliseconds Delay{0}; // added to every forwarded datagram
};

class RelayForwarder {
public:
    RelayForwarder(boost::asio::any_io_executor executor, RelayForwarderOptions options);
    ~RelayForwarder();
    RelayForwarder(const RelayForwarder&) = delete;
    RelayForwarder& operator=(const RelayForwarder&) = delete;

    std::uint16_t Port() const;

    // The two sides of a session, each known by its token's bytes. Replaces a session of the same id.
    void AddSession(const std::string& sessionId, const std::string& tokenBytesA, const std::string& tokenBytesB);
    void RemoveSession(const std::string& sessionId);

    // role: "a" or "b".
    bool IsLatched(const std::string& sessionId, const std::string& role) const;
    std::uint64_t PunchCount(const std::string& sessionId, const std::string& role) const;
    // True once the side has latched; false when the time-out passed first.
    boost::asio::awaitable<bool> WaitLatchedAsync(std::string sessionId, std::string role, std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Merrowgate::DevServer
