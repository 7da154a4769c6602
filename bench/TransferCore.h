#pragma once
// The core-only path of the transfer benchmarks: two peer sessions in two processes over QUIC (the listening
// side receives, the dialing side sends one large file and then a folder of small files, one batch after the
// other), and the data both contenders send. bench_transfer compares it with OpenSSH; bench_gui_transfer
// compares the main view models' path with it, in the same run.
#include <sys/resource.h>
#include <sys/wait.h>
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
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Quic/QuicClient.h"
#include "Quic/QuicConnection.h"
#include "Quic/QuicEndpointOptions.h"
#include "Quic/QuicListener.h"
#include "Quic/QuicStream.h"
#include "Quic/SessionCertificate.h"
#include "Transfer/QuicPeer.h"
#include "VethPair.h"

namespace Bench {

using namespace Merrowgate;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr std::int64_t MiB = 1024 * 1024;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline std::int64_t EnvInt(const char* name, std::int64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoll(value) : fallback;
}

// The process's peak resident memory (VmHWM) since the start or the last ResetPeakRss.
// The benchmark's own work folder under TALLOWICK_BENCH_DIR (else /tmp); nullopt when it cannot be made.
inline std::optional<fs::path> MakeWorkFolder(const char* prefix) {
    const char* base = std::getenv("TALLOWICK_BENCH_DIR");
    std::string pattern = (fs::path(base && *base ? base : "/tmp") / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return std::nullopt;
    }
    return fs::path(pattern);
}

inline double PeakRssMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return static_cast<double>(std::atoll(line.c_str() + 6)) / 1024.0; // kB
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// CPU seconds (user + system) of all the process's threads so far.
inline double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Starts the peak over, so that each path's figures are its own.
inline void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// ---- data -------------------------------------------------------------------------------------------

inline void WritePseudoRandom(const fs::path& path, std::int64_t size, std::uint64_t seed) {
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

inline std::int64_t MakeSmallFiles(const fs::path& root, std::int64_t count) {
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
inline void Warm(const fs::path& root) {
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
// The two batches every transfer benchmark sends: one large file (TALLOWICK_BENCH_BIG_MIB, 2 GiB by default) and
// many small ones (TALLOWICK_BENCH_SMALL_FILES, 20,000), written into a new work folder, synced and read once.
struct BenchData {
    fs::path Work;
    fs::path Big;
    fs::path Small;
    std::int64_t BigBytes = 0;
    std::int64_t SmallCount = 0;
    std::int64_t SmallBytes = 0;
};

inline std::optional<BenchData> PrepareBenchData(const char* prefix) {
    BenchData data;
    data.BigBytes = EnvInt("TALLOWICK_BENCH_BIG_MIB", 2048) * MiB;
    data.SmallCount = EnvInt("TALLOWICK_BENCH_SMALL_FILES", 20000);
    const auto work = MakeWorkFolder(prefix);
    if (!work) return std::nullopt;
    data.Work = *work;
    data.Big = data.Work / "source" / "big.bin";
    data.Small = data.Work / "source" / "small";
    std::printf("preparing %lld MiB and %lld small files in %s...\n", static_cast<long long>(data.BigBytes / MiB),
                static_cast<long long>(data.SmallCount), data.Work.c_str());
    std::fflush(stdout);
    WritePseudoRandom(data.Big, data.BigBytes, 42);
    data.SmallBytes = MakeSmallFiles(data.Small, data.SmallCount);
    ::sync();
    Warm(data.Work / "source");
    return data;
}

inline void RecycleMemory(const fs::path& folder, std::int64_t size) {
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

inline TreeSummary Summarise(const fs::path& root) {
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

// The threads that serve each side's peer session and its connection: one, as in the desktop program;
// TALLOWICK_BENCH_IO_THREADS sets more, to see what spreading the work costs.
inline int PeerIoThreads() { return static_cast<int>(std::max<std::int64_t>(1, EnvInt("TALLOWICK_BENCH_IO_THREADS", 1))); }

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

inline asio::awaitable<Streams> OpenStreams(std::shared_ptr<Quic::QuicConnection> connection) {
    Streams streams;
    std::shared_ptr<Quic::QuicStream>* targets[] = {&streams.Control, &streams.File, &streams.Timeout};
    for (int i = 0; i < 3; ++i) {
        auto stream = co_await connection->OpenStreamAsync({});
        const std::byte type{static_cast<unsigned char>(i + 1)};
        co_await stream->WriteAsync(std::span<const std::byte>(&type, 1), {});
        *targets[i] = std::move(stream);
    }
    co_return streams;
}

inline asio::awaitable<Streams> SortStreams(std::shared_ptr<Quic::QuicConnection> connection) {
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

inline asio::awaitable<Transfer::FileTransferStatus> WaitOutcome(std::shared_ptr<OneShot<Transfer::FileTransferStatus>> outcome) {
    co_return co_await outcome->WaitAsync();
}

inline bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool ReadAll(int fd, void* data, std::size_t size) {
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
    double BigCpuSeconds = 0;   // the sending process's CPU (user + system) during each batch
    double SmallCpuSeconds = 0;
    int BigStatus = -1;
    int SmallStatus = -1;
};

// The dialing side, in the child process: connects, sends the two batches one after the other, reports.
inline int RunSender(std::shared_ptr<const Quic::SessionCertificate> own, std::shared_ptr<const Quic::SessionCertificate> peer,
              int portPipe, int reportPipe, const fs::path& big, const fs::path& small, const IpAddress& listenAddress) {
    std::uint16_t port = 0;
    if (!ReadAll(portPipe, &port, sizeof port)) return 2;
    SenderReport report;
    {
        IoThreads io(PeerIoThreads());
        auto options = Quic::QuicEndpointOptions::Dialing(own, peer->Thumbprint());
        auto connection = io.Run(Quic::QuicClient::ConnectAsync(io.Executor(), IpEndpoint::AnyV4(0),
                                                                IpEndpoint{listenAddress, port}, options, {}));
        auto streams = io.Run(OpenStreams(connection));
        auto sender = std::make_shared<BenchPeer>(io.Executor(), own);
        io.Run(sender->Attach(connection, streams.Control, streams.File, streams.Timeout));

        auto send = [&](const fs::path& path, double& seconds, double& cpu, int& status) {
            sender->SetSendPaths({path.string()});
            sender->SetIsSending(true);
            const auto start = Clock::now();
            const double cpuStart = ProcessCpuSeconds();
            io.Run(sender->StartSending());
            status = static_cast<int>(io.Run(WaitOutcome(sender->FileTransferCompleted())));
            seconds = Seconds(Clock::now() - start);
            cpu = ProcessCpuSeconds() - cpuStart;
        };
        send(big, report.BigSeconds, report.BigCpuSeconds, report.BigStatus);
        report.RssAfterBig = PeakRssMiB();
        send(small, report.SmallSeconds, report.SmallCpuSeconds, report.SmallStatus);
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
    double ReceiverBigCpuSeconds = 0;   // the receiving process's CPU (user + system) during each batch
    double ReceiverSmallCpuSeconds = 0;
    bool Ok = false;
};

// The listening side, in this process: accepts the batches into the two save folders.
inline PeerResult RunPeers(const Path& path, const fs::path& big, const fs::path& small, const fs::path& bigSave, const fs::path& smallSave) {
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
        IoThreads io(PeerIoThreads());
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
        const double cpuStart = ProcessCpuSeconds();
        std::atomic<double> cpuAfterBig{cpuStart};
        receiver->OnBatchOffered.Add([&](const std::string&, std::int32_t, std::int64_t, const std::string&) {
            const fs::path folder = offers.fetch_add(1) == 0 ? bigSave : smallSave;
            receiver->OfferDecision()->TryComplete(Transfer::OfferDecisionResult{folder.string(), 0, true});
        });
        receiver->OnReceiveCompleted.Add([&](const std::string&) {
            if (!bigDone.exchange(true)) {
                result.ReceiverRssAfterBig = PeakRssMiB();
                cpuAfterBig.store(ProcessCpuSeconds());
            }
        });
        io.Run(receiver->Attach(connection, streams.Control, streams.File, streams.Timeout));
        result.Ok = ReadAll(reportPipe[0], &result.Sender, sizeof result.Sender);
        result.ReceiverRssAfterSmall = PeakRssMiB();
        const double cpuEnd = ProcessCpuSeconds();
        result.ReceiverBigCpuSeconds = cpuAfterBig.load() - cpuStart;
        result.ReceiverSmallCpuSeconds = cpuEnd - cpuAfterBig.load();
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
inline PeerResult RunPeersInChild(const Path& path, const fs::path& big, const fs::path& small, const fs::path& bigSave,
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

} // namespace Bench
