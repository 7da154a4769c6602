#pragma once
// A batch's virtual byte space: every file of the batch occupies one contiguous range, in map order.
#include <cstdint>
#include <string>
#include <vector>

#include "Transfer/CoreRecords.h"
#include "Transfer/TransferItem.h"

namespace Merrowgate::Transfer {

class VirtualBatchMap {
public:
    VirtualBatchMap(std::string batchId, std::vector<MappedFile> files, std::int64_t totalVirtualBytes)
        : batchId_(std::move(batchId)), files_(std::move(files)), totalVirtualBytes_(totalVirtualBytes) {}

    const std::string& BatchId() const noexcept { return batchId_; }
    const std::vector<MappedFile>& Files() const noexcept { return files_; }
    std::int64_t TotalVirtualBytes() const noexcept { return totalVirtualBytes_; }

    // The description sent to the peer: every file in map order without its absolute path.
    NetworkManifest GetNetworkManifest() const;

private:
    std::string batchId_;
    std::vector<MappedFile> files_;
    std::int64_t totalVirtualBytes_ = 0;
};

class VirtualMapper {
public:
    // Places the items one after another, in the order given, starting at 0.
    // Throws ArgumentException when the lengths overflow the 64-bit space or one is negative.
    static VirtualBatchMap CreateMap(const std::string& batchId, const std::vector<TransferItem>& items);
};

} // namespace Merrowgate::Transfer
