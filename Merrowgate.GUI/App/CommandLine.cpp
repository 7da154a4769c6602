/*
 * Turns the program's arguments into one CommandLine value in a single pass. Parse sorts each
 * argument into the program's own options, Qt's options, links and problems, and keeps help,
 * version, registration and the first problem apart while it reads. Only after the loop does it
 * choose between them, so their order on the line does not decide the action. Folder, address,
 * link and Qt arguments are stored on the way and stay filled in whatever the action turns out to
 * be.
 */
#include "App/CommandLine.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <array>
#include <string_view>

#include "App/DeepLink.h"
#include "Shell/AppInfo.h"
#include "Shell/StaticUtils.h"

#ifndef TALLOWICK_WEBSITE_URL
// Used only when nothing defined the macro before this point. It has to stay a plain string
// literal, because Usage joins it to the neighbouring literals at compile time.
#define TALLOWICK_WEBSITE_URL "https://tallowick.example/"
#endif

namespace Merrowgate::Gui {
namespace {

// Qt's own command-line options (QGuiApplication reads them with one dash or two): handed on untouched.
constexpr std::array<std::string_view, 13> QtOptionsWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry", "qwindowtitle",
    "title", "qwindowicon", "icon", "session", "display", "name"};
// The sizes of both tables must match their word counts: a larger size would add empty entries,
// and the empty name that a bare "--" splits into would then match one.
constexpr std::array<std::string_view, 3> QtFlags = {"reverse", "nograb", "dograb"};

bool InOptionTable(const auto& table, std::string_view word) { return std::find(table.begin(), table.end(), word) != table.end(); }

// Wraps the argument in a one-element list so that the same prefix test as FindLinkArgument
// decides what counts as a link.
bool IsLinkArgument(const std::string& argument) {
    return DeepLink::FindLinkArgument(QStringList{QString::fromLocal8Bit(argument.c_str())}).has_value();
}

// The option's name without its dashes and the value written with '=' (--data-dir=/x), if any.
struct SplitOption {
    std::string Name;
    std::optional<std::string> InlineValue;
};

// Needs an argument that begins with a dash. Splits at the first '=' only, so a value may contain
// more of them: "--data-dir=/x" has its '=' at index 8 of the body and gives "data-dir" and "/x".
// "--data-dir=" gives an empty value, which differs from no value at all.
SplitOption SplitOptionArgument(const std::string& argument) {
    const std::string_view body = std::string_view(argument).substr(argument.starts_with("--") ? 2 : 1);
    const auto equals = body.find('=');
    if (equals == std::string_view::npos) return {std::string(body), std::nullopt};
    return {std::string(body.substr(0, equals)), std::string(body.substr(equals + 1))};
}

} // namespace

CommandLine CommandLine::Parse(const std::vector<std::string>& arguments, const std::filesystem::path& workingFolder) {
    CommandLine line;
    bool help = false;
    bool version = false;
    std::optional<CommandLineAction> registration;
    std::string error;
    // Keeps the first problem only; parsing goes on after it, so that a later --help or --version
    // is still seen.
    auto fail = [&error](std::string text) {
        if (error.empty()) error = std::move(text);
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-h" || argument == "--help") {
            help = true;
            continue;
        }
        if (argument == "-v" || argument == "--version") {
            version = true;
            continue;
        }
        // A lone "-" and an empty argument also land here and are treated as non-options. Later
        // links are accepted but ignored.
        if (argument.size() < 2 || argument[0] != '-') {
            if (IsLinkArgument(argument)) {
                if (!line.Link) line.Link = argument;
            } else {
                fail("unexpected argument '" + argument + "' (a link starts with tallowick://)");
            }
            continue;
        }

        const SplitOption option = SplitOptionArgument(argument);
        // The value of an option: after '=', or the next argument.
        auto value = [&]() -> std::optional<std::string> {
            if (option.InlineValue) return option.InlineValue;
            // Moves the loop index past the value, so call this at most once per option. The next
            // argument is taken even when it starts with a dash.
            if (i + 1 < arguments.size()) return arguments[++i];
            return std::nullopt;
        };
        const bool longForm = argument.starts_with("--");
        if (longForm && option.Name == "register-url-scheme" && !option.InlineValue) {
            // value_or keeps an earlier choice: of several registration options on one line, the
            // first wins. With "=value" attached the option does not match here and ends as
            // unknown.
            registration = registration.value_or(CommandLineAction::RegisterUrlScheme);
        } else if (longForm && option.Name == "unregister-url-scheme" && !option.InlineValue) {
            registration = registration.value_or(CommandLineAction::UnregisterUrlScheme);
        } else if (longForm && option.Name == "data-dir") {
            auto folder = value();
            if (!folder || folder->empty()) {
                fail("--data-dir needs a folder");
                continue;
            }
            std::filesystem::path path(*folder);
            // Normalised by text alone, so the folder need not exist: "../d" against /home/u
            // becomes /home/d. A repeated --data-dir replaces the earlier one.
            line.DataFolder = (path.is_absolute() ? path : workingFolder / path).lexically_normal();
        } else if (longForm && option.Name == "signaling-url") {
            auto url = value();
            if (!url || !StaticUtils::IsValidWebSocketUri(*url)) {
                fail("--signaling-url needs a ws:// or wss:// address");
                continue;
            }
            line.SignalingUrl = *url;
        } else if (InOptionTable(QtOptionsWithValue, option.Name)) {
            // The inline form is one argument and is passed on whole; the other form is passed on
            // as two, in their original order.
            if (option.InlineValue) {
                line.QtArguments.push_back(argument);
            } else if (auto qtValue = value()) {
                // `argument` is a reference bound before value() advanced `i`, so it still names
                // the option and not its value.
                line.QtArguments.push_back(argument);
                line.QtArguments.push_back(*qtValue);
            } else {
                fail(argument + " needs a value");
            }
        } else if (InOptionTable(QtFlags, option.Name) && !option.InlineValue) {
            line.QtArguments.push_back(argument);
        } else if (option.Name.starts_with("qmljsdebugger=")) {
            line.QtArguments.push_back(argument);
        } else {
            fail("unknown option '" + argument + "'");
        }
    }

    // The order of these tests is the precedence. An error comes before a registration, so a
    // faulty line never changes the user's URL handler. With none of them set, the action stays
    // Run.
    if (help) {
        line.Action = CommandLineAction::Help;
    } else if (version) {
        line.Action = CommandLineAction::Version;
    } else if (!error.empty()) {
        line.Action = CommandLineAction::Error;
        line.Error = error;
    } else if (registration) {
        line.Action = *registration;
    }
    return line;
}

std::string CommandLine::Usage() {
    // The raw string is interrupted at each built-in address to let the macro expand. The text
    // therefore shows the compiled-in defaults, not values currently set in the environment.
    std::string text = R"(Usage: tallowick [OPTION]... [tallowick://join/CODE]

Sends files and folders directly to another computer. With a join link (as the browser passes it when you
click one) the window opens and joins that room.

Options:
  -h, --help                 print this help and exit
  -v, --version              print the version and exit
  --data-dir FOLDER          keep settings, account cache, logs and pending transfers in FOLDER
                             (instead of $TALLOWICK_DATA_DIR or the default below)
  --signaling-url URL        the coordination server, a ws:// or wss:// address
                             (instead of $TALLOWICK_SIGNALING_URL or the built-in address)
  --register-url-scheme      open tallowick:// links with this program (current user), then exit
  --unregister-url-scheme    remove that registration, then exit
Qt's own options (-platform NAME, -platformtheme NAME, -reverse, ...) are passed on to Qt.

Environment:
  TALLOWICK_DATA_DIR         the data folder, an absolute path
                             (default: $XDG_DATA_HOME/TallowickData, else ~/.local/share/TallowickData)
  TALLOWICK_SIGNALING_URL    the coordination server (built in: )" TALLOWICK_SIGNALING_URL R"()
  TALLOWICK_STUN_SERVER      STUN server host[:port], empty for none (built in: )" TALLOWICK_STUN_SERVER R"()
  TALLOWICK_ACCOUNT_URL      account service address, ending in /api/ (built in: )" TALLOWICK_ACCOUNT_URL R"()
  TALLOWICK_UPDATE_URL       update feed address (built in: )" TALLOWICK_UPDATE_URL R"()
  TALLOWICK_WEBSITE_URL      web site for the account, support and download pages
                             (built in: )" TALLOWICK_WEBSITE_URL R"()

Exit status: 0 when the window was closed or the option's work is done, 1 when it failed, 2 for a wrong
command line.
)";
    return text;
}

std::string CommandLine::VersionText() { return "Tallowick " + AppInfo::GetAppVersion() + "\n"; }

} // namespace Merrowgate::Gui
