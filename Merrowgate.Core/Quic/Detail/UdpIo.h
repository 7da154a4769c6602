#pragma once
// Batched UDP system calls: recvmmsg with GRO on receive, sendmsg with GSO (UDP_SEGMENT) on send.
// Only for Quic/*.cpp.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merrowgate::Quic::Detail::UdpIo {

// Every receive buffer is at least this large: with GRO the kernel coalesces packets into one
// buffer and silently truncates what does not fit.
inline constexpr std::size_t ReceiveBufferSize = 64 * 1024;
inline constexpr std::size_t MaxGsoSegments = 64;
inline constexpr std::size_t MaxGsoBytes = 65000;

// Enlarges the socket buffers and turns on GRO where the kernel offers it.
void ConfigureSocket(int fd);

struct SendOutcome {
    std::size_t SentBytes = 0;
    bool WouldBlock = false;
};

// Sends data as consecutive datagrams of segmentSize bytes (the last may be shorter) with one GSO
// call, or one datagram per call when GSO is unavailable (gsoEnabled is cleared on the first EIO).
// Errors other than EAGAIN count as sent: UDP loss is the transport's business.
SendOutcome SendBatch(int fd, const sockaddr* to, socklen_t toLength, const std::uint8_t* data, std::size_t size,
                      std::size_t segmentSize, bool& gsoEnabled);

// Errors a UDP socket reports for one datagram (mostly ICMP answers to an earlier send); the socket
// itself is fine.
bool IsTransient(int error);

struct Datagram {
    const std::uint8_t* Data = nullptr;
    std::size_t Size = 0;
    std::size_t SegmentSize = 0; // GRO: consecutive packets of this size (last may be shorter)
    sockaddr_storage From{};
    socklen_t FromLength = 0;
};

// Reads up to a batch of datagrams without blocking. Returns false when the socket has nothing more
// (EAGAIN) or failed with an error that is not caused by ICMP.
class Receiver {
public:
    explicit Receiver(std::size_t batch = 16);
    ~Receiver();
    // Fills `out` (cleared first). Returns the number of datagrams; 0 when nothing is pending.
    // Sets fatal when the socket failed for good.
    std::size_t Receive(int fd, std::vector<Datagram>& out, bool& fatal);
    // Whether the last Receive found the socket empty before its batch was full.
    bool Drained() const noexcept { return drained_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool drained_ = true;
};

} // namespace Merrowgate::Quic::Detail::UdpIo
