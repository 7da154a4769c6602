/*
 * Finds a free loopback port, starts turnserver on it and sends STUN requests until one is
 * answered. The CoturnProcess constructor joins these steps and starts over with a new port when
 * no answer comes. The fixture keeps one process for a whole suite and leaves it null when the
 * program is absent.
 */
#include "support/CoturnFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>

namespace Merrowgate::Testing {

namespace {
// A port that is free for both UDP and TCP on 127.0.0.1 right now.
std::uint16_t FreePort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a UDP port. getsockname then writes it into `address`, and
        // the TCP bind below tries that same number.
        address.sin_port = 0;
        bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length);
        int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool tcpFree = bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(tcp);
        // Both sockets must be closed for the server to bind the port. Another process can take it
        // in between, which is one reason the constructor tries more than once.
        close(udp);
        if (tcpFree) return ntohs(address.sin_port);
    }
    throw std::runtime_error("no free port");
}
} // namespace

std::vector<std::string> StunOnlyTurnServerArguments(const std::string& address, std::uint16_t port,
                                                     const std::filesystem::path& folder) {
    return {"-n", "-S", "-L", address, "-p", std::to_string(port), "--no-tls", "--no-dtls", "--no-cli", "--no-rfc5780",
            "--simple-log", "--log-file", (folder / "turn.log").string(), "--pidfile", (folder / "turn.pid").string()};
}

bool WaitForStunAnswer(const std::string& address, std::uint16_t port, ChildProcess& process, std::chrono::milliseconds timeout) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &server.sin_addr);
    server.sin_port = htons(port);
    // A bare 20-byte STUN header without attributes; its last 12 bytes are the transaction id,
    // filled with random values below.
    unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::random_device rd;
    for (int i = 8; i < 20; ++i) request[i] = static_cast<unsigned char>(rd());
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool answered = false;
    // A server that has exited cannot answer, so the loop ends early instead of using up the
    // time-out.
    while (!answered && std::chrono::steady_clock::now() < deadline && process.IsRunning()) {
        sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        pollfd p{fd, POLLIN, 0};
        // The 100 ms wait also sets the pace of resending, as requests sent before the server
        // listens are lost. Every send carries the same id, so a late answer to an earlier one
        // counts too.
        if (poll(&p, 1, 100) == 1) {
            unsigned char answer[1500];
            auto n = recv(fd, answer, sizeof answer, 0);
            // The length is tested first, so a failed or short receive does not lead to reading
            // unset bytes.
            answered = n >= 20 && answer[0] == 0x01 && answer[1] == 0x01;
        }
    }
    close(fd);
    return answered;
}

bool CoturnProcess::IsInstalled() { return std::filesystem::exists(TurnServerProgram); }

CoturnProcess::CoturnProcess() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = FreePort();
        process_ = std::make_unique<ChildProcess>(TurnServerProgram, StunOnlyTurnServerArguments("127.0.0.1", port_, folder_.Path()),
                                                  folder_ / "turn.stderr");
        if (WaitForStunAnswer("127.0.0.1", port_, *process_, std::chrono::seconds(10))) return;
        // Ends this attempt's process before the next one reuses the same folder.
        process_->Stop();
    }
    throw std::runtime_error("coturn did not start");
}

// The server stops before folder_, which holds its log and pid files, is destroyed.
CoturnProcess::~CoturnProcess() {
    if (process_) process_->Stop();
}

void CoturnFixture::SetUpTestSuite() {
    if (!server_ && CoturnProcess::IsInstalled()) server_ = std::make_unique<CoturnProcess>();
}

void CoturnFixture::TearDownTestSuite() { server_.reset(); }

} // namespace Merrowgate::Testing
