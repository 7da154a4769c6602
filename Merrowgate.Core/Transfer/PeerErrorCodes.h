#pragma once
// The peer protocol's application error codes, carried by stream aborts and connection closes, and the
// reading of a QUIC failure in their terms. The QUIC layer only carries the numbers; what they mean to
// a peer session is decided here.
#include <cstdint>

#include "Quic/QuicErrc.h"

namespace Merrowgate::Transfer::PeerErrorCodes {

inline constexpr std::uint64_t StreamReleased = 10;        // a stream released while open, a cancelled pending operation
inline constexpr std::uint64_t ConnectionReleased = 11;    // a connection released without an explicit close
inline constexpr std::uint64_t Paused = 16;                // a file stream ended by a pause
inline constexpr std::uint64_t Cancelled = 17;             // a file stream ended by a cancel or refused
inline constexpr std::uint64_t LeaveRoomStream = 18;       // streams aborted because a side leaves the room
inline constexpr std::uint64_t LeaveRoomConnection = 4608; // connection closed because a side leaves the room

// The peer left the room: it aborted a stream with 18 or closed the connection with 4608.
inline bool IsPeerLeft(const Quic::QuicException& error) noexcept {
    const auto code = error.ApplicationErrorCode();
    if (!code || !error.ByPeer()) return false;
    return (error.Kind() == Quic::QuicErrc::StreamAborted && *code == LeaveRoomStream) ||
           (error.Kind() == Quic::QuicErrc::ConnectionClosed && *code == LeaveRoomConnection);
}

// A failure that carries a room-exit code, whichever side aborted or closed with it.
inline bool HasRoomExitCode(const Quic::QuicException& error) noexcept {
    const auto code = error.ApplicationErrorCode();
    return code && (*code == LeaveRoomStream || *code == LeaveRoomConnection);
}

} // namespace Merrowgate::Transfer::PeerErrorCodes
