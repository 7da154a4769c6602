#include "Transfer/CoreJsonContext.h"

#include "Foundation/Errors.h"

// Interim: the forms land in the next change; every operation reports that it is not available yet.
namespace Merrowgate::Transfer {
namespace {
[[noreturn]] void NotYet() { throw InvalidOperationException("The JSON forms of the core records are not available yet."); }
} // namespace

#define MERROWGATE_CORE_RECORD(T)                                                                   \
    std::string CoreJsonContext::Write(const T&) { NotYet(); }                                       \
    void CoreJsonContext::WriteTo(Json::JsonWriter&, const T&) { NotYet(); }                         \
    template <> std::optional<T> CoreJsonContext::Read<T>(std::string_view) { NotYet(); }            \
    template <> T CoreJsonContext::ReadFrom<T>(const Json::JsonValue&) { NotYet(); }
MERROWGATE_CORE_RECORD(Offer)
MERROWGATE_CORE_RECORD(Answer)
MERROWGATE_CORE_RECORD(SignalingMessage)
MERROWGATE_CORE_RECORD(RoomInfo)
MERROWGATE_CORE_RECORD(RelayInfo)
MERROWGATE_CORE_RECORD(SwapRolesRequest)
MERROWGATE_CORE_RECORD(NetworkManifest)
MERROWGATE_CORE_RECORD(NetworkManifestFile)
MERROWGATE_CORE_RECORD(PendingSendTransfer)
MERROWGATE_CORE_RECORD(PendingReceiveTransfer)
#undef MERROWGATE_CORE_RECORD

} // namespace Merrowgate::Transfer
