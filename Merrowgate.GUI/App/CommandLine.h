#pragma once
// The program's command line, read before anything else exists (no Qt application object, no data folder,
// no log): what to do, the link to join, the overrides of the data folder and the coordination server, and
// the arguments that belong to Qt itself (-platform NAME and the like), which are handed on untouched.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Merrowgate::Gui {

enum class CommandLineAction {
    Run,                  // open the window
    Help,                 // print the usage to standard output, exit 0
    Version,              // print the version to standard output, exit 0
    RegisterUrlScheme,    // register the tallowick:// handler for the current user, exit
    UnregisterUrlScheme,  // remove that registration, exit
    Error,                // print Error and the usage to standard error, exit 2
};

struct CommandLine {
    CommandLineAction Action = CommandLineAction::Run;
    std::string Error;                               // Action == Error: what was wrong, one line
    std::optional<std::string> Link;                 // the first tallowick://… argument
    std::optional<std::filesystem::path> DataFolder; // --data-dir, made absolute
    std::optional<std::string> SignalingUrl;         // --signaling-url, a ws:// or wss:// address
    std::vector<std::string> QtArguments;            // Qt's own options with their values, in order

    // The arguments after the program name. --help wins over everything else on the line, then --version;
    // otherwise the first problem (an unknown option, a missing or unusable value, an argument that is not a
    // link) is the error. A relative --data-dir is taken against `workingFolder`.
    static CommandLine Parse(const std::vector<std::string>& arguments, const std::filesystem::path& workingFolder);

    // The text --help prints (also printed after an error), ending in a line break.
    static std::string Usage();
    // "Tallowick " and the version, ending in a line break.
    static std::string VersionText();

    // Process exit status of an action that ends the process before the window: 0, or 2 for an error.
    static constexpr int UsageErrorStatus = 2;
};

} // namespace Merrowgate::Gui
