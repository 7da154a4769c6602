#pragma once
// The enumerations of the peer session, read by the connection code and the view models.
// Numeric values are fixed: some travel in records and session files.
#include <cstdint>
#include <string_view>

namespace Merrowgate::Transfer {


// The state of one peer session.
enum class PeerState : std::int32_t {
    Disconnected = 0, // no session
    Idle = 1,         // connected, no batch
    Negotiating = 2,  // an offer is out or in and unanswered
    Transferring = 3,
    Paused = 4,
    Completed = 5,    // the last batch finished
};

enum class PeerTrigger : std::int32_t {
    Connect = 0,
    Disconnect = 1,
    OfferSent = 2,
    OfferReceived = 3,
    Accept = 4,
    Reject = 5,
    StartTransfer = 6,
    Pause = 7,
    Resume = 8,
    Finish = 9,
    Cancel = 10,
};

// The outcome of one batch.
enum class FileTransferStatus : std::int32_t {
    CancelledOffer = 0,
    Cancelled = 1,
    CancelledFilesChanged = 2,
    CancelledSenderFileLocked = 3,
    CancelledReceiverFileLocked = 4,
    Completed = 5,
    RejectedAlreadySending = 6,
    RejectedAlreadyReceiving = 7,
    RejectedUnwanted = 8,
    RejectedMalformed = 9,
    Etc = 10,
};

enum class TransferDirection : std::int32_t {
    Sending = 0,
    Receiving = 1,
};

// Which side paused the current batch.
enum class PauseInitiator : std::int32_t {
    None = 0,
    Local = 1,
    Remote = 2,
};

// The enumerator's name ("Transferring"), as logs show it; "Unknown" for a value outside the enumeration.
std::string_view ToString(PeerState value) noexcept;
std::string_view ToString(PeerTrigger value) noexcept;
std::string_view ToString(FileTransferStatus value) noexcept;
std::string_view ToString(TransferDirection value) noexcept;
std::string_view ToString(PauseInitiator value) noexcept;

} // namespace Merrowgate::Transfer
