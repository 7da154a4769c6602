/*
 * Lays the files of a batch end to end in one 64-bit byte space and copies that layout into the
 * manifest for the peer. CreateMap gives each item the half-open range that begins where the
 * previous one ended, so the order of the items fixes every offset. GetNetworkManifest takes those
 * ranges over unchanged and drops the file identity, which stays on the sending side.
 */
#include "Transfer/VirtualBatchMap.h"

#include <limits>

#include "Foundation/Errors.h"
#include "Foundation/Log.h"

namespace Merrowgate::Transfer {

std::ostream& operator<<(std::ostream& os, const TransferItem& item) {
    return os << "TransferItem { AbsolutePath = " << item.AbsolutePath << ", RelativePath = " << item.RelativePath
              << ", Length = " << item.Length << ", LastWriteTimeUtc = " << item.LastWriteTimeUtc.ToIsoString() << " }";
}

std::ostream& operator<<(std::ostream& os, const MappedFile& file) {
    return os << "MappedFile { AbsolutePath = " << file.AbsolutePath << ", RelativePath = " << file.RelativePath
              << ", Length = " << file.Length << ", VirtualStartByte = " << file.VirtualStartByte
              << ", VirtualEndByte = " << file.VirtualEndByte
              << ", LastWriteTimeUtc = " << file.LastWriteTimeUtc.ToIsoString() << " }";
}

NetworkManifest VirtualBatchMap::GetNetworkManifest() const {
    NetworkManifest manifest;
    manifest.BatchId = batchId_;
    manifest.TotalVirtualBytes = totalVirtualBytes_;
    std::vector<NetworkManifestFile> files;
    files.reserve(files_.size());
    for (const auto& file : files_) {
        NetworkManifestFile entry;
        entry.RelativePath = file.RelativePath;
        entry.Length = file.Length;
        entry.VirtualStartByte = file.VirtualStartByte;
        entry.VirtualEndByte = file.VirtualEndByte;
        // Normalised here because the mapped file keeps the time just as the item supplied it.
        entry.LastWriteTimeUtc = file.LastWriteTimeUtc.ToUniversalTime();
        files.push_back(std::move(entry));
    }
    manifest.Files = std::move(files);
    return manifest;
}

VirtualBatchMap VirtualMapper::CreateMap(const std::string& batchId, const std::vector<TransferItem>& items) {
    Log::Information("[Mapper] Creating virtual map for {Count} items, BatchId: {BatchId}", items.size(), batchId);
    std::vector<MappedFile> files;
    files.reserve(items.size());
    std::int64_t offset = 0;
    for (const auto& item : items) {
        // Comparing with the space left keeps the test itself from overflowing: at an offset of
        // maximum minus 10, a length of 10 is accepted and 11 is refused.
        if (item.Length < 0 || item.Length > std::numeric_limits<std::int64_t>::max() - offset)
            throw ArgumentException("The batch is larger than the virtual byte space.");
        // Lengths 5, 0 and 3 give [0,5), [5,5) and [5,8), total 8. An empty file gets an empty
        // range that holds no position.
        files.push_back(MappedFile{item.AbsolutePath, item.RelativePath, item.Length, offset, offset + item.Length,
                                   item.LastWriteTimeUtc, item.Identity});
        offset += item.Length;
    }
    Log::Information("[Mapper] Map created. Total virtual bytes: {TotalBytes}", offset);
    return VirtualBatchMap(batchId, std::move(files), offset);
}

} // namespace Merrowgate::Transfer
