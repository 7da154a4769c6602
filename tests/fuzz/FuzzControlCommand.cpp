// Feeds arbitrary texts to the control-command grammar: it must never fail, and what it reads must be
// consistent with the text (and with the texts this side builds).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Transfer/ControlCommand.h"

using namespace Merrowgate::Transfer;

namespace {

// Aborts instead of using assert, so the checks also work in builds with NDEBUG and the fuzzer
// records the input as a crash.
void Check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ControlCommand command = ParseControlCommand(text);
    const ControlCommand defaults;
    switch (command.Kind) {
    case ControlCommandKind::Unknown:
        // An unknown text must leave no field half filled from what was parsed before it was given
        // up.
        Check(command == defaults);
        break;
    case ControlCommandKind::Pause:
        Check(text == ControlMessage::Pause());
        break;
    case ControlCommandKind::ResumeRequest:
        Check(text == ControlMessage::ResumeRequest());
        break;
    case ControlCommandKind::Cancel:
        Check(text.starts_with("CANCELLED"));
        // A cancel text may carry no known reason, which reads as None; a reason that was read
        // must appear in the text by name.
        if (command.Cancel != CancelReason::None) Check(text.find(ToString(command.Cancel)) != std::string_view::npos);
        Check(ParseControlCommand(ControlMessage::Cancelled(command.Cancel)) == command);
        break;
    case ControlCommandKind::Ready:
        Check(text.starts_with("READY"));
        if (command.Offset != 0) Check(text.find(':') != std::string_view::npos);
        // The builder takes an unsigned offset, so a negative one is left out: -1 would be cast to
        // the largest 64-bit value.
        if (command.Offset >= 0) {
            auto again = command;
            Check(ParseControlCommand(ControlMessage::Ready(static_cast<std::uint64_t>(command.Offset))) == again);
        }
        break;
    case ControlCommandKind::ReceivedBatch:
        // Checks both directions: the exact success text gives Ok, and a different text must not.
        Check(command.Ok == (text == ControlMessage::ReceivedBatchOk()));
        break;
    case ControlCommandKind::BatchOffer:
        Check(ControlMessage::BatchOffer(command.Manifest) == text);
        break;
    case ControlCommandKind::Rejected:
        // A bare REJECTED is exempt from the comparison with the rebuilt text.
        if (command.Reject && text != "REJECTED") Check(text == ControlMessage::Rejected(*command.Reject));
        break;
    }
    return 0;
}
