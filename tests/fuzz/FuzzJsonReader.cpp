// Reads the input as every core record. Reading may fail only with the reader's error; a record that
// reads must write a text that reads back to the same record and writes the same text again.
// Dictionary: tests/fuzz/FuzzJsonReader.dict (-dict=...).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Foundation/DateTimeOffset.h"
#include "Foundation/Json/JsonReader.h"
#include "Connection/CoordinationJsonContext.h"
#include "Transfer/CoreJsonContext.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;
using namespace Merrowgate::Connection;

namespace {

template <class Context, class T>
void ReadAs(std::string_view text) {
    std::optional<T> record;
    try {
        record = Context::template Read<T>(text);
    } catch (const Json::JsonException&) {
        return;
    }
    if (!record) return;
    const std::string written = Context::Write(*record);
    const std::optional<T> again = Context::template Read<T>(written); // must not throw
    if (!again || !(*again == *record) || Context::Write(*again) != written) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ReadAs<CoordinationJsonContext, Offer>(text);
    ReadAs<CoordinationJsonContext, Answer>(text);
    ReadAs<CoordinationJsonContext, SignalingMessage>(text);
    ReadAs<CoordinationJsonContext, RoomInfo>(text);
    ReadAs<CoordinationJsonContext, RelayInfo>(text);
    ReadAs<CoordinationJsonContext, SwapRolesRequest>(text);
    ReadAs<CoreJsonContext, NetworkManifest>(text);
    ReadAs<CoreJsonContext, NetworkManifestFile>(text);
    ReadAs<CoreJsonContext, PendingSendTransfer>(text);
    ReadAs<CoreJsonContext, PendingReceiveTransfer>(text);

    if (const auto date = DateTimeOffset::TryParseIso(text)) {
        const auto again = DateTimeOffset::TryParseIso(date->ToIsoString());
        if (!again || !(*again == *date)) std::abort();
    }
    return 0;
}
