// What the Debug lines of the control channel show of a command: its arguments, never a manifest.
#include <gtest/gtest.h>

#include <string>

#include "Transfer/ControlCommand.h"
#include "Transfer/ControlLogText.h"

using namespace Merrowgate::Transfer;

TEST(ControlLogTextTests, CommandsShowTheirArgumentsAndOffersOnlyTheirSize) {
    struct Case {
        const char* Name;
        std::string Text;
        std::string Shown;
    };
    // The id and the path would be easy to spot in a log line, and the comparison of whole texts
    // below fails if either of them gets through.
    const std::string manifest = R"({"BatchId":"secret-names","Files":[{"RelativePath":"tax/2026.pdf"}]})";
    // The offer's count is that of the manifest alone, without the command name in front of it.
    // Text of nothing but white space becomes a marker, and 300 unknown characters are cut to the
    // first 100 with no sign of the cut.
    const Case cases[] = {
        {"ReadyOffset", ControlMessage::Ready(1048576), "READY:1048576"},
        {"ReadyPlain", ControlMessage::Ready(), "READY"},
        {"CancelReason", ControlMessage::Cancelled(CancelReason::ReceiverFileLocked), "CANCELLED:RECEIVER_FILE_LOCKED"},
        {"RejectReason", ControlMessage::Rejected(RejectReason::MalformedManifest), "REJECTED:MALFORMED_MANIFEST"},
        {"Received", ControlMessage::ReceivedBatchOk(), "RECEIVED_BATCH:OK"},
        {"Offer", ControlMessage::BatchOffer(manifest), "BATCH_OFFER (" + std::to_string(manifest.size()) + " bytes)"},
        {"Blank", " \r\n", "<empty>"},
        {"LongUnknown", std::string(300, 'x'), std::string(100, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(DescribeControlText(c.Text), c.Shown);
    }
}
