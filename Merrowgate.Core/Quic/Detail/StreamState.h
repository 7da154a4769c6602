#pragma once
// The state of one stream as the connection keeps it: received bytes not yet read, written bytes kept
// until acknowledged, and the two directions' failures; and the stream bytes offered to the next packet.
// Everything here is touched only on the owning endpoint's strand. Only for Quic/*.cpp.
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Quic/Detail/Common.h"

namespace Merrowgate::Quic::Detail {

// Fixed-size buffers for stream bytes, reused so that a bulk transfer does not allocate (and fault
// in fresh pages) for every block. Received bytes sit in shared blocks, which the stream may hand to the
// application whole (QuicStream::ReadBlocksAsync): such a block comes back here when its last holder lets
// go of it, on whatever thread that is, so the free list is guarded and the pool outlives the connection
// for as long as a block is out.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
public:
    static constexpr std::size_t BlockSize = 256 * 1024;

    static std::shared_ptr<BlockPool> Create() { return std::shared_ptr<BlockPool>(new BlockPool()); }

    std::unique_ptr<std::uint8_t[]> Take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                auto block = std::move(free_.back());
                free_.pop_back();
                return block;
            }
        }
        return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[BlockSize]);
    }
    void Give(std::unique_ptr<std::uint8_t[]> block) {
        if (!block) return;
        std::lock_guard lock(mutex_);
        if (free_.size() < MaxFree) free_.push_back(std::move(block));
    }
    // A block that returns to the pool when its last holder lets go of it.
    std::shared_ptr<std::uint8_t[]> TakeShared() {
        return std::shared_ptr<std::uint8_t[]>(Take().release(),
                                               [pool = shared_from_this()](std::uint8_t* data) { pool->Give(std::unique_ptr<std::uint8_t[]>(data)); });
    }

private:
    BlockPool() = default;
    static constexpr std::size_t MaxFree = 64;
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

struct StreamState {
    StreamState(std::int64_t id, const Strand& strand) : Id(id), Readable(strand), Writable(strand) {}

    std::int64_t Id;

    // Receiving: bytes in arrival order, not yet read, in pool blocks. A block may be shared with the
    // application (bytes in front of RxFrontOffset handed over); only bytes past Size are written here.
    struct Chunk {
        std::shared_ptr<std::uint8_t[]> Data;
        std::size_t Size = 0;
    };
    std::deque<Chunk> RxChunks;
    std::size_t RxFrontOffset = 0;
    std::size_t RxBuffered = 0;
    // A parked reader is woken once this many bytes are buffered (or the stream ends or fails): a reader
    // that fills a large buffer is not woken for every packet that arrives.
    std::size_t RxWakeAt = 1;
    bool RxFin = false;     // the peer finished and every byte has arrived
    bool ReadShut = false;  // this side stopped reading (abort, release)
    std::optional<Failure> ReadFailure;

    // Sending: bytes kept until acknowledged (ngtcp2 retransmits from them). A block is a pool block that
    // writes are copied into, or a buffer the application handed over whole (Owned, never written to).
    struct Block {
        std::unique_ptr<std::uint8_t[]> Data;
        std::shared_ptr<const std::byte[]> Owned;
        std::size_t Size = 0;
        std::size_t Capacity = 0;
        std::uint64_t Offset = 0; // stream offset of the first byte

        const std::uint8_t* Bytes() const noexcept {
            return Owned ? reinterpret_cast<const std::uint8_t*>(Owned.get()) : Data.get();
        }
    };
    std::deque<Block> TxBlocks;
    std::uint64_t TxAcked = 0; // everything below is acknowledged
    std::uint64_t TxSent = 0;  // everything below was handed to ngtcp2
    std::uint64_t TxEnd = 0;   // everything below was written by the application
    bool FinQueued = false;
    bool OpenFramePending = false; // an empty write before any data: one 0-length STREAM frame opens it at the peer
    bool FinSent = false;
    bool InSendQueue = false;
    std::optional<Failure> WriteFailure;

    bool Closed = false;   // ngtcp2 closed the stream
    bool Released = false; // the application released it

    Signal Readable;
    Signal Writable;

    bool HasUnsent() const noexcept { return TxSent < TxEnd || (FinQueued && !FinSent) || OpenFramePending; }
};

// The stream bytes offered to the next packet (ngtcp2_conn_writev_stream): from the first stream in the
// send queue that has bytes or a FIN to send and the credit to send them. Without a stream the packet
// carries only what the connection itself has to send (acknowledgements, flow control, handshake).
struct StreamData {
    std::shared_ptr<StreamState> Stream;
    std::int64_t Id = -1;
    std::array<ngtcp2_vec, 16> Vecs{};
    std::size_t Count = 0;
    bool Fin = false;

    std::uint32_t Flags() const noexcept {
        return NGTCP2_WRITE_STREAM_FLAG_MORE | (Fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0u);
    }
};

} // namespace Merrowgate::Quic::Detail
