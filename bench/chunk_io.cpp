// Read and write sessions over one large file against cp of the same file, and the memory of a write
// session over many small files.
//   bench_chunk_io [MiB] [small files]     (defaults 2048 and 100000; data goes below $TMPDIR)
// Ends with: chunk_io read_MBps=<n> write_MBps=<n> cp_MBps=<n> read_ratio=<n> write_ratio=<n> peak_rss_MiB=<n>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Foundation/Log.h"
#include "Transfer/VirtualBatchScanner.h"
#include "Transfer/VirtualChunkReadSession.h"
#include "Transfer/VirtualChunkWriteSession.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;
namespace fs = std::filesystem;

namespace {

// The unit of every read and write here: 1 << 20 is 1,048,576 bytes. The large file's size is a
// whole number of MiB, so it always divides evenly into these blocks.
constexpr std::size_t ChunkSize = 1 << 20;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Drives one coroutine to its end on the calling thread. run() returns once the context has no
// work left, so the future is ready by then, and get() hands over the result or rethrows what the
// coroutine threw.
template <class T>
T Run(asio::awaitable<T> work) {
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(work), asio::use_future);
    context.run();
    return future.get();
}

// Repeats one block of random bytes until the size is reached; the fixed seed gives the same
// content on every run. For 2048 MiB the loop makes 2048 passes.
void WriteSource(const fs::path& path, std::int64_t bytes) {
    std::vector<char> block(ChunkSize);
    std::mt19937_64 random(1);
    for (auto& c : block) c = static_cast<char>(random());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::int64_t done = 0; done < bytes; done += static_cast<std::int64_t>(block.size()))
        if (::write(fd, block.data(), block.size()) < 0) std::exit(1);
    ::close(fd);
}

// Reads the file to its end and drops the data, so that its pages are in the page cache before
// anything is timed.
void Warm(const fs::path& path) {
    std::vector<char> block(ChunkSize);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

// Returns the offset reached. A read may deliver less than the buffer holds, as the offset
// advances by what came; a read of 0 bytes ends the loop early, and the caller notices the short
// total.
asio::awaitable<std::int64_t> ReadAll(std::shared_ptr<const VirtualBatchMap> map) {
    VirtualChunkReadSession reader(map);
    std::vector<std::byte> buffer(ChunkSize);
    std::int64_t offset = 0;
    while (offset < map->TotalVirtualBytes()) {
        const auto n = co_await reader.ReadChunkAsync(offset, buffer, {});
        if (n == 0) break;
        offset += static_cast<std::int64_t>(n);
    }
    co_return offset;
}

asio::awaitable<std::int64_t> WriteAll(std::shared_ptr<const VirtualBatchMap> map, std::string root) {
    auto writer = co_await VirtualChunkWriteSession::CreateAsync(map, root, {});
    std::vector<std::byte> buffer(ChunkSize, std::byte{0x5A});
    std::int64_t offset = 0;
    while (offset < map->TotalVirtualBytes()) {
        // Clips the last chunk to the end of the map. 100,000 files of 1024 bytes make 102,400,000
        // bytes: 97 full chunks, then one of 688,128.
        const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), map->TotalVirtualBytes() - offset);
        co_await writer->WriteChunkAsync(offset, std::span(buffer.data(), static_cast<std::size_t>(n)), {});
        offset += n;
    }
    // Disposed before the coroutine returns, so the cost of closing the session is part of the
    // measured time.
    writer->Dispose();
    co_return offset;
}

// Lays equal files end to end without gaps: file i covers i * length up to, but not including, (i
// + 1) * length. With length 1024, file 1500 is batch/d1/f1500 and covers 1,536,000 to 1,537,024.
// No directory gets more than 1000 files.
std::shared_ptr<const VirtualBatchMap> ReceiverMap(std::int64_t files, std::int64_t length) {
    std::vector<MappedFile> mapped;
    mapped.reserve(static_cast<std::size_t>(files));
    for (std::int64_t i = 0; i < files; ++i)
        mapped.push_back(MappedFile{"", "batch/d" + std::to_string(i / 1000) + "/f" + std::to_string(i), length, i * length,
                                    (i + 1) * length, {}});
    return std::make_shared<VirtualBatchMap>(std::string(64, '0'), std::move(mapped), files * length);
}

} // namespace

int main(int argc, char** argv) {
    const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 2048;
    const std::int64_t smallFiles = argc > 2 ? std::atoll(argv[2]) : 100'000;
    const std::int64_t bytes = mib << 20;
    Log::SetMinimumLevel(Log::Level::Warning);
    std::random_device rd;
    // The random suffix keeps runs that share a temporary folder apart.
    const fs::path root = fs::temp_directory_path() / ("tallowick-bench-chunk-" + std::to_string(rd()));
    fs::create_directories(root);
    const fs::path source = root / "source.bin";
    WriteSource(source, bytes);
    ::sync();
    Warm(source);

    double cpBest = 0, readBest = 0, writeBest = 0;
    const auto items = VirtualBatchScanner::ScanSelection({source.string()}, {});
    const auto senderMap = std::make_shared<VirtualBatchMap>(VirtualMapper::CreateMap(VirtualBatchScanner::GenerateBatchId(items), items));
    const auto receiverMap = ReceiverMap(1, bytes);
    // Best of five rounds; the order rotates, and every write starts from a synced, empty target, so
    // that write-back of the previous step does not count against the next.
    const auto cpTarget = root / "cp.bin";
    const auto stage = root / "stage";
    // Rates are MiB per second: 2048 MiB in 2 s counts as 1024. The time includes starting the
    // shell and cp.
    auto measureCp = [&] {
        const auto start = std::chrono::steady_clock::now();
        const std::string command = "cp '" + source.string() + "' '" + cpTarget.string() + "'";
        if (std::system(command.c_str()) != 0) std::exit(1);
        cpBest = std::max(cpBest, static_cast<double>(mib) / Seconds(start));
    };
    auto measureRead = [&] {
        const auto start = std::chrono::steady_clock::now();
        if (Run(ReadAll(senderMap)) != bytes) std::exit(1);
        readBest = std::max(readBest, static_cast<double>(mib) / Seconds(start));
    };
    auto measureWrite = [&] {
        // The folder is made before the clock starts; creating the session and its files is timed.
        fs::create_directories(stage);
        const auto start = std::chrono::steady_clock::now();
        if (Run(WriteAll(receiverMap, stage.string())) != bytes) std::exit(1);
        writeBest = std::max(writeBest, static_cast<double>(mib) / Seconds(start));
    };
    auto clean = [&] {
        std::error_code ignored;
        fs::remove(cpTarget, ignored);
        fs::remove_all(stage, ignored);
        ::sync();
    };
    // Rounds 0, 2 and 4 run cp first, rounds 1 and 3 the write session.
    for (int round = 0; round < 5; ++round) {
        clean();
        if (round % 2 == 0) {
            measureCp();
            clean();
            measureWrite();
        } else {
            measureWrite();
            clean();
            measureCp();
        }
        measureRead();
    }
    clean();
    fs::remove(source);

    // Many small files through one write session: memory stays flat.
    fs::create_directories(root / "small");
    // At 1024 bytes each, one full chunk spans 1024 files.
    const auto smallMap = ReceiverMap(smallFiles, 1024);
    auto start = std::chrono::steady_clock::now();
    if (Run(WriteAll(smallMap, (root / "small").string())) != smallFiles * 1024) return 1;
    const double smallSeconds = Seconds(start);
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB. It is the peak of this process since its start, large-file
    // rounds included; the cp children are not counted.
    const double peakRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::error_code ec;
    // The error code keeps a failed removal from throwing before the results are printed.
    fs::remove_all(root, ec);

    std::printf("%lld small files written in %.2f s\n", static_cast<long long>(smallFiles), smallSeconds);
    std::printf("chunk_io read_MBps=%.0f write_MBps=%.0f cp_MBps=%.0f read_ratio=%.2f write_ratio=%.2f peak_rss_MiB=%.1f\n",
                readBest, writeBest, cpBest, readBest / cpBest, writeBest / cpBest, peakRssMiB);
    return 0;
}
