/*
 * Gives the peer enumerations their log names from one constant table each. Every ToString
 * overload hands its table to NameOf, which takes the bound from the table's own size. The names
 * are string literals, so the returned views stay valid for the whole run and nothing is
 * allocated.
 */
#include "Transfer/PeerTypes.h"

#include <array>
#include <cstddef>

namespace Merrowgate::Transfer {

namespace {

constexpr std::string_view UnknownName = "Unknown";

// Names indexed by the enumerator's value (the enumerations are dense and start at 0).
template <class E, std::size_t N>
std::string_view NameOf(E value, const std::array<std::string_view, N>& names) noexcept {
    // Widened to a signed type so that both ends can be checked before indexing: -1 and, for the
    // six peer states, 6 both give "Unknown".
    auto index = static_cast<std::int64_t>(value);
    if (index < 0 || index >= static_cast<std::int64_t>(N)) return UnknownName;
    return names[static_cast<std::size_t>(index)];
}

// A name's position is its enumerator's value, so the order must follow the header. A size larger
// than the list would leave empty names at the end.
constexpr std::array<std::string_view, 6> PeerStateNames{"Disconnected", "Idle", "Negotiating",
                                                         "Transferring", "Paused", "Completed"};
constexpr std::array<std::string_view, 11> PeerTriggerNames{
    "Connect", "Disconnect", "OfferSent", "OfferReceived", "Accept", "Reject",
    "StartTransfer", "Pause", "Resume", "Finish", "Cancel"};
constexpr std::array<std::string_view, 11> FileTransferStatusNames{
    "CancelledOffer", "Cancelled", "CancelledFilesChanged", "CancelledSenderFileLocked",
    "CancelledReceiverFileLocked", "Completed", "RejectedAlreadySending", "RejectedAlreadyReceiving",
    "RejectedUnwanted", "RejectedMalformed", "Etc"};
constexpr std::array<std::string_view, 2> TransferDirectionNames{"Sending", "Receiving"};
constexpr std::array<std::string_view, 3> PauseInitiatorNames{"None", "Local", "Remote"};

} // namespace

std::string_view ToString(PeerState value) noexcept { return NameOf(value, PeerStateNames); }
std::string_view ToString(PeerTrigger value) noexcept { return NameOf(value, PeerTriggerNames); }
std::string_view ToString(FileTransferStatus value) noexcept { return NameOf(value, FileTransferStatusNames); }
std::string_view ToString(TransferDirection value) noexcept { return NameOf(value, TransferDirectionNames); }
std::string_view ToString(PauseInitiator value) noexcept { return NameOf(value, PauseInitiatorNames); }

} // namespace Merrowgate::Transfer
