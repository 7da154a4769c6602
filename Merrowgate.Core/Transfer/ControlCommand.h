#pragma once
// The control commands that travel as texts between the two peers: builders for every text this side
// sends, and the reading side's grammar that turns a received text into a typed command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Transfer/PeerTypes.h"

namespace Merrowgate::Transfer {

// Why a transfer was cancelled. None is a plain cancel.
enum class CancelReason { None, OfferCancelled, FilesChanged, SenderFileLocked, ReceiverFileLocked };

// Why an offer was rejected.
enum class RejectReason { AlreadySending, Unwanted, AlreadyReceiving, MalformedManifest };

enum class ControlCommandKind { Unknown, Pause, Cancel, ResumeRequest, Ready, ReceivedBatch, BatchOffer, Rejected };

std::string_view ToString(CancelReason reason) noexcept;
std::string_view ToString(RejectReason reason) noexcept;
std::string_view ToString(ControlCommandKind kind) noexcept;

// The outcome a batch gets when the peer cancels or rejects it for this reason.
FileTransferStatus ToFileTransferStatus(CancelReason reason) noexcept;
FileTransferStatus ToFileTransferStatus(RejectReason reason) noexcept;

// A received command. Only the members of its kind are meaningful; the others keep their defaults.
struct ControlCommand {
    ControlCommandKind Kind = ControlCommandKind::Unknown;
    CancelReason Cancel = CancelReason::None;  // Cancel
    std::int64_t Offset = 0;                   // Ready: where sending starts (the peer's number, unchecked)
    bool Ok = false;                           // ReceivedBatch: the receiver finalised the batch
    std::string Manifest;                      // BatchOffer: the manifest JSON, unparsed
    std::optional<RejectReason> Reject;        // Rejected: none when the reason is not one we know

    friend bool operator==(const ControlCommand&, const ControlCommand&) = default;
};

// Matches a received text against the commands, first match wins; a text that matches none gives
// ControlCommandKind::Unknown (the caller ignores it). Never throws.
ControlCommand ParseControlCommand(std::string_view text);

// The texts this side sends.
namespace ControlMessage {
std::string BatchOffer(std::string_view manifestJson); // "BATCH_OFFER:" + manifest
std::string Ready();                                   // "READY"
std::string Ready(std::uint64_t offset);               // "READY:" + offset
std::string Rejected(RejectReason reason);             // "REJECTED:" + reason word
std::string ReceivedBatchOk();                         // "RECEIVED_BATCH:OK"
std::string Pause();                                   // "PAUSE"
std::string ResumeRequest();                           // "RESUME_REQUEST"
std::string Cancelled(CancelReason reason = CancelReason::None); // "CANCELLED" or "CANCELLED:" + reason word
} // namespace ControlMessage

} // namespace Merrowgate::Transfer
