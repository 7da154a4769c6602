#pragma once
// How a control text appears in the Debug lines of the control channel.
#include <string>
#include <string_view>

namespace Merrowgate::Transfer {

// The command with its arguments ("READY:1048576", "CANCELLED:FILES_CHANGED", "REJECTED:UNWANTED"), at most
// 100 characters of it; a batch offer only as "BATCH_OFFER (N bytes)" (a manifest is never logged); a blank
// text as "<empty>".
std::string DescribeControlText(std::string_view text);

} // namespace Merrowgate::Transfer
