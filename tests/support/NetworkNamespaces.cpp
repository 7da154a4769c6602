/*
 * Builds small throw-away networks on Linux by running `ip` and `nft` as child processes and
 * reading their exit codes and output. Setup commands throw on a nonzero exit, while cleanup
 * ignores results so that it can carry on. Code that must itself act inside a namespace runs on a
 * short-lived thread, because entering one changes only the calling thread. The order is fixed:
 * namespaces come before links, links before routes and servers, and a filter table must be loaded
 * before its counters are read.
 */
#include "support/NetworkNamespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/CoturnFixture.h"

extern char** environ;

namespace Merrowgate::Testing {

namespace {

// The pattern in RemoveLeftovers repeats this text, so the two have to change together.
constexpr const char* NamePrefix = "tallowick-";
constexpr const char* NamespaceFolder = "/run/netns";

// A name with a slash is returned as it is, without a check. Otherwise the first folder with an
// executable of that name wins; PATH is not consulted. An empty result means not found.
std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        auto path = std::filesystem::path(folder) / name;
        if (access(path.c_str(), X_OK) == 0) return path.string();
    }
    return {};
}

std::string Join(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) text += (text.empty() ? "" : " ") + argument;
    return text;
}

void Check(const std::vector<std::string>& arguments) {
    auto result = RunCommand(arguments);
    if (result.ExitCode != 0)
        throw std::runtime_error("'" + Join(arguments) + "' failed (" + std::to_string(result.ExitCode) + "): " + result.Output);
}

// Looked up once per process. An empty result is kept too, so a program installed later is not
// noticed.
std::string IpProgram() {
    static const std::string path = FindProgram("ip");
    return path;
}

} // namespace

// ExitCode stays -1 when nothing was run or the program was not found, and is also -1 when a
// signal ended the child. Only a failing pipe or fork throws.
CommandResult RunCommand(const std::vector<std::string>& arguments) {
    CommandResult result;
    if (arguments.empty()) return result;
    const std::string program = FindProgram(arguments[0]);
    if (program.empty()) {
        result.Output = arguments[0] + ": not found";
        return result;
    }
    // Close-on-exec keeps both pipe ends out of the new program; the copies that dup2 makes in the
    // child do not carry the flag and survive.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // argv points into these strings, so they must stay unchanged until execve. Building
    // everything before fork also spares the child any memory allocation.
    std::vector<std::string> all = arguments;
    all[0] = program;
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0) dup2(in, STDIN_FILENO);
        execve(argv[0], argv.data(), environ);
        // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied
        // from the parent, which would otherwise run or be flushed twice.
        _exit(127);
    }
    // While the parent holds a write end, the read loop below would never see the end of the
    // output.
    close(pipeFds[1]);
    char buffer[4096];
    // The output is drained before waitpid: a child that fills the pipe blocks until somebody
    // reads, and waiting for it first would hang both.
    for (;;) {
        auto n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.Output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Nothing here switches back, so call it on a thread that is meant to stay in the namespace or end
// soon.
void EnterNetworkNamespace(const std::string& name) {
    const auto path = std::string(NamespaceFolder) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    int rc = setns(fd, CLONE_NEWNET);
    // Saved before close, which may overwrite errno.
    int error = errno;
    close(fd);
    if (rc != 0) throw std::runtime_error("setns into " + name + " failed: " + std::strerror(error));
}

// ---- NetworkNamespaces ----

std::optional<std::string> NetworkNamespaces::Unavailable() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (geteuid() != 0) return "these tests create network namespaces and need root (CI runs them as root)";
        if (IpProgram().empty()) return "iproute2 ('ip') is not installed; scripts/install-deps.sh installs it";
        if (FindProgram("nft").empty()) return "nftables ('nft') is not installed; scripts/install-deps.sh installs it";
        RemoveLeftovers();
        // With pid 4711 this is "tallowick-4711-probe". It fits the leftover pattern, so a probe
        // whose process was killed before the delete is removed by a later run.
        const std::string probe = NamePrefix + std::to_string(getpid()) + "-probe";
        auto added = RunCommand({IpProgram(), "netns", "add", probe});
        if (added.ExitCode != 0) return "'ip netns add' failed: " + added.Output;
        RunCommand({IpProgram(), "netns", "del", probe});
        return std::nullopt;
    }();
    return reason;
}

void NetworkNamespaces::RemoveLeftovers() {
    // Names carry the pid of the test program that made them; a program that no longer runs cannot remove its own.
    std::error_code ec;
    // With the error code overload a missing folder gives an empty loop instead of an exception,
    // which is the normal case before the first namespace is made.
    for (const auto& entry : std::filesystem::directory_iterator(NamespaceFolder, ec)) {
        const std::string name = entry.path().filename().string();
        static const std::regex pattern(R"(tallowick-(\d+)-.*)");
        std::smatch match;
        if (!std::regex_match(name, match, pattern)) continue;
        // For "tallowick-4711-0-a" this looks for /proc/4711. If the pid is in use, even by an
        // unrelated process, the namespace is kept.
        if (std::filesystem::exists("/proc/" + match[1].str())) continue;
        RunCommand({IpProgram(), "netns", "del", name});
    }
}

NetworkNamespaces::NetworkNamespaces() {
    // Keeps several objects in one process apart: with pid 4711 the first gets
    // "tallowick-4711-0-", the second "tallowick-4711-1-".
    static std::atomic<int> counter{0};
    prefix_ = NamePrefix + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-";
}

NetworkNamespaces::~NetworkNamespaces() {
    // Processes go first because a running one keeps its namespace alive even after the name is
    // deleted.
    for (auto& process : processes_) process->Stop();
    processes_.clear();
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) RunCommand({IpProgram(), "netns", "del", *it});
}

std::string NetworkNamespaces::Add(const std::string& shortName) {
    const std::string name = prefix_ + shortName;
    Check({IpProgram(), "netns", "add", name});
    // Recorded only after the add succeeded, so the destructor deletes just what was made here,
    // and before the loopback step, so a failure there does not lose the name.
    names_.push_back(name);
    Ip(name, {"link", "set", "lo", "up"});
    return name;
}

void NetworkNamespaces::Link(const std::string& namespaceA, const std::string& interfaceA, const std::string& cidrA,
                             const std::string& namespaceB, const std::string& interfaceB, const std::string& cidrB) {
    // Both ends are made inside their namespaces: no name ever appears in the machine's own namespace.
    Ip(namespaceA, {"link", "add", interfaceA, "type", "veth", "peer", "name", interfaceB, "netns", namespaceB});
    Ip(namespaceA, {"addr", "add", cidrA, "dev", interfaceA});
    Ip(namespaceB, {"addr", "add", cidrB, "dev", interfaceB});
    Ip(namespaceA, {"link", "set", interfaceA, "up"});
    Ip(namespaceB, {"link", "set", interfaceB, "up"});
}

void NetworkNamespaces::Ip(const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<std::string> all{IpProgram(), "-n", name};
    all.insert(all.end(), arguments.begin(), arguments.end());
    Check(all);
}

void NetworkNamespaces::Exec(const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<std::string> all{IpProgram(), "netns", "exec", name};
    all.insert(all.end(), arguments.begin(), arguments.end());
    Check(all);
}

// Loading adds to what the namespace already has: a table loaded twice holds its rules twice.
void NetworkNamespaces::ApplyNftables(const std::string& name, const std::string& rules) {
    static std::atomic<int> counter{0};
    const auto file = folder_ / ("rules-" + std::to_string(counter++) + ".nft");
    {
        // The inner block closes the file, and so flushes it, before nft opens it.
        std::ofstream out(file);
        out << rules;
    }
    Exec(name, {FindProgram("nft"), "-f", file.string()});
}

ChildProcess& NetworkNamespaces::Start(const std::string& name, const std::string& program,
                                       const std::vector<std::string>& arguments, const std::string& logName) {
    // `ip netns exec` enters the namespace and then runs the program in its own place (same pid), so the
    // process is stopped by its pid and ends with the test program like every other helper.
    std::vector<std::string> all{"netns", "exec", name, program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // The vector holds pointers, so the returned reference stays valid when later starts make it
    // grow. It ends with this object.
    processes_.push_back(std::make_unique<ChildProcess>(IpProgram(), all, folder_ / logName));
    return *processes_.back();
}

// ---- PeerNetwork ----

PeerNetwork::PeerNetwork() {
    a_ = namespaces_.Add("a");
    b_ = namespaces_.Add("b");
    s_ = namespaces_.Add("s");
    namespaces_.Link(a_, "tkA0", std::string(AddressA) + "/24", s_, "tkS1", std::string(ServerAddress) + "/24");
    namespaces_.Link(b_, "tkB0", std::string(AddressB) + "/24", s_, "tkS2", "10.231.2.1/24");
    // Only the test network is routed; anything else has no route and fails at once.
    namespaces_.Ip(a_, {"route", "add", "10.231.0.0/16", "via", ServerAddress});
    // A gateway must be on a directly connected network, so B uses the server site's address on
    // its own link. This route also leads B to ServerAddress.
    namespaces_.Ip(b_, {"route", "add", "10.231.0.0/16", "via", "10.231.2.1"});
    // /proc/sys/net shows the namespace of the thread that opens it.
    RunInNetworkNamespace(s_, [] {
        // Without forwarding, S would answer on its own addresses but pass nothing between A and
        // B.
        std::ofstream forward("/proc/sys/net/ipv4/ip_forward");
        forward << "1\n";
        // Closing flushes the text, so a refused write shows in the stream state checked next.
        forward.close();
        if (!forward) throw std::runtime_error("cannot switch on forwarding in the server namespace");
    });
}

void PeerNetwork::BlockDirectUdp() {
    auto rules = [](const char* other) {
        return std::string("table inet tallowick_direct {\n"
                           "  chain output { type filter hook output priority 0; policy accept; ip daddr ") +
               other + " meta l4proto udp counter drop; }\n"
                       "  chain input { type filter hook input priority 0; policy accept; ip saddr " +
               other + " meta l4proto udp counter drop; }\n}\n";
    };
    namespaces_.ApplyNftables(a_, rules(AddressB));
    namespaces_.ApplyNftables(b_, rules(AddressA));
}

void PeerNetwork::AddIncomingUdpLoss(int percent) {
    // On the receiving side: a datagram that left as part of a segmentation-offload batch is seen here on its
    // own, so the loss falls on single datagrams, not on whole batches.
    const std::string rules = "table inet tallowick_loss {\n"
                              "  chain input { type filter hook input priority 0; policy accept;\n"
                              "    meta l4proto udp counter\n"
                              "    meta l4proto udp numgen random mod 100 < " +
                              std::to_string(percent) + " counter drop\n  }\n}\n";
    // numgen yields 0 to 99, so with percent 5 the values 0 to 4 drop. The first rule counts each
    // datagram before that choice, so a dropped one is in both counters. Call this once per
    // network: a second call doubles the rules and LossCounters then throws.
    namespaces_.ApplyNftables(a_, rules);
    namespaces_.ApplyNftables(b_, rules);
}

namespace {
// The packet counts of a table's counters, in rule order.
std::vector<std::uint64_t> TableCounters(const std::string& name, const std::string& table, std::size_t expected) {
    // A listed rule such as "counter packets 12 bytes 3400 drop" gives 12. A number of counters
    // other than expected throws, because callers pick them by position.
    auto listed = RunCommand({IpProgram(), "netns", "exec", name, FindProgram("nft"), "list", "table", "inet", table});
    std::vector<std::uint64_t> packets;
    static const std::regex counter(R"(counter packets (\d+))");
    for (auto it = std::sregex_iterator(listed.Output.begin(), listed.Output.end(), counter); it != std::sregex_iterator(); ++it)
        packets.push_back(std::stoull((*it)[1].str()));
    if (listed.ExitCode != 0 || packets.size() != expected) throw std::runtime_error("unexpected nft listing: " + listed.Output);
    return packets;
}
} // namespace

std::pair<std::uint64_t, std::uint64_t> PeerNetwork::LossCounters(const std::string& name) {
    auto packets = TableCounters(name, "tallowick_loss", 2);
    return {packets[0], packets[1]};
}

std::uint64_t PeerNetwork::DirectDrops(const std::string& name) {
    auto packets = TableCounters(name, "tallowick_direct", 2);
    return packets[0] + packets[1];
}

// ---- NamespacedDevServer ----

NamespacedDevServer::NamespacedDevServer(NetworkNamespaces& namespaces, const std::string& name, const std::string& address,
                                         const std::filesystem::path& certificateFile, const std::filesystem::path& keyFile,
                                         std::vector<std::string> extraArguments)
    : address_(address), log_(namespaces.Folder() / ("devserver-" + name + ".log")) {
    // Port 0 lets the system choose, so the real port is known only from the server's first output
    // line.
    std::vector<std::string> arguments{"--host",     address, "--port", "0", "--tls-cert", certificateFile.string(), "--tls-key",
                                       keyFile.string(), "--relay-host", address};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    auto& process = namespaces.Start(name, TALLOWICK_DEVSERVER_PATH, arguments, log_.filename().string());
    // The first line names the address: "listening ADDRESS:PORT".
    auto line = process.ReadLine(std::chrono::seconds(15));
    const std::string prefix = "listening " + address + ":";
    // rfind with position 0 tests only whether the line starts with the prefix.
    if (!line || line->rfind(prefix, 0) != 0)
        throw std::runtime_error("the development server did not start: " + line.value_or("(no output)") + "\n" + LogText());
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
}

std::string NamespacedDevServer::WebSocketBase() const { return "wss://" + address_ + ":" + std::to_string(port_); }

std::string NamespacedDevServer::LogText() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- NamespacedCoturn ----

bool NamespacedCoturn::IsInstalled() { return CoturnProcess::IsInstalled(); }

NamespacedCoturn::NamespacedCoturn(NetworkNamespaces& namespaces, const std::string& name, const std::string& address, std::uint16_t port)
    : address_(address), port_(port) {
    const auto folder = namespaces.Folder();
    auto& process = namespaces.Start(name, TurnServerProgram, StunOnlyTurnServerArguments(address, port, folder),
                                     "turn.stderr");
    // The address exists only inside the namespace, so the probe has to run there too. Capturing
    // by reference works because the call joins its thread before returning.
    bool answered = RunInNetworkNamespace(name, [&] { return WaitForStunAnswer(address, port, process, std::chrono::seconds(10)); });
    if (!answered) throw std::runtime_error("coturn did not answer in the server namespace");
}

} // namespace Merrowgate::Testing
