/*
 * Checks how a log call turns into an event and then into a line of text. A scoped capture
 * collects the events in memory, where the tests look at the message, template, level and
 * properties, or pass the event to FormatLine. Global properties and the minimum level are set
 * through Log itself and not through the capture.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "Foundation/Log.h"
#include "support/TestLogSink.h"

using namespace Merrowgate;

TEST(LogTests, RendersNamedHolesWithoutQuotes) {
    Testing::ScopedLogCapture capture;
    // Values fill the holes by position, so AB goes to Actual and CD to Expected.
    Log::Warning("[Peer] Certificate mismatch! Actual: {Actual} Expected: {Expected}", std::string("AB"), "CD");
    auto events = capture->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Message, "[Peer] Certificate mismatch! Actual: AB Expected: CD");
    EXPECT_EQ(events[0].Template, "[Peer] Certificate mismatch! Actual: {Actual} Expected: {Expected}");
    EXPECT_EQ(events[0].Severity, Log::Level::Warning);
    ASSERT_EQ(events[0].Properties.size(), 2u);
    EXPECT_EQ(events[0].Properties[1].first, "Expected");
}

TEST(LogTests, RenderTable) {
    struct Case {
        const char* name;
        std::string_view tmpl;
        std::vector<std::string> values;
        std::string expected;
    };
    // Values belong to distinct names in order of first appearance, so {A}-{B}-{A} needs two
    // values and uses the first one twice. A format such as N0 is dropped, and a hole without a
    // value stays as written.
    const Case cases[] = {
        {"NoHoles", "plain", {}, "plain"},
        {"RepeatedName", "{A}-{B}-{A}", {"1", "2"}, "1-2-1"},
        {"Format", "{Count:N0} items", {"5"}, "5 items"},
        {"Destructure", "{@Value}", {"x"}, "x"},
        {"MissingValue", "a {A} b {B}", {"1"}, "a 1 b {B}"},
        {"Escaped", "{{literal}} {A}", {"1"}, "{literal} 1"},
        {"Unclosed", "x {A", {"1"}, "x {A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Log::Render(c.tmpl, c.values), c.expected);
    }
}

TEST(LogTests, LineFormatCarriesProcessPropertiesAndError) {
    Testing::ScopedLogCapture capture;
    Log::SetGlobalProperty("ProcessId", "42");
    Log::SetGlobalProperty("InstanceId", "0a1b2c3d");
    Log::SetGlobalProperty("AppVersion", "1.2.3");
    try {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            // This has to run inside the catch block, because it attaches the exception being
            // handled as the cause.
            std::throw_with_nested(std::logic_error("outer"));
        }
    } catch (...) {
        Log::Error(std::current_exception(), "[App] Failed with {Count} and {Flag}", 3, true);
    }
    auto line = Log::FormatLine(capture->Events().at(0));
    // The pattern is open at its end: the error text follows the line break. A bool is rendered as
    // True with a capital.
    std::regex pattern(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{2}:\d{2} \[ERR\] \[pid:42 inst:0a1b2c3d ver:1\.2\.3\] \[App\] Failed with 3 and True\n)");
    EXPECT_TRUE(std::regex_search(line, pattern)) << line;
    EXPECT_NE(line.find("std::logic_error: outer"), std::string::npos) << line;
    EXPECT_NE(line.find("std::runtime_error: inner"), std::string::npos) << line;
}

TEST(LogTests, MinimumLevelFilters) {
    Testing::ScopedLogCapture capture;
    Log::SetMinimumLevel(Log::Level::Information);
    Log::Debug("hidden");
    Log::Information("shown");
    // Filtering has already happened when the calls above were made, so lowering the level here
    // doesn't change the count.
    Log::SetMinimumLevel(Log::Level::Verbose);
    EXPECT_EQ(capture->Events().size(), 1u);
}
