// Text from outside (a peer's path, a query string, a message type, an error message quoting either) goes
// into log lines as a value. None of it may start a line of its own or turn the rest of a line around.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "support/TestLogSink.h"

using namespace Merrowgate;
using namespace std::string_literals;

namespace {

struct ForgingCase {
    const char* Name;
    std::string Value;
    std::string Written; // how the value appears in the line
};

const std::vector<ForgingCase>& ForgingCases() {
    static const std::vector<ForgingCase> cases = {
        {"LineFeedForgesALine", "x\n2026-12-17 06:00:00.000 +00:00 [INF] Batch received into /home/u/FORGED.pdf",
         "x\\n2026-12-17 06:00:00.000 +00:00 [INF] Batch received into /home/u/FORGED.pdf"},
        {"CarriageReturnOverwrites", "ok\r[ERR] gone", "ok\\r[ERR] gone"},
        {"NulCutsTheLine", "before\0after"s, "before\\0after"},
        {"OtherC0AndDel", "a\x1b[31mred\x7f\x01", "a\\x1B[31mred\\x7F\\x01"},
        {"Tab", "a\tb", "a\\tb"},
        {"C1Control", "a\xC2\x85" "b", "a\\u{0085}b"},
        {"LineSeparator", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u{2028}b\\u{2029}"},
        {"RightToLeftOverride", "invoice\xE2\x80\xAE" "fdp.exe", "invoice\\u{202E}fdp.exe"},
        {"IsolatesAndMarks", "\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C", "\\u{2066}x\\u{2069}\\u{200F}\\u{061C}"},
        {"PlainTextUnchanged", "dossier/été 2026/\xE2\x82\xAC 5.pdf", "dossier/été 2026/\xE2\x82\xAC 5.pdf"},
        {"BackslashUnchanged", "a\\nb", "a\\nb"},
        {"InvalidUtf8Unchanged", "a\xE2\x80", "a\xE2\x80"},
    };
    return cases;
}

} // namespace

TEST(LogForgingTests, EveryValueIsWrittenOnItsOwnLine) {
    for (const auto& c : ForgingCases()) {
        SCOPED_TRACE(c.Name);
        Testing::ScopedLogCapture capture;
        Log::Information("[Transfer] Batch received into {Path}", c.Value);
        const auto events = capture->Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].Message, "[Transfer] Batch received into " + c.Written);
        ASSERT_EQ(events[0].Properties.size(), 1u);
        EXPECT_EQ(events[0].Properties[0].second, c.Written);
        const auto line = Log::FormatLine(events[0]);
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.find('\0'), std::string::npos) << line;
    }
}

// An error message quoting outside text (a refused relative path) is escaped too; the error's causes still
// start their own lines.
TEST(LogForgingTests, ErrorMessagesAreEscapedAndCausesKeepTheirLines) {
    for (const auto& c : ForgingCases()) {
        // An error's message is a C string: a NUL ends it before the log sees it.
        if (c.Value.find('\0') != std::string::npos) continue;
        SCOPED_TRACE(c.Name);
        Testing::ScopedLogCapture capture;
        try {
            try {
                throw std::runtime_error("bad path '" + c.Value + "'");
            } catch (...) {
                std::throw_with_nested(InvalidOperationException("refused " + c.Value));
            }
        } catch (...) {
            Log::Error(std::current_exception(), "[Transfer] Manifest refused");
        }
        const auto events = capture->Events();
        ASSERT_EQ(events.size(), 1u);
        const auto& text = events[0].Exception;
        EXPECT_NE(text.find("refused " + c.Written), std::string::npos) << text;
        EXPECT_NE(text.find("\n ---> std::runtime_error: bad path '" + c.Written + "'"), std::string::npos) << text;
        // Exactly one line break: the one in front of the cause.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_EQ(text.find('\0'), std::string::npos);
    }
}

TEST(LogForgingTests, TheTemplateItselfIsNotEscaped) {
    Testing::ScopedLogCapture capture;
    Log::Information("[App] two\tcolumns {Value}", "x\ty");
    EXPECT_EQ(capture->Events().at(0).Message, "[App] two\tcolumns x\\ty");
}
