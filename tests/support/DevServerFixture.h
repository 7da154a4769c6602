#pragma once
// Starts the real development server on 127.0.0.1 with a free port (port 0; the server prints the port it got)
// and stops it by its own pid.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace Merrowgate::Testing {

class DevServerProcess {
public:
    // Throws std::runtime_error when the server does not come up within the time-out.
    explicit DevServerProcess(std::vector<std::string> extraArguments = {});
    ~DevServerProcess();

    std::uint16_t Port() const { return port_; }
    // The STUN responder's port when started with "--stun-port"; 0 otherwise.
    std::uint16_t StunPort() const { return stunPort_; }
    pid_t Pid() const { return process_->Pid(); }
    // "ws://127.0.0.1:PORT": the coordination base address.
    std::string WebSocketBase() const { return "ws://127.0.0.1:" + std::to_string(port_); }
    // "http://127.0.0.1:PORT"
    std::string HttpBase() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The server's log (standard error) so far, for failure messages.
    std::string LogText() const;
    void Stop();

private:
    TempFolder folder_;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
    std::uint16_t stunPort_ = 0;
};

// One server per test suite.
class DevServerFixture : public testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static DevServerProcess& Server() { return *server_; }

private:
    static inline std::unique_ptr<DevServerProcess> server_;
};

} // namespace Merrowgate::Testing
