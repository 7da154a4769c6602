// Scan and batch id of many small files in nested folders.
//   bench_scan [files]        (default 100000; files go below $TMPDIR)
// Ends with: scan files=<n> seconds=<n>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "Foundation/Log.h"
#include "Transfer/VirtualBatchScanner.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const long files = argc > 1 ? std::atol(argv[1]) : 100'000;
    Log::SetMinimumLevel(Log::Level::Warning);
    std::random_device rd;
    const fs::path root = fs::temp_directory_path() / ("tallowick-bench-scan-" + std::to_string(rd()));
    const fs::path selection = root / "Selection";

    // 100 folders of 10 subfolders of files, each file 0..511 bytes.
    const long perLeaf = std::max(1L, files / 1000);
    std::string data(512, 'x');
    long made = 0;
    for (int a = 0; a < 100 && made < files; ++a) {
        for (int b = 0; b < 10 && made < files; ++b) {
            const fs::path folder = selection / ("group" + std::to_string(a)) / ("part" + std::to_string(b));
            fs::create_directories(folder);
            for (long f = 0; f < perLeaf && made < files; ++f, ++made) {
                const auto path = folder / ("file" + std::to_string(f) + ".dat");
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0) return 1;
                if (::write(fd, data.data(), static_cast<std::size_t>(made % 512)) < 0) return 1;
                ::close(fd);
            }
        }
    }

    ::sync(); // the write-back of the files just made is not part of the scan

    const auto start = std::chrono::steady_clock::now();
    const auto items = VirtualBatchScanner::ScanSelection({selection.string()}, {});
    const auto id = VirtualBatchScanner::GenerateBatchId(items);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::error_code ec;
    fs::remove_all(root, ec);
    std::printf("batch id %s over %zu files\n", id.c_str(), items.size());
    std::printf("scan files=%zu seconds=%.3f\n", items.size(), seconds);
    return items.size() == static_cast<std::size_t>(made) ? 0 : 1;
}
