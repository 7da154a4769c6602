#pragma once
// The packets of one GSO send: written one after another into one buffer, all of one segment size but
// the last, which may be shorter and then ends the batch. Only for Quic/*.cpp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace Merrowgate::Quic::Detail {

class PacketBatch {
public:
    // Empties the batch and makes room for maxPackets packets of up to packetSize bytes. The buffer is
    // kept between sends and not zeroed.
    void Prepare(std::size_t packetSize, std::size_t maxPackets) {
        packetSize_ = packetSize;
        maxPackets_ = maxPackets;
        if (capacity_ < packetSize * maxPackets) {
            capacity_ = packetSize * maxPackets;
            buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
        }
        Clear();
    }

    // Where the next packet is written (room for PacketSize() bytes).
    std::uint8_t* Next() noexcept { return buffer_.get() + size_; }
    std::size_t PacketSize() const noexcept { return packetSize_; }

    // A packet larger than the segment size cannot join: the batch is sent first and the packet starts
    // the next one (Clear(carried)).
    bool Fits(std::size_t packet) const noexcept { return packets_ == 0 || packet <= segment_; }
    // Counts in the packet just written at Next(); true when the batch is complete: full, or ended by a
    // shorter packet.
    bool Add(std::size_t packet) noexcept {
        if (packets_ == 0) segment_ = packet;
        size_ += packet;
        ++packets_;
        return packets_ == maxPackets_ || packet < segment_;
    }
    // Forgets the packets (after sending them). A packet of `carried` bytes written at Next() but not
    // added moves to the front, where Next() finds it again.
    void Clear(std::size_t carried = 0) noexcept {
        if (carried > 0) std::memmove(buffer_.get(), buffer_.get() + size_, carried);
        size_ = 0;
        packets_ = 0;
        segment_ = 0;
    }

    bool Empty() const noexcept { return packets_ == 0; }
    const std::uint8_t* Data() const noexcept { return buffer_.get(); }
    std::size_t Size() const noexcept { return size_; }
    std::size_t Segment() const noexcept { return segment_; }

private:
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t packetSize_ = 0;
    std::size_t maxPackets_ = 1;
    std::size_t size_ = 0;
    std::size_t packets_ = 0;
    std::size_t segment_ = 0;
};

} // namespace Merrowgate::Quic::Detail
