#pragma once
// The text that offers a batch to the peer, checked against what one control frame may carry.
#include <cstddef>
#include <string>

#include "Foundation/Errors.h"
#include "Transfer/TransferItem.h"
#include "Transfer/VirtualBatchMap.h"

namespace Merrowgate::Transfer {

// "BATCH_OFFER:" + the map's manifest. A batch whose manifest does not fit into one control frame (its
// text over MaxControlMessageBytes, or compressed over MaxControlFrameBytes) is refused before anything is
// sent, with InvalidOperationException "This batch holds N files; their list takes X MiB, more than the
// Y MiB one batch may take. Send the files in smaller batches." Blocking (it compresses the text to
// measure it): run it on the file pool.
std::string BuildCheckedBatchOffer(const VirtualBatchMap& map);

// The refusal of a batch whose list is too large (the message above).
class BatchListTooLargeException : public InvalidOperationException {
public:
    BatchListTooLargeException(std::size_t files, std::size_t bytes, std::size_t limit, const char* how = "");
};

// At least the number of bytes the item adds to the offer's text (its manifest entry, never more than the
// real entry): the scan adds these up to refuse a batch as soon as its list is over the limit.
std::size_t MinimumOfferBytes(const TransferItem& item);
// At least the bytes of the offer's text around the entries.
inline constexpr std::size_t MinimumOfferFrameBytes = 120;

} // namespace Merrowgate::Transfer
