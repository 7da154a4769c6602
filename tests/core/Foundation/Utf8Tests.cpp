#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/Utf8.h"

using namespace Merrowgate;

// Each length boundary on both sides: an off-by-one in a limit or a shift shows up here.
TEST(Utf8Tests, AppendUtf8WritesTheShortestFormAtEachLengthBoundary) {
    struct Case {
        char32_t cp;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {U'\0', std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.cp));
        std::string out = "x";
        AppendUtf8(out, c.cp);
        EXPECT_EQ(out, "x" + c.bytes);
    }
}
