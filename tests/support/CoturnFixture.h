#pragma once
// Starts coturn (Debian's turnserver) as a STUN-only server on 127.0.0.1 with a free port, waits until it answers
// a Binding request, and stops it by its own pid. Tests skip when turnserver is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace Merrowgate::Testing {

// Debian's turnserver.
inline constexpr const char* TurnServerProgram = "/usr/bin/turnserver";

// turnserver's arguments for a STUN-only server on address:port that keeps its log and pid files in `folder`.
std::vector<std::string> StunOnlyTurnServerArguments(const std::string& address, std::uint16_t port,
                                                     const std::filesystem::path& folder);

// Sends STUN Binding requests to the IPv4 address:port until one is answered (true), the process ends or the
// time-out passes. The socket lives in the calling thread's network namespace.
bool WaitForStunAnswer(const std::string& address, std::uint16_t port, ChildProcess& process, std::chrono::milliseconds timeout);

class CoturnProcess {
public:
    static bool IsInstalled();
    // Throws std::runtime_error when it does not come up.
    CoturnProcess();
    ~CoturnProcess();
    std::uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    TempFolder folder_;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

class CoturnFixture : public testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static CoturnProcess* Server() { return server_.get(); }

protected:
    void SetUp() override {
        if (!server_) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed; scripts/install-deps.sh installs it";
    }

private:
    static inline std::unique_ptr<CoturnProcess> server_;
};

} // namespace Merrowgate::Testing
