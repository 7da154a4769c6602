/*
 * Starts the development server on a port the system picks and learns its addresses from the lines
 * it prints. The constructor returns only after the first line has given the port, so the address
 * getters are usable from then on. Standard error goes to a log file, which also feeds the failure
 * message.
 */
#include "support/DevServerFixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Merrowgate::Testing {

DevServerProcess::DevServerProcess(std::vector<std::string> extraArguments) {
    std::vector<std::string> arguments{"--host", "127.0.0.1", "--port", "0"};
    const bool wantsStun = std::find(extraArguments.begin(), extraArguments.end(), "--stun-port") != extraArguments.end();
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    process_ = std::make_unique<ChildProcess>(TALLOWICK_DEVSERVER_PATH, arguments, folder_ / "devserver.log");
    // The first line names the address: "listening 127.0.0.1:PORT".
    auto line = process_->ReadLine(std::chrono::seconds(15));
    const std::string prefix = "listening 127.0.0.1:";
    if (!line || line->rfind(prefix, 0) != 0) {
        // The server is stopped first, so the log has its last lines when LogText reads it for the
        // message.
        process_->Stop();
        throw std::runtime_error("the development server did not start: " + line.value_or("(no output)") + "\n" + LogText());
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
    // The other addresses follow in the same write: "coordination: ...", then "stun: HOST:PORT" when enabled.
    while (auto next = process_->ReadLine(std::chrono::milliseconds(500))) {
        const std::string stun = "stun: 127.0.0.1:";
        if (next->rfind(stun, 0) == 0) stunPort_ = static_cast<std::uint16_t>(std::stoi(next->substr(stun.size())));
        // Stops at the last line expected, to save the half-second wait for another. Without
        // "--stun-port" that is the coordination line; with it, reading goes on to the STUN line.
        if (next->rfind("stun:", 0) == 0 || (next->rfind("coordination:", 0) == 0 && !wantsStun)) break;
    }
}

DevServerProcess::~DevServerProcess() { Stop(); }

void DevServerProcess::Stop() {
    if (process_) process_->Stop();
}

std::string DevServerProcess::LogText() const {
    std::ifstream in(folder_ / "devserver.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void DevServerFixture::SetUpTestSuite() {
    // The suites on this fixture use the fault switches ("/faults/...").
    if (!server_) server_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--enable-fault-switches"});
}

void DevServerFixture::TearDownTestSuite() { server_.reset(); }

} // namespace Merrowgate::Testing
