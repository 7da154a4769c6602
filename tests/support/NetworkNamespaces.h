#pragma once
// Network namespaces for tests of what crosses a network: a blocked direct path, a relay, packet loss.
//
// The tests build their own small network: namespaces made with `ip netns`, veth pairs with addresses the test
// assigns (private ranges, inside those namespaces only), nftables rules inside them. Nothing touches the
// machine's own interfaces; the only routes lead to the other test namespaces. Peer code runs on an
// io_context whose threads have entered a namespace (sockets belong to the namespace of the thread that makes
// them); servers run as child processes started in a namespace. Everything is removed when the fixture ends,
// also after a failure; namespaces left behind by a test program that was killed are removed by the next run.
//
// Needs root and iproute2 (and nftables for the filter rules); Unavailable() says why they cannot be used.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/IoThread.h"
#include "support/TempFolder.h"

namespace Merrowgate::Testing {

struct CommandResult {
    int ExitCode = -1;
    std::string Output; // standard output and standard error
};

// Runs a program (no shell) and waits for it. The program is looked up in the usual system folders.
CommandResult RunCommand(const std::vector<std::string>& arguments);

// Moves the calling thread into the named network namespace; throws std::runtime_error when it cannot.
void EnterNetworkNamespace(const std::string& name);

// Runs fn on a new thread that has entered the namespace, waits for it and passes on its result or error.
template <class F>
auto RunInNetworkNamespace(const std::string& name, F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task([&] {
        EnterNetworkNamespace(name);
        return fn();
    });
    auto result = task.get_future();
    std::thread(std::move(task)).join();
    return result.get();
}

// A set of namespaces with names unique to this run ("tallowick-<pid>-<n>-<short name>").
class NetworkNamespaces {
public:
    // Why namespaces cannot be used here (not root, `ip netns` refused), or nothing when they can. Checked once.
    static std::optional<std::string> Unavailable();

    NetworkNamespaces();
    // Stops the processes started in the namespaces, then deletes the namespaces (their links go with them).
    ~NetworkNamespaces();
    NetworkNamespaces(const NetworkNamespaces&) = delete;
    NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

    // Creates a namespace with its loopback up and returns its full name.
    std::string Add(const std::string& shortName);
    // Joins two namespaces by a veth pair made directly inside them; addresses in CIDR form ("10.231.1.2/24").
    // Interface names must not look like virtual adapters to the offer builder (no "veth", "br-", ...).
    void Link(const std::string& namespaceA, const std::string& interfaceA, const std::string& cidrA,
              const std::string& namespaceB, const std::string& interfaceB, const std::string& cidrB);
    // `ip -n <ns> <arguments>`; throws std::runtime_error with the command's output when it fails.
    void Ip(const std::string& name, const std::vector<std::string>& arguments);
    // `ip netns exec <ns> <arguments>`; same failure rule.
    void Exec(const std::string& name, const std::vector<std::string>& arguments);
    // Loads an nftables ruleset (nft -f) inside the namespace.
    void ApplyNftables(const std::string& name, const std::string& rules);
    // A helper process inside the namespace (stopped before the namespaces are deleted).
    ChildProcess& Start(const std::string& name, const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& logName);
    const std::filesystem::path& Folder() const { return folder_.Path(); }

private:
    static void RemoveLeftovers();
    TempFolder folder_;
    std::string prefix_;
    std::vector<std::string> names_;
    std::vector<std::unique_ptr<ChildProcess>> processes_;
};

// An io_context served by threads that all run inside one network namespace: every socket that work on it
// makes belongs to that namespace. Same use as IoThread.
class NamespaceIoThread : public IoThread {
public:
    explicit NamespaceIoThread(const std::string& networkNamespace, int threads = 4)
        : IoThread(threads, [networkNamespace] { EnterNetworkNamespace(networkNamespace); }) {}
};

// Two peer sites and a server site that also routes between them:
//
//   A (10.231.1.2) ── tkA0 ─ tkS1 (10.231.1.1) ─ S ─ tkS2 (10.231.2.1) ── tkB0 ── B (10.231.2.2)
//
// A and B reach each other and S through S, which forwards; they have no route anywhere else. The servers
// (development server, coturn) listen on 10.231.1.1.
class PeerNetwork {
public:
    static constexpr const char* ServerAddress = "10.231.1.1";
    static constexpr const char* AddressA = "10.231.1.2";
    static constexpr const char* AddressB = "10.231.2.2";

    PeerNetwork();
    NetworkNamespaces& Namespaces() { return namespaces_; }
    const std::string& A() const { return a_; }
    const std::string& B() const { return b_; }
    const std::string& S() const { return s_; }

    // A and B drop every UDP datagram to and from each other (their direct path); the rest passes.
    void BlockDirectUdp();
    // A and B each drop that share (percent, random per datagram) of the UDP datagrams that reach them, so each
    // direction of any path between them loses about that share. The rule counts what it sees and drops.
    void AddIncomingUdpLoss(int percent);
    // The counters of the loss rule in a namespace: {datagrams seen, datagrams dropped}.
    std::pair<std::uint64_t, std::uint64_t> LossCounters(const std::string& name);
    // The datagrams that the direct-path rules of a namespace dropped so far (both directions).
    std::uint64_t DirectDrops(const std::string& name);

private:
    NetworkNamespaces namespaces_;
    std::string a_;
    std::string b_;
    std::string s_;
};

// The development server inside a namespace, serving TLS (wss://, https://) with a certificate for its address
// from a throw-away test CA; its relay forwarder listens on the same address.
class NamespacedDevServer {
public:
    // extraArguments: e.g. {"--relay-delay-ms", "25"}. Throws std::runtime_error when it does not start.
    NamespacedDevServer(NetworkNamespaces& namespaces, const std::string& name, const std::string& address,
                        const std::filesystem::path& certificateFile, const std::filesystem::path& keyFile,
                        std::vector<std::string> extraArguments = {});
    std::uint16_t Port() const { return port_; }
    std::string WebSocketBase() const;
    std::string LogText() const;

private:
    std::string address_;
    std::filesystem::path log_;
    std::uint16_t port_ = 0;
};

// coturn (STUN only) inside a namespace on address:port; waits until it answers a Binding request there.
class NamespacedCoturn {
public:
    static bool IsInstalled();
    NamespacedCoturn(NetworkNamespaces& namespaces, const std::string& name, const std::string& address, std::uint16_t port);
    std::string Address() const { return address_ + ":" + std::to_string(port_); }

private:
    std::string address_;
    std::uint16_t port_;
};

} // namespace Merrowgate::Testing
