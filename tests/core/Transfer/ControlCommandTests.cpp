/*
 * Checks three things: that control texts parse into the right commands, that the texts built for
 * sending are spelled exactly and parse back to the same command, and that cancel and reject
 * reasons lead to the right transfer status. Small factory functions build the expected commands,
 * tables pair them with texts, and each test loops over its own table. The first two tests compare
 * a parsed command with a complete expected one. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Transfer/ControlCommand.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;

namespace {

// Sets the kind, then lets the setter fill the field that goes with it. The other fields keep
// their defaults, which is also what the parser must leave in fields that a text does not use.
template <class Setter>
ControlCommand Make(ControlCommandKind kind, Setter set) {
    ControlCommand command;
    command.Kind = kind;
    set(command);
    return command;
}

ControlCommand Unknown() { return {}; }
ControlCommand Pause() { return Make(ControlCommandKind::Pause, [](auto&) {}); }
// The lambda may capture the parameter by reference because Make runs it before returning and does
// not keep it.
ControlCommand Cancel(CancelReason reason = CancelReason::None) {
    return Make(ControlCommandKind::Cancel, [&](auto& c) { c.Cancel = reason; });
}
ControlCommand ResumeRequest() { return Make(ControlCommandKind::ResumeRequest, [](auto&) {}); }
// Zero is both the default and a real offset, so Ready() equals Ready(0): once parsed, a missing,
// unreadable or overflowing offset looks the same as READY:0.
ControlCommand Ready(std::int64_t offset = 0) {
    return Make(ControlCommandKind::Ready, [&](auto& c) { c.Offset = offset; });
}
// A false value still has the ReceivedBatch kind: RECEIVED_BATCH:ok is a recognised reply without
// success, while RECEIVED_BATCH without a colon is Unknown.
ControlCommand Received(bool ok) { return Make(ControlCommandKind::ReceivedBatch, [&](auto& c) { c.Ok = ok; }); }
ControlCommand OfferCommand(std::string manifest) {
    return Make(ControlCommandKind::BatchOffer, [&](auto& c) { c.Manifest = manifest; });
}
// An empty optional means a rejection whose reason word is not known, as in REJECTED:TOO_BIG. It
// differs from Unwanted, which a bare REJECTED gives.
ControlCommand Rejected(std::optional<RejectReason> reason) {
    return Make(ControlCommandKind::Rejected, [&](auto& c) { c.Reject = reason; });
}

// Lists every field the factories can set, so a failed comparison shows which one differs. An
// absent reject reason prints as a dash, because an empty optional must not be dereferenced.
std::string Describe(const ControlCommand& c) {
    std::string text(ToString(c.Kind));
    text += " cancel=" + std::string(ToString(c.Cancel)) + " offset=" + std::to_string(c.Offset) +
            " ok=" + (c.Ok ? "1" : "0") + " manifest=" + c.Manifest + " reject=" +
            (c.Reject ? std::string(ToString(*c.Reject)) : "-");
    return text;
}

// One input text with the complete command it must give. The name only labels failures and is not
// owned, so it must outlive the table, as string literals do.
struct GrammarCase {
    const char* name;
    std::string text;
    ControlCommand expected;
};

} // namespace

// The rows pin how strictly each keyword matches. CANCELLED and READY match as prefixes, so
// CANCELLEDX and READY5 still count, with default values. PAUSE and RESUME_REQUEST must be the
// whole text, and RECEIVED_BATCH and BATCH_OFFER need their colon. REJECTED stands alone or before
// a colon, so REJECTEDX is Unknown.
TEST(ControlCommandTests, ReadsTextsByTheGrammar) {
    // An offset is the field between the first colon and the next colon or the end. White space
    // around it is dropped, one sign is allowed, and the rest must be a decimal number as a whole:
    // READY:12:34 gives 12, but READY:12abc gives 0, not 12. 9223372036854775808 is one more than
    // INT64_MAX and gives 0, not a clamped or wrapped value.
    const std::vector<GrammarCase> cases = {
        // Unknown texts are ignored by the caller.
        {"Empty", "", Unknown()},
        {"LowerCaseWord", "pause", Unknown()},
        {"NotAWord", "HELLO", Unknown()},
        {"LeadingSpace", " PAUSE", Unknown()},

        {"Pause", "PAUSE", Pause()},
        {"PauseWithSuffix", "PAUSE:1", Unknown()},
        {"PauseTrailingSpace", "PAUSE ", Unknown()},

        {"PlainCancel", "CANCELLED", Cancel()},
        {"OfferCancelled", "CANCELLED:OFFER_CANCELLED", Cancel(CancelReason::OfferCancelled)},
        {"FilesChanged", "CANCELLED:FILES_CHANGED", Cancel(CancelReason::FilesChanged)},
        {"SenderLocked", "CANCELLED:SENDER_FILE_LOCKED", Cancel(CancelReason::SenderFileLocked)},
        {"ReceiverLocked", "CANCELLED:RECEIVER_FILE_LOCKED", Cancel(CancelReason::ReceiverFileLocked)},
        {"UnknownCancelReason", "CANCELLED:BORED", Cancel()},
        {"EmptyCancelReason", "CANCELLED:", Cancel()},
        {"CancelPrefixOnly", "CANCELLEDX", Cancel()},
        // The reason is searched in the whole text, in a fixed order.
        {"ReasonAnywhere", "CANCELLED/xxFILES_CHANGEDyy", Cancel(CancelReason::FilesChanged)},
        {"FirstReasonInSearchOrderWins", "CANCELLED:RECEIVER_FILE_LOCKED:FILES_CHANGED", Cancel(CancelReason::FilesChanged)},
        {"OfferCancelledBeatsAll", "CANCELLED:SENDER_FILE_LOCKED OFFER_CANCELLED", Cancel(CancelReason::OfferCancelled)},
        {"CancelNotAtStart", "XCANCELLED:FILES_CHANGED", Unknown()},
        {"ReasonLowerCase", "CANCELLED:files_changed", Cancel()},

        {"ResumeRequest", "RESUME_REQUEST", ResumeRequest()},
        {"ResumeRequestSuffix", "RESUME_REQUEST:5", Unknown()},

        {"ReadyBare", "READY", Ready()},
        {"ReadyOffset", "READY:1048576", Ready(1048576)},
        {"ReadyZero", "READY:0", Ready(0)},
        {"ReadyEmptyOffset", "READY:", Ready()},
        {"ReadyLetters", "READY:abc", Ready()},
        {"ReadyDigitsThenLetters", "READY:12abc", Ready()},
        {"ReadyTwoNumbers", "READY:12:34", Ready(12)},
        {"ReadyEmptyFirstField", "READY::34", Ready()},
        {"ReadyWhiteSpace", "READY: \t42 \r\n", Ready(42)},
        {"ReadyPlusSign", "READY:+7", Ready(7)},
        {"ReadyMinusSign", "READY:-7", Ready(-7)},
        {"ReadyTwoSigns", "READY:+-7", Ready()},
        {"ReadySpaceAfterSign", "READY:- 7", Ready()},
        {"ReadyInnerSpace", "READY:1 2", Ready()},
        {"ReadyMaxInt64", "READY:9223372036854775807", Ready(INT64_MAX)},
        {"ReadyMinInt64", "READY:-9223372036854775808", Ready(INT64_MIN)},
        {"ReadyOverflow", "READY:9223372036854775808", Ready()},
        {"ReadyHex", "READY:0x10", Ready()},
        {"ReadyPrefixOnly", "READYSTEADY", Ready()},
        {"ReadyNoColonButDigits", "READY5", Ready()},

        {"ReceivedOk", "RECEIVED_BATCH:OK", Received(true)},
        {"ReceivedLowerOk", "RECEIVED_BATCH:ok", Received(false)},
        {"ReceivedMixedOk", "RECEIVED_BATCH:Ok", Received(false)},
        {"ReceivedOkSpace", "RECEIVED_BATCH:OK ", Received(false)},
        {"ReceivedEmpty", "RECEIVED_BATCH:", Received(false)},
        {"ReceivedNoColon", "RECEIVED_BATCH", Unknown()},

        {"Offer", R"(BATCH_OFFER:{"BatchId":"1"})", OfferCommand(R"({"BatchId":"1"})")},
        {"OfferEmptyManifest", "BATCH_OFFER:", OfferCommand("")},
        {"OfferKeepsColons", "BATCH_OFFER:a:b:c", OfferCommand("a:b:c")},
        {"OfferNoColon", "BATCH_OFFER", Unknown()},

        {"RejectedBare", "REJECTED", Rejected(RejectReason::Unwanted)},
        {"RejectedUnwanted", "REJECTED:UNWANTED", Rejected(RejectReason::Unwanted)},
        {"RejectedSending", "REJECTED:ALREADY_SENDING", Rejected(RejectReason::AlreadySending)},
        {"RejectedReceiving", "REJECTED:ALREADY_RECEIVING", Rejected(RejectReason::AlreadyReceiving)},
        {"RejectedMalformed", "REJECTED:MALFORMED_MANIFEST", Rejected(RejectReason::MalformedManifest)},
        {"RejectedOtherWord", "REJECTED:TOO_BIG", Rejected(std::nullopt)},
        {"RejectedEmptyReason", "REJECTED:", Rejected(std::nullopt)},
        {"RejectedReasonLowerCase", "REJECTED:unwanted", Rejected(std::nullopt)},
        {"RejectedReasonWithSuffix", "REJECTED:UNWANTED ", Rejected(std::nullopt)},
        {"RejectedNoColonSuffix", "REJECTEDX", Unknown()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto actual = ParseControlCommand(c.text);
        EXPECT_EQ(actual, c.expected) << "got: " << Describe(actual) << "\nwant: " << Describe(c.expected);
    }
}

// Follows each command from the sending helper to its text and back. The text is also compared
// with a literal, because a builder and a parser that share a misspelling would still agree with
// each other.
TEST(ControlCommandTests, SentTextsAreExactAndReadBackAsTheirCommand) {
    struct Case {
        const char* name;
        std::string text;
        std::string exact;
        ControlCommand expected;
    };
    // 123456789012 does not fit in 32 bits, so its row fails if the offset is narrowed on the way
    // out or in. Ready() and Ready(0) must send different texts although both read back as offset
    // 0.
    const std::vector<Case> cases = {
        {"Offer", ControlMessage::BatchOffer(R"({"A":1})"), R"(BATCH_OFFER:{"A":1})", OfferCommand(R"({"A":1})")},
        {"Ready", ControlMessage::Ready(), "READY", Ready()},
        {"ReadyOffset", ControlMessage::Ready(123456789012ull), "READY:123456789012", Ready(123456789012)},
        {"ReadyZero", ControlMessage::Ready(0), "READY:0", Ready(0)},
        {"RejectedReceiving", ControlMessage::Rejected(RejectReason::AlreadyReceiving), "REJECTED:ALREADY_RECEIVING",
         Rejected(RejectReason::AlreadyReceiving)},
        {"RejectedSending", ControlMessage::Rejected(RejectReason::AlreadySending), "REJECTED:ALREADY_SENDING",
         Rejected(RejectReason::AlreadySending)},
        {"RejectedUnwanted", ControlMessage::Rejected(RejectReason::Unwanted), "REJECTED:UNWANTED",
         Rejected(RejectReason::Unwanted)},
        {"RejectedMalformed", ControlMessage::Rejected(RejectReason::MalformedManifest), "REJECTED:MALFORMED_MANIFEST",
         Rejected(RejectReason::MalformedManifest)},
        {"Received", ControlMessage::ReceivedBatchOk(), "RECEIVED_BATCH:OK", Received(true)},
        {"Pause", ControlMessage::Pause(), "PAUSE", Pause()},
        {"Resume", ControlMessage::ResumeRequest(), "RESUME_REQUEST", ResumeRequest()},
        {"Cancelled", ControlMessage::Cancelled(), "CANCELLED", Cancel()},
        {"FilesChanged", ControlMessage::Cancelled(CancelReason::FilesChanged), "CANCELLED:FILES_CHANGED",
         Cancel(CancelReason::FilesChanged)},
        {"SenderLocked", ControlMessage::Cancelled(CancelReason::SenderFileLocked), "CANCELLED:SENDER_FILE_LOCKED",
         Cancel(CancelReason::SenderFileLocked)},
        {"ReceiverLocked", ControlMessage::Cancelled(CancelReason::ReceiverFileLocked), "CANCELLED:RECEIVER_FILE_LOCKED",
         Cancel(CancelReason::ReceiverFileLocked)},
        {"OfferCancelled", ControlMessage::Cancelled(CancelReason::OfferCancelled), "CANCELLED:OFFER_CANCELLED",
         Cancel(CancelReason::OfferCancelled)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.exact);
        const auto actual = ParseControlCommand(c.text);
        EXPECT_EQ(actual, c.expected) << "got: " << Describe(actual);
    }
}

// Takes each reason from received text to final status in two steps, parsing and then
// ToFileTransferStatus, which accepts both reason types. A bare REJECTED must end in the same
// status as REJECTED:UNWANTED.
TEST(ControlCommandTests, ReasonsGiveTheirBatchOutcome) {
    const std::vector<std::pair<std::string, FileTransferStatus>> cases = {
        {"CANCELLED", FileTransferStatus::Cancelled},
        {"CANCELLED:OFFER_CANCELLED", FileTransferStatus::CancelledOffer},
        {"CANCELLED:FILES_CHANGED", FileTransferStatus::CancelledFilesChanged},
        {"CANCELLED:SENDER_FILE_LOCKED", FileTransferStatus::CancelledSenderFileLocked},
        {"CANCELLED:RECEIVER_FILE_LOCKED", FileTransferStatus::CancelledReceiverFileLocked},
        {"REJECTED", FileTransferStatus::RejectedUnwanted},
        {"REJECTED:UNWANTED", FileTransferStatus::RejectedUnwanted},
        {"REJECTED:ALREADY_SENDING", FileTransferStatus::RejectedAlreadySending},
        {"REJECTED:ALREADY_RECEIVING", FileTransferStatus::RejectedAlreadyReceiving},
        {"REJECTED:MALFORMED_MANIFEST", FileTransferStatus::RejectedMalformed},
    };
    for (const auto& [text, status] : cases) {
        SCOPED_TRACE(text);
        const auto command = ParseControlCommand(text);
        if (command.Kind == ControlCommandKind::Cancel) {
            EXPECT_EQ(ToFileTransferStatus(command.Cancel), status);
        } else {
            // These two checks use ASSERT because the line after them dereferences the optional. A
            // failure leaves the whole test, so later rows do not run.
            ASSERT_EQ(command.Kind, ControlCommandKind::Rejected);
            ASSERT_TRUE(command.Reject.has_value());
            EXPECT_EQ(ToFileTransferStatus(*command.Reject), status);
        }
    }
}
