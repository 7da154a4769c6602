// Peer-to-peer transfer, disk to disk, between two peer sessions in two processes over QUIC:
// (a) one large file, (b) many small files in nested folders. In the same run the same data goes through
// scp (aes128-gcm) and rsync -a over ssh to an OpenSSH server that this program starts with throw-away
// keys. Two paths: two network namespaces joined by a veth pair with a 1,500-byte MTU (made and removed
// by this program; the listening peer and sshd on one side, the dialing peer, scp and rsync on the
// other), and loopback (127.0.0.1). Prints MB/s and files/s of each, the ratios and the peak resident
// memory of each side, and ends with one line of key=value pairs per path.
//
// Environment: TALLOWICK_BENCH_BIG_MIB (default 2048), TALLOWICK_BENCH_SMALL_FILES (default 20000),
// TALLOWICK_BENCH_DIR (default /tmp; the data goes into a new folder below it, removed at the end),
// TALLOWICK_BENCH_NO_SSH=1 skips the OpenSSH comparison, TALLOWICK_BENCH_PATHS (default
// "veth1500,loopback") chooses the paths. openssh-server and rsync are installed with apt when missing
// and the program runs as root.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Log.h"
#include "Quic/QuicClient.h"
#include "Quic/QuicConnection.h"
#include "Quic/QuicEndpointOptions.h"
#include "Quic/QuicListener.h"
#include "Quic/QuicStream.h"
#include "Quic/SessionCertificate.h"
#include "Transfer/QuicPeer.h"
#include "VethPair.h"

using namespace Merrowgate;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t MiB = 1024 * 1024;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t EnvInt(const char* name, std::int64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoll(value) : fallback;
}

// The process's peak resident memory (VmHWM) since the start or the last ResetPeakRss.
double PeakRssMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return static_cast<double>(std::atoll(line.c_str() + 6)) / 1024.0; // kB
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Starts the peak over, so that each path's figures are its own.
void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// ---- data -------------------------------------------------------------------------------------------

void WritePseudoRandom(const fs::path& path, std::int64_t size, std::uint64_t seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(MiB / 8);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::int64_t left = size; left > 0;) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        const auto n = std::min<std::int64_t>(left, MiB);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
}

std::int64_t MakeSmallFiles(const fs::path& root, std::int64_t count) {
    std::int64_t total = 0;
    std::uint64_t x = 88172645463325252ull;
    for (std::int64_t i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::int64_t size = 4096 + static_cast<std::int64_t>(x % (60 * 1024 + 1)); // 4-64 KiB
        const fs::path path = root / fmt::format("d{}", i % 20) / fmt::format("e{}", i % 7) / fmt::format("f{}.bin", i);
        WritePseudoRandom(path, size, static_cast<std::uint64_t>(i) + 7);
        total += size;
    }
    return total;
}

// Reads every file once so that both contenders start from the page cache.
void Warm(const fs::path& root) {
    std::vector<char> buffer(MiB);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        }
    }
}

// Writes and removes a scratch file of the given size. In a virtual machine, page-cache pages the guest has
// never used before can cost several times more to fill than pages it used and freed; whoever writes first
// pays for them and whoever comes next (scp after the peers, whose copies are removed) runs on recycled
// memory. Every contender's run is preceded by this, so that each writes into the same kind of memory.
void RecycleMemory(const fs::path& folder, std::int64_t size) {
    const fs::path scratch = folder / "scratch.bin";
    {
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        const std::vector<char> block(MiB, 1);
        for (std::int64_t left = size; left > 0; left -= MiB)
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, MiB)));
    }
    fs::remove(scratch);
}

struct TreeSummary {
    std::int64_t Files = 0;
    std::int64_t Bytes = 0;
};

TreeSummary Summarise(const fs::path& root) {
    TreeSummary summary;
    if (!fs::exists(root)) return summary;
    if (fs::is_regular_file(root)) return {1, static_cast<std::int64_t>(fs::file_size(root))};
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        ++summary.Files;
        summary.Bytes += static_cast<std::int64_t>(entry.file_size());
    }
    return summary;
}

// Where the two sides run: the listening side (peer, sshd) at ListenAddress, entered with EnterListener;
// the dialing side (peer, scp, rsync) entered with EnterDialer, its commands prefixed with DialerPrefix.
struct Path {
    std::string Name;
    IpAddress ListenAddress;
    std::function<bool()> EnterListener;
    std::function<bool()> EnterDialer;
    std::string DialerPrefix;
};

// ---- the two peers ----------------------------------------------------------------------------------

class IoThreads {
public:
    explicit IoThreads(int count) : guard_(context_.get_executor()) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~IoThreads() {
        guard_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor Executor() { return context_.get_executor(); }
    template <class T>
    T Run(asio::awaitable<T> work) {
        return asio::co_spawn(context_, std::move(work), asio::use_future).get();
    }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

class BenchPeer final : public Transfer::QuicPeer {
public:
    BenchPeer(asio::any_io_executor executor, std::shared_ptr<const Quic::SessionCertificate> certificate)
        : QuicPeer(std::move(executor), std::move(certificate)) {}
    asio::awaitable<void> Attach(std::shared_ptr<Quic::QuicConnection> connection, std::shared_ptr<Quic::QuicStream> control,
                                 std::shared_ptr<Quic::QuicStream> file, std::shared_ptr<Quic::QuicStream> timeout) {
        return AttachEstablishedSessionAsync(std::move(connection), std::move(control), std::move(file), std::move(timeout));
    }
    asio::awaitable<void> StopAsync() override {
        CancelSession();
        auto self = std::static_pointer_cast<BenchPeer>(shared_from_this());
        auto stop = [self]() -> asio::awaitable<void> {
            if (auto connection = self->Connection()) connection->Dispose();
            co_return;
        };
        co_await asio::co_spawn(GetStrand(), std::move(stop), asio::use_awaitable);
    }
};

struct Streams {
    std::shared_ptr<Quic::QuicStream> Control, File, Timeout;
};

asio::awaitable<Streams> OpenStreams(std::shared_ptr<Quic::QuicConnection> connection) {
    Streams streams;
    std::shared_ptr<Quic::QuicStream>* slots[] = {&streams.Control, &streams.File, &streams.Timeout};
    for (int i = 0; i < 3; ++i) {
        auto stream = co_await connection->OpenStreamAsync({});
        const std::byte type{static_cast<unsigned char>(i + 1)};
        co_await stream->WriteAsync(std::span<const std::byte>(&type, 1), {});
        *slots[i] = std::move(stream);
    }
    co_return streams;
}

asio::awaitable<Streams> SortStreams(std::shared_ptr<Quic::QuicConnection> connection) {
    Streams streams;
    for (int i = 0; i < 3; ++i) {
        auto stream = co_await connection->AcceptStreamAsync({});
        std::byte type{};
        co_await stream->ReadExactlyAsync(std::span<std::byte>(&type, 1), {});
        if (type == std::byte{1}) streams.Control = stream;
        else if (type == std::byte{2}) streams.File = stream;
        else streams.Timeout = stream;
    }
    co_return streams;
}

asio::awaitable<Transfer::FileTransferStatus> WaitOutcome(std::shared_ptr<OneShot<Transfer::FileTransferStatus>> outcome) {
    co_return co_await outcome->WaitAsync();
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// What the sending process reports back.
struct SenderReport {
    double BigSeconds = 0;
    double SmallSeconds = 0;
    double RssAfterBig = 0;
    double RssAfterSmall = 0;
    int BigStatus = -1;
    int SmallStatus = -1;
};

// The dialing side, in the child process: connects, sends the two batches one after the other, reports.
int RunSender(std::shared_ptr<const Quic::SessionCertificate> own, std::shared_ptr<const Quic::SessionCertificate> peer,
              int portPipe, int reportPipe, const fs::path& big, const fs::path& small, const IpAddress& listenAddress) {
    std::uint16_t port = 0;
    if (!ReadAll(portPipe, &port, sizeof port)) return 2;
    SenderReport report;
    {
        IoThreads io(4);
        auto options = Quic::QuicEndpointOptions::Dialing(own, peer->Thumbprint());
        auto connection = io.Run(Quic::QuicClient::ConnectAsync(io.Executor(), IpEndpoint::AnyV4(0),
                                                                IpEndpoint{listenAddress, port}, options, {}));
        auto streams = io.Run(OpenStreams(connection));
        auto sender = std::make_shared<BenchPeer>(io.Executor(), own);
        io.Run(sender->Attach(connection, streams.Control, streams.File, streams.Timeout));

        auto send = [&](const fs::path& path, double& seconds, int& status) {
            sender->SetSendPaths({path.string()});
            sender->SetIsSending(true);
            const auto start = Clock::now();
            io.Run(sender->StartSending());
            status = static_cast<int>(io.Run(WaitOutcome(sender->FileTransferCompleted())));
            seconds = Seconds(Clock::now() - start);
        };
        send(big, report.BigSeconds, report.BigStatus);
        report.RssAfterBig = PeakRssMiB();
        send(small, report.SmallSeconds, report.SmallStatus);
        report.RssAfterSmall = PeakRssMiB();
        io.Run(sender->StopAsync());
        sender->Dispose();
    }
    return WriteAll(reportPipe, &report, sizeof report) ? 0 : 3;
}

struct PeerResult {
    SenderReport Sender;
    double ReceiverRssAfterBig = 0;
    double ReceiverRssAfterSmall = 0;
    bool Ok = false;
};

// The listening side, in this process: accepts the batches into the two save folders.
PeerResult RunPeers(const Path& path, const fs::path& big, const fs::path& small, const fs::path& bigSave, const fs::path& smallSave) {
    PeerResult result;
    auto listeningCertificate = Quic::SessionCertificate::CreateSelfSignedCertificate();
    auto dialingCertificate = Quic::SessionCertificate::CreateSelfSignedCertificate();
    int portPipe[2], reportPipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(reportPipe) != 0) return result;
    std::fflush(nullptr);
    ResetPeakRss();
    // The child is forked before this process starts any thread.
    const pid_t child = ::fork();
    if (child == 0) {
        ResetPeakRss();
        ::close(portPipe[1]);
        ::close(reportPipe[0]);
        if (!path.EnterDialer()) ::_exit(4);
        const int code = RunSender(dialingCertificate, listeningCertificate, portPipe[0], reportPipe[1], big, small,
                                   path.ListenAddress);
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(portPipe[0]);
    ::close(reportPipe[1]);
    // This thread enters the listening side's namespace before it starts the peer's threads, which
    // inherit it, and returns to the host's at the end.
    if (!path.EnterListener()) std::perror("setns");
    {
        IoThreads io(4);
        auto listener = Quic::QuicListener::Bind(io.Executor(), IpEndpoint{path.ListenAddress, 0});
        listener->Start(Quic::QuicEndpointOptions::Listening(listeningCertificate, dialingCertificate->Thumbprint()));
        const std::uint16_t port = listener->LocalEndpoint().Port();
        auto accepted = asio::co_spawn(io.Executor(), listener->AcceptAsync({}), asio::use_future);
        WriteAll(portPipe[1], &port, sizeof port);
        auto connection = accepted.get();
        auto streams = io.Run(SortStreams(connection));
        auto receiver = std::make_shared<BenchPeer>(io.Executor(), listeningCertificate);
        std::atomic<int> offers{0};
        std::atomic<bool> bigDone{false};
        receiver->OnBatchOffered.Add([&](const std::string&, std::int32_t, std::int64_t, const std::string&) {
            const fs::path folder = offers.fetch_add(1) == 0 ? bigSave : smallSave;
            receiver->OfferDecision()->TryComplete(Transfer::OfferDecisionResult{folder.string(), 0, true});
        });
        receiver->OnReceiveCompleted.Add([&](const std::string&) {
            if (!bigDone.exchange(true)) result.ReceiverRssAfterBig = PeakRssMiB();
        });
        io.Run(receiver->Attach(connection, streams.Control, streams.File, streams.Timeout));
        result.Ok = ReadAll(reportPipe[0], &result.Sender, sizeof result.Sender);
        result.ReceiverRssAfterSmall = PeakRssMiB();
        io.Run(receiver->StopAsync());
        receiver->Dispose();
        listener->Stop();
    }
    Bench::VethPair::EnterHost();
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(portPipe[1]);
    ::close(reportPipe[0]);
    result.Ok = result.Ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

// RunPeers in a child process of its own: the peers start threads (some live as long as their process)
// and the sender is forked, which is only sound from a process without threads. This process starts
// none, so every path begins from the same state.
PeerResult RunPeersInChild(const Path& path, const fs::path& big, const fs::path& small, const fs::path& bigSave,
                           const fs::path& smallSave) {
    PeerResult result;
    int resultPipe[2];
    if (::pipe(resultPipe) != 0) return result;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(resultPipe[0]);
        const PeerResult own = RunPeers(path, big, small, bigSave, smallSave);
        std::fflush(nullptr);
        ::_exit(WriteAll(resultPipe[1], &own, sizeof own) ? 0 : 3);
    }
    ::close(resultPipe[1]);
    const bool read = child > 0 && ReadAll(resultPipe[0], &result, sizeof result);
    ::close(resultPipe[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    result.Ok = result.Ok && read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

// ---- OpenSSH ----------------------------------------------------------------------------------------

int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool EnsureSshTools() {
    if (fs::exists("/usr/sbin/sshd") && fs::exists("/usr/bin/rsync") && fs::exists("/usr/bin/scp")) return true;
    if (::geteuid() != 0) return false;
    std::printf("installing openssh-server and rsync for the comparison...\n");
    std::fflush(stdout);
    return Shell("DEBIAN_FRONTEND=noninteractive apt-get install -y -qq openssh-server openssh-client rsync >/dev/null") == 0;
}

// An OpenSSH server on the listening side with throw-away host and client keys, for this run only.
class SshServer {
public:
    SshServer(const fs::path& dir, const Path& path) : dir_(dir), address_(path.ListenAddress.ToString()) {
        fs::create_directories(dir_);
        fs::create_directories("/run/sshd"); // privilege separation directory
        if (Shell("ssh-keygen -q -t ed25519 -N '' -f '" + (dir_ / "host").string() + "'") != 0) return;
        if (Shell("ssh-keygen -q -t ed25519 -N '' -f '" + (dir_ / "client").string() + "'") != 0) return;
        fs::copy_file(dir_ / "client.pub", dir_ / "authorized_keys", fs::copy_options::overwrite_existing);
        ::chmod((dir_ / "authorized_keys").c_str(), 0600);
        port_ = FreePort();
        std::ofstream config(dir_ / "sshd_config");
        config << "Port " << port_ << "\nListenAddress " << address_ << "\nHostKey " << (dir_ / "host").string()
               << "\nPidFile " << (dir_ / "sshd.pid").string() << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
               << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                  "StrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n";
        config.close();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!path.EnterListener()) ::_exit(126);
            const int log = ::open((dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (log >= 0) ::dup2(log, STDERR_FILENO);
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").c_str(), nullptr);
            ::_exit(127);
        }
        // Ready once a login works.
        for (int i = 0; i < 100; ++i) {
            if (Shell(path.DialerPrefix + Ssh() + " " + address_ + " true 2>/dev/null") == 0) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~SshServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool Ready() const { return ready_; }
    int Port() const { return port_; }
    // The ssh command with the client key, the cipher and no host-key bookkeeping.
    std::string Ssh() const {
        return "ssh -p " + std::to_string(port_) + " " + Options();
    }
    std::string Options() const {
        return "-i '" + (dir_ / "client").string() +
               "' -c aes128-gcm@openssh.com -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
               "-o BatchMode=yes";
    }

private:
    static int FreePort() {
        // Ports in a quiet range; the first one that nobody listens on.
        for (int port = 42200; port < 42300; ++port) {
            if (Shell("ss -ltn 2>/dev/null | grep -q ':" + std::to_string(port) + " '") != 0) return port;
        }
        return 42299;
    }
    fs::path dir_;
    std::string address_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::string UserName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

} // namespace

int main() {
    Log::SetMinimumLevel(Log::Level::Warning);
    const std::int64_t bigBytes = EnvInt("TALLOWICK_BENCH_BIG_MIB", 2048) * MiB;
    const std::int64_t smallCount = EnvInt("TALLOWICK_BENCH_SMALL_FILES", 20000);
    const char* base = std::getenv("TALLOWICK_BENCH_DIR");
    std::string pattern = (fs::path(base && *base ? base : "/tmp") / "tallowick-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work(pattern);
    const fs::path big = work / "source" / "big.bin";
    const fs::path small = work / "source" / "small";

    std::printf("preparing %lld MiB and %lld small files in %s...\n", static_cast<long long>(bigBytes / MiB),
                static_cast<long long>(smallCount), work.c_str());
    std::fflush(stdout);
    WritePseudoRandom(big, bigBytes, 42);
    const std::int64_t smallBytes = MakeSmallFiles(small, smallCount);
    ::sync();
    Warm(work / "source");

    struct Line {
        std::string Path;
        double BigMBps = 0, ScpMBps = 0, SmallFps = 0, RsyncFps = 0, PeakRss = 0;
    };
    std::vector<Line> lines;
    bool allOk = true;

    // One path: the peers, then scp and rsync over the same path.
    auto measure = [&](const Path& path) {
        std::printf("-- path %s\n", path.Name.c_str());
        std::fflush(stdout);
        RecycleMemory(work, bigBytes + smallBytes);
        const auto peers = RunPeersInChild(path, big, small, work / "peer-big", work / "peer-small");
        const auto bigCopy = Summarise(work / "peer-big" / "big.bin");
        const auto smallCopy = Summarise(work / "peer-small" / "small");
        const bool peersOk = peers.Ok && peers.Sender.BigStatus == static_cast<int>(Transfer::FileTransferStatus::Completed) &&
                             peers.Sender.SmallStatus == static_cast<int>(Transfer::FileTransferStatus::Completed) &&
                             bigCopy.Bytes == bigBytes && smallCopy.Files == smallCount && smallCopy.Bytes == smallBytes;
        allOk = allOk && peersOk;
        Line line;
        line.Path = path.Name;
        line.BigMBps = peers.Sender.BigSeconds > 0 ? static_cast<double>(bigBytes) / 1e6 / peers.Sender.BigSeconds : 0;
        line.SmallFps = peers.Sender.SmallSeconds > 0 ? static_cast<double>(smallCount) / peers.Sender.SmallSeconds : 0;
        std::printf("peers: big %.2f s (%.0f MB/s), small %.2f s (%.0f files/s, %.0f MB/s)%s\n", peers.Sender.BigSeconds,
                    line.BigMBps, peers.Sender.SmallSeconds, line.SmallFps,
                    peers.Sender.SmallSeconds > 0 ? static_cast<double>(smallBytes) / 1e6 / peers.Sender.SmallSeconds : 0.0,
                    peersOk ? "" : "  [FAILED: outcome or copies differ]");
        std::printf("peak RSS MiB: sender %.0f after big, %.0f after small; receiver %.0f after big, %.0f after small\n",
                    peers.Sender.RssAfterBig, peers.Sender.RssAfterSmall, peers.ReceiverRssAfterBig, peers.ReceiverRssAfterSmall);
        std::fflush(stdout);
        fs::remove_all(work / "peer-big");
        fs::remove_all(work / "peer-small");
        line.PeakRss = std::max({peers.Sender.RssAfterSmall, peers.ReceiverRssAfterSmall, peers.Sender.RssAfterBig,
                                 peers.ReceiverRssAfterBig});

        const char* noSsh = std::getenv("TALLOWICK_BENCH_NO_SSH");
        if (!(noSsh && *noSsh == '1') && EnsureSshTools()) {
            SshServer server(work / "ssh", path);
            if (server.Ready()) {
                const std::string target = UserName() + "@" + path.ListenAddress.ToString() + ":";
                fs::create_directories(work / "ssh-big");
                fs::create_directories(work / "ssh-small");
                RecycleMemory(work, bigBytes + smallBytes);
                auto start = Clock::now();
                const int scp = Shell(path.DialerPrefix + "scp -q -P " + std::to_string(server.Port()) + " " + server.Options() +
                                      " '" + big.string() + "' " + target + "'" + (work / "ssh-big").string() + "/'");
                const double scpSeconds = Seconds(Clock::now() - start);
                if (scp == 0 && Summarise(work / "ssh-big" / "big.bin").Bytes == bigBytes)
                    line.ScpMBps = static_cast<double>(bigBytes) / 1e6 / scpSeconds;
                start = Clock::now();
                const int rsync = Shell(path.DialerPrefix + "rsync -a -e \"ssh -p " + std::to_string(server.Port()) + " " +
                                        server.Options() + "\" '" + small.string() + "' " + target + "'" +
                                        (work / "ssh-small").string() + "/'");
                const double rsyncSeconds = Seconds(Clock::now() - start);
                if (rsync == 0 && Summarise(work / "ssh-small" / "small").Files == smallCount)
                    line.RsyncFps = static_cast<double>(smallCount) / rsyncSeconds;
                std::printf("openssh: scp big %.2f s (%.0f MB/s), rsync small %.2f s (%.0f files/s)\n", scpSeconds,
                            line.ScpMBps, rsyncSeconds, line.RsyncFps);
            } else {
                std::printf("openssh: the server did not start; no comparison\n");
            }
            fs::remove_all(work / "ssh");
            fs::remove_all(work / "ssh-big");
            fs::remove_all(work / "ssh-small");
        } else {
            std::printf("openssh: not available; no comparison\n");
        }
        std::fflush(stdout);
        lines.push_back(line);
    };

    const char* pathsVariable = std::getenv("TALLOWICK_BENCH_PATHS");
    const std::string paths = pathsVariable && *pathsVariable ? pathsVariable : "veth1500,loopback";
    if (paths.find("veth1500") != std::string::npos) {
        Bench::VethPair pair;
        if (pair.Ready()) {
            std::printf("veth offloads: %s\n", pair.Offloads().c_str());
            measure(Path{"veth1500", IpAddress::Parse(Bench::VethPair::AddressA), [&] { return pair.EnterA(); },
                         [&] { return pair.EnterB(); }, pair.InB()});
        } else {
            std::printf("-- path veth1500: %s; not measured\n", pair.Problem().c_str());
            allOk = false;
        }
    }
    if (paths.find("loopback") != std::string::npos) {
        const auto host = [] { return true; };
        measure(Path{"loopback", IpAddress::LoopbackV4(), host, host, ""});
    }

    fs::remove_all(work);
    for (const auto& line : lines) {
        std::printf("transfer path=%s big_MBps=%.0f scp_MBps=%.0f big_ratio=%.2f small_files_per_s=%.0f rsync_files_per_s=%.0f "
                    "small_ratio=%.2f peak_rss_MiB=%.0f\n",
                    line.Path.c_str(), line.BigMBps, line.ScpMBps, line.ScpMBps > 0 ? line.BigMBps / line.ScpMBps : 0.0,
                    line.SmallFps, line.RsyncFps, line.RsyncFps > 0 ? line.SmallFps / line.RsyncFps : 0.0, line.PeakRss);
    }
    return allOk ? 0 : 1;
}
