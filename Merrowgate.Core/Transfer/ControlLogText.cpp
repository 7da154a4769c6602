/*
 * Shortens a control text for the log by testing for blank first, then for a batch offer, then
 * cutting whatever remains.
 */
#include "Transfer/ControlLogText.h"

#include <algorithm>

namespace Merrowgate::Transfer {

std::string DescribeControlText(std::string_view text) {
    const bool blank = std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    });
    if (blank) return "<empty>";
    constexpr std::string_view Offer = "BATCH_OFFER";
    if (text.starts_with(Offer)) {
        const auto colon = text.find(':');
        // Counts what follows the first colon: BATCH_OFFER:{} gives 2, and an offer without a
        // colon gives 0.
        const auto manifestBytes = colon == std::string_view::npos ? 0 : text.size() - colon - 1;
        return std::string(Offer) + " (" + std::to_string(manifestBytes) + " bytes)";
    }
    return std::string(text.substr(0, 100));
}

} // namespace Merrowgate::Transfer
