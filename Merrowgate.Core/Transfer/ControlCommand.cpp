/*
 * Translates between control texts and typed commands in both directions, using one set of word
 * constants so that what is built here can also be read here. Parsing tests a text against the
 * words, then hands any offset or reason to small helpers; the reason words come from the same
 * ToString functions the builders use. Reading is more lenient than writing: a bad offset or an
 * unknown reason still yields a command of its kind. Nothing is kept between calls.
 */
#include "Transfer/ControlCommand.h"

#include <charconv>

namespace Merrowgate::Transfer {

namespace {

constexpr std::string_view PauseWord = "PAUSE";
constexpr std::string_view CancelledWord = "CANCELLED";
constexpr std::string_view ResumeRequestWord = "RESUME_REQUEST";
constexpr std::string_view ReadyWord = "READY";
// The prefixes include their colon, so cutting off the prefix's size leaves exactly the value.
// READY and CANCELLED have none because their bare forms are valid too.
constexpr std::string_view ReceivedBatchPrefix = "RECEIVED_BATCH:";
constexpr std::string_view ReceivedOk = "OK";
constexpr std::string_view BatchOfferPrefix = "BATCH_OFFER:";
constexpr std::string_view RejectedWord = "REJECTED";
constexpr std::string_view RejectedPrefix = "REJECTED:";

// Searched in this order anywhere in a cancel text.
constexpr CancelReason CancelReasonsInSearchOrder[] = {CancelReason::OfferCancelled, CancelReason::FilesChanged,
                                                       CancelReason::SenderFileLocked, CancelReason::ReceiverFileLocked};

// The words RejectReasonFromWord can recognise. A reason added to the enum but not here could be
// sent, yet would be read back as none.
constexpr RejectReason RejectReasons[] = {RejectReason::AlreadySending, RejectReason::Unwanted,
                                          RejectReason::AlreadyReceiving, RejectReason::MalformedManifest};

// The range from tab to carriage return also covers line feed, vertical tab and form feed. Unlike
// std::isspace, the test doesn't depend on the locale.
bool IsNumberWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal 64-bit integer with optional surrounding white space and one leading sign.
std::optional<std::int64_t> ParseInt64(std::string_view text) {
    while (!text.empty() && IsNumberWhiteSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsNumberWhiteSpace(text.back())) text.remove_suffix(1);
    // std::from_chars accepts a leading minus but no plus, so the plus is removed first. Without
    // the check after it, "+-1" would be read as -1.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt; // "+-1"
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be used up: "12x" stops at the x and gives none, as does
    // 9223372036854775808, which is one past the largest value.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The offset of a ready text: its second colon-separated field, when it is a number; else 0.
std::int64_t ReadyOffset(std::string_view text) {
    const auto first = text.find(':');
    if (first == std::string_view::npos) return 0;
    auto field = text.substr(first + 1);
    // Further fields are ignored: "READY:1024:x" gives 1024. Without a second colon, find returns
    // npos and the field runs to the end.
    field = field.substr(0, field.find(':'));
    // "READY:abc" or an overflowing number means a start from the beginning, while a negative
    // number is passed on as it is.
    return ParseInt64(field).value_or(0);
}

// The word must match exactly, including case, unlike a cancel reason, which is searched for
// anywhere in its text.
std::optional<RejectReason> RejectReasonFromWord(std::string_view word) {
    for (const auto reason : RejectReasons) {
        if (word == ToString(reason)) return reason;
    }
    return std::nullopt;
}

} // namespace

// These are the words on the wire, used both to build a cancel text and to search a received one,
// so changing one changes both directions.
std::string_view ToString(CancelReason reason) noexcept {
    switch (reason) {
    case CancelReason::None: return "";
    case CancelReason::OfferCancelled: return "OFFER_CANCELLED";
    case CancelReason::FilesChanged: return "FILES_CHANGED";
    case CancelReason::SenderFileLocked: return "SENDER_FILE_LOCKED";
    case CancelReason::ReceiverFileLocked: return "RECEIVER_FILE_LOCKED";
    }
    return "";
}

std::string_view ToString(RejectReason reason) noexcept {
    switch (reason) {
    case RejectReason::AlreadySending: return "ALREADY_SENDING";
    case RejectReason::Unwanted: return "UNWANTED";
    case RejectReason::AlreadyReceiving: return "ALREADY_RECEIVING";
    case RejectReason::MalformedManifest: return "MALFORMED_MANIFEST";
    }
    return "";
}

std::string_view ToString(ControlCommandKind kind) noexcept {
    switch (kind) {
    case ControlCommandKind::Unknown: return "Unknown";
    case ControlCommandKind::Pause: return "Pause";
    case ControlCommandKind::Cancel: return "Cancel";
    case ControlCommandKind::ResumeRequest: return "ResumeRequest";
    case ControlCommandKind::Ready: return "Ready";
    case ControlCommandKind::ReceivedBatch: return "ReceivedBatch";
    case ControlCommandKind::BatchOffer: return "BatchOffer";
    case ControlCommandKind::Rejected: return "Rejected";
    }
    return "Unknown";
}

FileTransferStatus ToFileTransferStatus(CancelReason reason) noexcept {
    switch (reason) {
    case CancelReason::None: return FileTransferStatus::Cancelled;
    case CancelReason::OfferCancelled: return FileTransferStatus::CancelledOffer;
    case CancelReason::FilesChanged: return FileTransferStatus::CancelledFilesChanged;
    case CancelReason::SenderFileLocked: return FileTransferStatus::CancelledSenderFileLocked;
    case CancelReason::ReceiverFileLocked: return FileTransferStatus::CancelledReceiverFileLocked;
    }
    // Reached only by a value outside the enum; it is treated like a cancel without a reason.
    return FileTransferStatus::Cancelled;
}

FileTransferStatus ToFileTransferStatus(RejectReason reason) noexcept {
    switch (reason) {
    case RejectReason::AlreadySending: return FileTransferStatus::RejectedAlreadySending;
    case RejectReason::Unwanted: return FileTransferStatus::RejectedUnwanted;
    case RejectReason::AlreadyReceiving: return FileTransferStatus::RejectedAlreadyReceiving;
    case RejectReason::MalformedManifest: return FileTransferStatus::RejectedMalformed;
    }
    return FileTransferStatus::RejectedUnwanted;
}

// The bare words PAUSE and RESUME_REQUEST must match in full, so "PAUSE " is Unknown. The other
// kinds carry data or allow a tail and are matched by their start.
ControlCommand ParseControlCommand(std::string_view text) {
    ControlCommand command;
    if (text == PauseWord) {
        command.Kind = ControlCommandKind::Pause;
    } else if (text.starts_with(CancelledWord)) {
        // The kind is set before the search, so a cancel with an unfamiliar reason still cancels,
        // with reason None. If a text holds several reason words, the first in the search list
        // wins, not the first in the text.
        command.Kind = ControlCommandKind::Cancel;
        for (const auto reason : CancelReasonsInSearchOrder) {
            if (text.find(ToString(reason)) != std::string_view::npos) {
                command.Cancel = reason;
                break;
            }
        }
    } else if (text == ResumeRequestWord) {
        command.Kind = ControlCommandKind::ResumeRequest;
    } else if (text.starts_with(ReadyWord)) {
        command.Kind = ControlCommandKind::Ready;
        command.Offset = ReadyOffset(text);
    } else if (text.starts_with(ReceivedBatchPrefix)) {
        command.Kind = ControlCommandKind::ReceivedBatch;
        // Any result other than exactly "OK" is still a ReceivedBatch command, with Ok false.
        command.Ok = text.substr(ReceivedBatchPrefix.size()) == ReceivedOk;
    } else if (text.starts_with(BatchOfferPrefix)) {
        command.Kind = ControlCommandKind::BatchOffer;
        command.Manifest = std::string(text.substr(BatchOfferPrefix.size()));
    } else if (text == RejectedWord) {
        command.Kind = ControlCommandKind::Rejected;
        // A rejection without a reason counts as Unwanted, whereas "REJECTED:" followed by an
        // unknown word leaves the reason empty. The caller can thus tell the two apart.
        command.Reject = RejectReason::Unwanted;
    } else if (text.starts_with(RejectedPrefix)) {
        command.Kind = ControlCommandKind::Rejected;
        command.Reject = RejectReasonFromWord(text.substr(RejectedPrefix.size()));
    }
    return command;
}

namespace ControlMessage {

// The manifest is appended without escaping. The parser takes everything after the prefix, so
// colons inside the JSON survive.
std::string BatchOffer(std::string_view manifestJson) {
    std::string text(BatchOfferPrefix);
    text += manifestJson;
    return text;
}

std::string Ready() { return std::string(ReadyWord); }

// Ready(1024) gives "READY:1024", which ReadyOffset turns back into 1024. The bare form above is
// read as offset 0.
std::string Ready(std::uint64_t offset) { return std::string(ReadyWord) + ":" + std::to_string(offset); }

std::string Rejected(RejectReason reason) { return std::string(RejectedPrefix) + std::string(ToString(reason)); }

std::string ReceivedBatchOk() { return std::string(ReceivedBatchPrefix) + std::string(ReceivedOk); }

std::string Pause() { return std::string(PauseWord); }

std::string ResumeRequest() { return std::string(ResumeRequestWord); }

std::string Cancelled(CancelReason reason) {
    // A plain cancel has no reason word, so the colon is left out as well.
    if (reason == CancelReason::None) return std::string(CancelledWord);
    return std::string(CancelledWord) + ":" + std::string(ToString(reason));
}

} // namespace ControlMessage

} // namespace Merrowgate::Transfer
