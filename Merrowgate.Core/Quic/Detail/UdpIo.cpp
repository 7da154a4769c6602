/*
 * Moves UDP datagrams in bulk through Linux socket calls, without ever blocking in them. On the
 * way out, a run of equal-sized packets goes to the kernel as one segmented send, or one datagram
 * at a time once segmentation has been refused. On the way in, one call fills many fixed buffers,
 * and each result carries the segment size by which a coalesced buffer can be split again.
 * Configuring the socket first asks for that coalescing and for large buffers. Losses are left to
 * QUIC; only a full socket buffer or a fatal receive error is reported to the caller.
 */
#include "Quic/Detail/UdpIo.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace Merrowgate::Quic::Detail::UdpIo {

namespace {
constexpr int SocketBufferBytes = 8 * 1024 * 1024;

// If both attempts fail, the socket just keeps the buffer size it had.
void SetBuffer(int fd, int option, int forceOption) {
    int size = SocketBufferBytes;
    // The forcing variant passes the system cap where the process may; otherwise the kernel clamps.
    if (::setsockopt(fd, SOL_SOCKET, forceOption, &size, sizeof(size)) != 0)
        ::setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size));
}

} // namespace

// EAGAIN is not in the list, so a caller must test for it first, as Receive does; otherwise an
// empty socket would count as a fatal error.
bool IsTransient(int error) {
    switch (error) {
    case ECONNREFUSED: case EHOSTUNREACH: case ENETUNREACH: case EHOSTDOWN: case ENETDOWN:
    case ECONNRESET: case EMSGSIZE: case EPERM: case EACCES: case ENOBUFS: case EINTR: case ETIMEDOUT:
    case ENOPROTOOPT: case EPROTO: case EINVAL: case EADDRNOTAVAIL:
        return true;
    default:
        return false;
    }
}

void ConfigureSocket(int fd) {
    SetBuffer(fd, SO_RCVBUF, SO_RCVBUFFORCE);
    SetBuffer(fd, SO_SNDBUF, SO_SNDBUFFORCE);
    int on = 1;
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
}

// Needs a segmentSize above zero, since a step of zero bytes would never end the loop, and one
// that fits 16 bits. When WouldBlock is set, SentBytes marks where the caller has to resume.
// gsoEnabled belongs to the caller, so a refusal also holds for later calls.
SendOutcome SendBatch(int fd, const sockaddr* to, socklen_t toLength, const std::uint8_t* data, std::size_t size,
                      std::size_t segmentSize, bool& gsoEnabled) {
    SendOutcome outcome;
    while (outcome.SentBytes < size) {
        const std::uint8_t* start = data + outcome.SentBytes;
        const std::size_t left = size - outcome.SentBytes;
        const bool useGso = gsoEnabled && left > segmentSize;
        // With 3000 bytes and a segment size of 1200, GSO passes all 3000 in one call; without it
        // the loop sends 1200, 1200 and 600.
        const std::size_t length = useGso ? left : std::min(left, segmentSize);

        iovec iov{const_cast<std::uint8_t*>(start), length};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(to);
        msg.msg_namelen = toLength;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        if (useGso) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto segment = static_cast<std::uint16_t>(segmentSize);
            std::memcpy(CMSG_DATA(cm), &segment, sizeof(segment));
        }
        ssize_t sent;
        do {
            sent = ::sendmsg(fd, &msg, MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                outcome.WouldBlock = true;
                return outcome;
            }
            if (useGso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
                gsoEnabled = false; // the device or kernel refuses GSO: one datagram per call from now on
                // SentBytes has not moved, so the same bytes are tried again in single datagrams.
                continue;
            }
            // Lost datagram (unreachable, refused, ...): QUIC recovers.
        }
        // Failed sends are counted too, so SentBytes means bytes dealt with, not bytes delivered.
        outcome.SentBytes += length;
    }
    return outcome;
}

// Slot i of each array belongs to the same message of a batch.
struct Receiver::Impl {
    std::size_t Batch;
    std::unique_ptr<std::uint8_t[]> Buffers; // not zeroed: a fresh megabyte per socket costs more than a handshake's maths
    std::vector<mmsghdr> Messages;
    std::vector<iovec> Vectors;
    std::vector<sockaddr_storage> Addresses;
    std::vector<std::array<char, CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int))>> Controls;
};

Receiver::Receiver(std::size_t batch) : impl_(std::make_unique<Impl>()) {
    impl_->Batch = batch;
    impl_->Buffers = std::make_unique_for_overwrite<std::uint8_t[]>(batch * ReceiveBufferSize);
    impl_->Messages.resize(batch);
    impl_->Vectors.resize(batch);
    impl_->Addresses.resize(batch);
    impl_->Controls.resize(batch);
}

Receiver::~Receiver() = default;

// The Data pointers in out point into the receiver's own buffers, so they hold only until the next
// call. A return of 0 with fatal unset means that nothing usable was read.
std::size_t Receiver::Receive(int fd, std::vector<Datagram>& out, bool& fatal) {
    out.clear();
    fatal = false;
    drained_ = true;
    auto& d = *impl_;
    for (std::size_t i = 0; i < d.Batch; ++i) {
        d.Vectors[i] = iovec{d.Buffers.get() + i * ReceiveBufferSize, ReceiveBufferSize};
        msghdr& h = d.Messages[i].msg_hdr;
        // The kernel overwrites the name and control lengths and the flags, so the headers are
        // rebuilt before each call.
        h = msghdr{};
        h.msg_name = &d.Addresses[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &d.Vectors[i];
        h.msg_iovlen = 1;
        h.msg_control = d.Controls[i].data();
        h.msg_controllen = d.Controls[i].size();
        d.Messages[i].msg_len = 0;
    }
    int count;
    for (;;) {
        count = ::recvmmsg(fd, d.Messages.data(), static_cast<unsigned>(d.Batch), MSG_DONTWAIT, nullptr);
        if (count >= 0) {
            // A full batch may have left more datagrams waiting; a shorter one means the queue ran
            // empty.
            drained_ = static_cast<std::size_t>(count) < d.Batch;
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (IsTransient(errno)) continue; // an ICMP error queued on the socket: read on
        fatal = true;
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const msghdr& h = d.Messages[i].msg_hdr;
        Datagram datagram;
        datagram.Data = d.Buffers.get() + static_cast<std::size_t>(i) * ReceiveBufferSize;
        datagram.Size = d.Messages[i].msg_len;
        // Stands unless a GRO message gives a smaller step: 3000 bytes with a segment of 1200 hold
        // packets of 1200, 1200 and 600.
        datagram.SegmentSize = datagram.Size;
        if (h.msg_flags & MSG_TRUNC) continue; // cannot happen with 64 KiB buffers; never hand on a cut datagram
        for (cmsghdr* cm = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                int segment = 0;
                std::memcpy(&segment, CMSG_DATA(cm), sizeof(segment));
                if (segment > 0) datagram.SegmentSize = static_cast<std::size_t>(segment);
            }
        }
        std::memcpy(&datagram.From, &d.Addresses[i], sizeof(sockaddr_storage));
        datagram.FromLength = h.msg_namelen;
        out.push_back(datagram);
    }
    return out.size();
}

} // namespace Merrowgate::Quic::Detail::UdpIo
