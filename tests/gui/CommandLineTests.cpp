/*
 * Checks how command-line arguments become an action with its values, and that the help text names
 * what a user can set. Each table row gives the arguments and the expected result, and one
 * parameterized body parses the row against a fixed working folder and compares every field of the
 * result. Fields that a row leaves out expect nothing, so a row also proves that parsing produced
 * no stray link, folder, address or Qt argument.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "App/CommandLine.h"

namespace Merrowgate::Gui {
namespace {

using Args = std::vector<std::string>;
using Action = CommandLineAction;

// Rows fill the fields by position, so a row that sets a late field must spell out the ones before
// it; that is what the runs of std::nullopt are for. A new field belongs at the end, or existing
// rows would shift their values into the wrong place.
struct CommandLineCase {
    const char* Name;
    Args Arguments;
    Action Expected;
    std::optional<std::string> Link = std::nullopt;
    std::optional<std::string> DataFolder = std::nullopt;
    std::optional<std::string> SignalingUrl = std::nullopt;
    Args Qt = {};
    const char* ErrorPart = ""; // a part of the error line
};

// Holds no state; it ties the test body and the table below together by name and parameter type.
class CommandLineTests : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTests, Parse) {
    const auto& c = GetParam();
    // The second argument is the folder that relative paths start from: "../t" seen from
    // /home/ann/work must give /home/ann/t.
    const auto line = CommandLine::Parse(c.Arguments, "/home/ann/work");
    EXPECT_EQ(line.Action, c.Expected);
    EXPECT_EQ(line.Link, c.Link);
    // Compared as text, because path equality takes some different spellings, such as doubled
    // separators, for the same path. The trailing slash of "/srv/t/" must survive as well.
    EXPECT_EQ(line.DataFolder ? std::optional<std::string>(line.DataFolder->string()) : std::nullopt, c.DataFolder);
    EXPECT_EQ(line.SignalingUrl, c.SignalingUrl);
    EXPECT_EQ(line.QtArguments, c.Qt);
    // An error has to name the offending part, and any other action has to leave the error empty.
    // The second half matters for "--bogus --help", where help wins and the unknown option must
    // not be reported.
    if (c.Expected == Action::Error) {
        EXPECT_NE(line.Error.find(c.ErrorPart), std::string::npos) << line.Error;
    } else {
        EXPECT_EQ(line.Error, "");
    }
}

// Rows with several arguments fix the precedence: help wins over a wrong option before it, and a
// wrong option wins over registration. A second link is dropped without an error. Qt options pass
// through in their order together with their values, so "-platform offscreen" uses up two
// arguments and "--platform=xcb" one. The function at the end turns Name into the test's name, so
// names must be unique and consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTests,
    testing::Values(
        CommandLineCase{"Nothing", {}, Action::Run},
        CommandLineCase{"Help", {"--help"}, Action::Help},
        CommandLineCase{"ShortHelp", {"-h"}, Action::Help},
        CommandLineCase{"Version", {"--version"}, Action::Version},
        CommandLineCase{"HelpBesideALinkWins", {"tallowick://join/123456", "--help"}, Action::Help, "tallowick://join/123456"},
        CommandLineCase{"HelpWinsOverAWrongOption", {"--bogus", "--help"}, Action::Help},
        CommandLineCase{"HelpWinsOverVersion", {"--version", "-h"}, Action::Help},
        CommandLineCase{"Link", {"tallowick://join/123456"}, Action::Run, "tallowick://join/123456"},
        CommandLineCase{"LinkInCapitals", {"TALLOWICK://join/ab"}, Action::Run, "TALLOWICK://join/ab"},
        CommandLineCase{"FirstLinkTaken", {"tallowick://join/A", "tallowick://join/B"}, Action::Run, "tallowick://join/A"},
        CommandLineCase{"Register", {"--register-url-scheme"}, Action::RegisterUrlScheme},
        CommandLineCase{"Unregister", {"--unregister-url-scheme"}, Action::UnregisterUrlScheme},
        CommandLineCase{"DataFolder", {"--data-dir", "/srv/t"}, Action::Run, std::nullopt, "/srv/t"},
        CommandLineCase{"DataFolderWithEquals", {"--data-dir=/srv/t/"}, Action::Run, std::nullopt, "/srv/t/"},
        CommandLineCase{"RelativeDataFolder", {"--data-dir", "../t"}, Action::Run, std::nullopt, "/home/ann/t"},
        CommandLineCase{"SignalingUrl", {"--signaling-url", "wss://rooms.example:8443"}, Action::Run, std::nullopt, std::nullopt,
                        "wss://rooms.example:8443"},
        CommandLineCase{"EverythingTogether",
                        {"--data-dir=/d", "-platform", "offscreen", "tallowick://join/X1", "--signaling-url=ws://[::1]:8787", "-reverse"},
                        Action::Run, "tallowick://join/X1", "/d", "ws://[::1]:8787", Args{"-platform", "offscreen", "-reverse"}},
        CommandLineCase{"QtOptionsWithTwoDashesAndEquals", {"--platform=xcb", "--platformtheme", "gtk3"}, Action::Run,
                        std::nullopt, std::nullopt, std::nullopt, Args{"--platform=xcb", "--platformtheme", "gtk3"}},
        // Wrong command lines: exit status 2 with the usage.
        CommandLineCase{"UnknownOption", {"--bogus"}, Action::Error, std::nullopt, std::nullopt, std::nullopt, {}, "'--bogus'"},
        CommandLineCase{"UnknownOptionBesideALink", {"tallowick://join/1", "-x"}, Action::Error, "tallowick://join/1",
                        std::nullopt, std::nullopt, {}, "'-x'"},
        CommandLineCase{"UnknownWinsOverRegistration", {"--register-url-scheme", "--bogus"}, Action::Error, std::nullopt,
                        std::nullopt, std::nullopt, {}, "'--bogus'"},
        CommandLineCase{"ALoneDash", {"-"}, Action::Error, std::nullopt, std::nullopt, std::nullopt, {}, "'-'"},
        CommandLineCase{"NotALink", {"join/123456"}, Action::Error, std::nullopt, std::nullopt, std::nullopt, {}, "'join/123456'"},
        CommandLineCase{"ShortSchemeIsNotALink", {"tallowick:/x"}, Action::Error, std::nullopt, std::nullopt, std::nullopt, {},
                        "'tallowick:/x'"},
        CommandLineCase{"DataFolderWithoutValue", {"--data-dir"}, Action::Error, std::nullopt, std::nullopt, std::nullopt, {},
                        "--data-dir"},
        CommandLineCase{"EmptyDataFolder", {"--data-dir="}, Action::Error, std::nullopt, std::nullopt, std::nullopt, {},
                        "--data-dir"},
        CommandLineCase{"HttpSignalingUrl", {"--signaling-url", "http://127.0.0.1:8787"}, Action::Error, std::nullopt,
                        std::nullopt, std::nullopt, {}, "ws://"},
        CommandLineCase{"QtOptionWithoutValue", {"-platform"}, Action::Error, std::nullopt, std::nullopt, std::nullopt, {},
                        "-platform"},
        CommandLineCase{"RegistrationTakesNoValue", {"--register-url-scheme=yes"}, Action::Error, std::nullopt, std::nullopt,
                        std::nullopt, {}, "--register-url-scheme=yes"}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.Name); });

// Looks for words only, so the wording and layout of the usage text can change freely, while a
// renamed option or variable has to be changed here too.
TEST(CommandLineUsageTests, NamesEveryOptionAndEnvironmentVariable) {
    const std::string usage = CommandLine::Usage();
    for (const char* word : {"tallowick://", "--help", "--version", "--data-dir", "--signaling-url", "--register-url-scheme",
                             "--unregister-url-scheme", "TALLOWICK_DATA_DIR", "TALLOWICK_SIGNALING_URL", "TALLOWICK_STUN_SERVER",
                             "TALLOWICK_ACCOUNT_URL", "TALLOWICK_UPDATE_URL", "TALLOWICK_WEBSITE_URL"}) {
        EXPECT_NE(usage.find(word), std::string::npos) << word;
    }
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; the rest of the text is left open.
    EXPECT_EQ(CommandLine::VersionText().rfind("Tallowick ", 0), 0u);
}

} // namespace
} // namespace Merrowgate::Gui
