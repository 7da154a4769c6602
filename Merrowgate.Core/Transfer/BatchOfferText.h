#pragma once
// The text that offers a batch to the peer, checked against what one control frame may carry.
#include <string>

#include "Transfer/VirtualBatchMap.h"

namespace Merrowgate::Transfer {

// "BATCH_OFFER:" + the map's manifest. A batch whose manifest does not fit into one control frame (its
// text over MaxControlMessageBytes, or compressed over MaxControlFrameBytes) is refused before anything is
// sent, with InvalidOperationException "This batch holds N files; their list takes X MiB, more than the
// Y MiB one batch may take. Send the files in smaller batches." Blocking (it compresses the text to
// measure it): run it on the file pool.
std::string BuildCheckedBatchOffer(const VirtualBatchMap& map);

} // namespace Merrowgate::Transfer
