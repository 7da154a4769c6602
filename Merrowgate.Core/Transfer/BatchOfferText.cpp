#include "Transfer/BatchOfferText.h"

#include <cstdio>

#include "Foundation/Errors.h"
#include "Transfer/ControlCommand.h"
#include "Transfer/ControlFrame.h"
#include "Transfer/CoreJsonContext.h"

namespace Merrowgate::Transfer {

namespace {

std::string MiB(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bytes / (1024.0 * 1024.0));
    return text;
}

std::string Count(std::size_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

[[noreturn]] void Refuse(const VirtualBatchMap& map, std::size_t bytes, std::size_t limit, const char* how) {
    throw InvalidOperationException("This batch holds " + Count(map.Files().size()) + " files; their list takes " + MiB(static_cast<double>(bytes)) +
                                    " MiB" + how + ", more than the " + std::to_string(limit / (1024 * 1024)) + " MiB" + how +
                                    " one batch may take. Send the files in smaller batches.");
}

} // namespace

std::string BuildCheckedBatchOffer(const VirtualBatchMap& map) {
    std::string offer = ControlMessage::BatchOffer(CoreJsonContext::Write(map.GetNetworkManifest()));
    if (offer.size() > MaxControlMessageBytes) Refuse(map, offer.size(), MaxControlMessageBytes, "");
    std::size_t compressed = 0;
    try {
        compressed = CompressControlMessage(offer).size();
    } catch (const IoException&) {
        compressed = MaxControlFrameBytes + 1; // the compressed form alone is over the limit
    }
    if (compressed > MaxControlFrameBytes) Refuse(map, compressed, MaxControlFrameBytes, " compressed");
    return offer;
}

} // namespace Merrowgate::Transfer
