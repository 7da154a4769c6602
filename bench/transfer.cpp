// Peer-to-peer transfer, disk to disk, between two peer sessions in two processes over QUIC:
// (a) one large file, (b) many small files in nested folders. In the same run the same data goes through
// scp (aes128-gcm) and rsync -a over ssh to an OpenSSH server that this program starts with throw-away
// keys. Two paths: two network namespaces joined by a veth pair with a 1,500-byte MTU (made and removed
// by this program; the listening peer and sshd on one side, the dialing peer, scp and rsync on the
// other), and loopback (127.0.0.1). Prints MB/s and files/s of each, the ratios and the peak resident
// memory of each side, each side's CPU seconds (user + system, whole process) per GiB of each batch, and ends
// with one line of key=value pairs per path.
//
// Environment: TALLOWICK_BENCH_BIG_MIB (default 2048), TALLOWICK_BENCH_SMALL_FILES (default 20000),
// TALLOWICK_BENCH_DIR (default /tmp; the data goes into a new folder below it, removed at the end),
// TALLOWICK_BENCH_IO_THREADS (default 1, as the program) the threads that serve each side's peer session and connection,
// TALLOWICK_BENCH_NO_SSH=1 skips the OpenSSH comparison, TALLOWICK_BENCH_PATHS (default
// "veth1500,loopback") chooses the paths. openssh-server and rsync are installed with apt when missing
// and the program runs as root.
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Log.h"
#include "TransferCore.h"
#include "VethPair.h"

using namespace Merrowgate;
using namespace Bench;

namespace {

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
    const auto data = PrepareBenchData("tallowick-bench");
    if (!data) return 1;
    const fs::path& work = data->Work;
    const fs::path& big = data->Big;
    const fs::path& small = data->Small;
    const std::int64_t bigBytes = data->BigBytes;
    const std::int64_t smallCount = data->SmallCount;
    const std::int64_t smallBytes = data->SmallBytes;

    struct Line {
        std::string Path;
        double BigMBps = 0, ScpMBps = 0, SmallFps = 0, RsyncFps = 0, PeakRss = 0;
        // CPU seconds per GiB of each batch, per side.
        double BigSenderCpu = 0, BigReceiverCpu = 0, SmallSenderCpu = 0, SmallReceiverCpu = 0;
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
        const auto perGiB = [](double seconds, std::int64_t bytes) {
            return bytes > 0 ? seconds / (static_cast<double>(bytes) / static_cast<double>(1ull << 30)) : 0.0;
        };
        line.BigSenderCpu = perGiB(peers.Sender.BigCpuSeconds, bigBytes);
        line.BigReceiverCpu = perGiB(peers.ReceiverBigCpuSeconds, bigBytes);
        line.SmallSenderCpu = perGiB(peers.Sender.SmallCpuSeconds, smallBytes);
        line.SmallReceiverCpu = perGiB(peers.ReceiverSmallCpuSeconds, smallBytes);
        std::printf("peers CPU s/GiB: big sender %.2f receiver %.2f; small sender %.2f receiver %.2f\n", line.BigSenderCpu,
                    line.BigReceiverCpu, line.SmallSenderCpu, line.SmallReceiverCpu);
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
                    "small_ratio=%.2f peak_rss_MiB=%.0f big_snd_cpu_s_per_GiB=%.2f big_rcv_cpu_s_per_GiB=%.2f "
                    "small_snd_cpu_s_per_GiB=%.2f small_rcv_cpu_s_per_GiB=%.2f\n",
                    line.Path.c_str(), line.BigMBps, line.ScpMBps, line.ScpMBps > 0 ? line.BigMBps / line.ScpMBps : 0.0,
                    line.SmallFps, line.RsyncFps, line.RsyncFps > 0 ? line.SmallFps / line.RsyncFps : 0.0, line.PeakRss,
                    line.BigSenderCpu, line.BigReceiverCpu, line.SmallSenderCpu, line.SmallReceiverCpu);
    }
    return allOk ? 0 : 1;
}
