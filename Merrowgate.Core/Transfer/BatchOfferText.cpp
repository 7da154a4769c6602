/*
 * Writes a batch's manifest as JSON, wraps it in an offer command and measures that text twice, as
 * it is and then compressed, before returning the uncompressed form. A size over its limit ends in
 * an exception whose message gives the file count and sizes in readable form. The lower bound per
 * item is plain arithmetic on its path and length, so it needs no manifest.
 */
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

// Puts a comma where the digits left are a multiple of three: 1234567 has six left at the 2 and
// three at the 5, giving 1,234,567.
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
    throw BatchListTooLargeException(map.Files().size(), bytes, limit, how);
}

// A minus sign counts as a character: -12 starts at 2, is divided once and gives 3.
std::size_t Digits(std::int64_t value) {
    std::size_t digits = value < 0 ? 2 : 1;
    while (value >= 10 || value <= -10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

} // namespace

BatchListTooLargeException::BatchListTooLargeException(std::size_t files, std::size_t bytes, std::size_t limit, const char* how)
    : InvalidOperationException("This batch holds " + Count(files) + " files; their list takes " + MiB(static_cast<double>(bytes)) +
                                " MiB" + how + ", more than the " + std::to_string(limit / (1024 * 1024)) + " MiB" + how +
                                " one batch may take. Send the files in smaller batches.") {}

std::size_t MinimumOfferBytes(const TransferItem& item) {
    // {"RelativePath":"…","Length":N,"VirtualStartByte":N,"VirtualEndByte":N,"LastWriteTimeUtc":"…"} and a
    // comma: the path's bytes (escaping only adds), the length twice (the end is at least the length), a
    // start of at least one digit and a date of at least 19 characters.
    constexpr std::size_t Fixed = 17 + 11 + 20 + 18 + 21 + 2 + 1;
    // A 5-byte path and a length of 1234 give 90 + 5 + 8 + 1 + 19 = 123.
    return Fixed + item.RelativePath.size() + 2 * Digits(item.Length) + 1 + 19;
}

std::string BuildCheckedBatchOffer(const VirtualBatchMap& map) {
    std::string offer = ControlMessage::BatchOffer(CoreJsonContext::Write(map.GetNetworkManifest()));
    // Checked first so that a text already too long is never compressed.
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
