#include "Transfer/VirtualBatchScanner.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <thread>

#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/Log.h"
#include "Transfer/RelativePathRules.h"
#include "Transfer/TransferErrors.h"

namespace Merrowgate::Transfer {

namespace {

struct FoundFile {
    std::string AbsolutePath;
    std::string RelativePath;
};

bool IsHidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

std::string Join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Errors of a subfolder that make it count as "cannot be accessed": it is skipped silently.
bool IsInaccessible(const IoException& e) {
    const auto& code = e.Code();
    if (code.category() != std::generic_category()) return false;
    switch (code.value()) {
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
        return true;
    default:
        return false;
    }
}

// Opens the file once (the lock probe) and returns what the open file reports.
FileStatus Probe(IFileSystem& fileSystem, const std::string& path, const std::string& relativePath, bool followLinks) {
    try {
        auto file = fileSystem.OpenRead(path, ReadOptions{.FollowLinks = followLinks, .Sequential = false});
        auto status = file->Status();
        file->Close();
        return status;
    } catch (const IoException&) {
        throw SenderFileLockedException(relativePath, path, std::current_exception());
    }
}

// Lists every regular file below the folder: hidden entries and links are left out, subfolders that
// cannot be read are skipped.
std::vector<FoundFile> EnumerateFolder(IFileSystem& fileSystem, const std::string& folder, const std::string& prefix,
                                       std::vector<FolderEntry> topEntries, const CancellationToken& token) {
    std::vector<FoundFile> files;
    struct Pending {
        std::string AbsolutePath;
        std::string RelativePrefix;
    };
    std::deque<Pending> folders;
    auto take = [&](const std::string& absolute, const std::string& relativePrefix, std::vector<FolderEntry>& entries) {
        for (auto& entry : entries) {
            if (IsHidden(entry.Name) || entry.IsLink) continue;
            if (entry.Kind == FileKind::File)
                files.push_back({Join(absolute, entry.Name), relativePrefix + entry.Name});
            else if (entry.Kind == FileKind::Folder)
                folders.push_back({Join(absolute, entry.Name), relativePrefix + entry.Name + "/"});
        }
    };
    take(folder, prefix, topEntries);
    while (!folders.empty()) {
        token.ThrowIfCancellationRequested();
        Pending next = std::move(folders.front());
        folders.pop_front();
        std::vector<FolderEntry> entries;
        try {
            entries = fileSystem.ListFolder(next.AbsolutePath, false);
        } catch (const IoException& e) {
            if (IsInaccessible(e)) continue;
            throw;
        }
        take(next.AbsolutePath, next.RelativePrefix, entries);
    }
    return files;
}

// Probes the files in parallel; the first error stops the others and is raised.
void ProbeAll(IFileSystem& fileSystem, const std::vector<FoundFile>& files, const CancellationToken& token,
              std::vector<TransferItem>& items) {
    const std::size_t first = items.size();
    items.resize(first + files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr firstError;
    constexpr std::size_t Batch = 32;
    auto work = [&] {
        try {
            for (;;) {
                if (failed.load(std::memory_order_relaxed)) return;
                token.ThrowIfCancellationRequested();
                const std::size_t begin = next.fetch_add(Batch);
                if (begin >= files.size()) return;
                const std::size_t end = std::min(files.size(), begin + Batch);
                for (std::size_t i = begin; i < end; ++i) {
                    const auto& file = files[i];
                    const auto status = Probe(fileSystem, file.AbsolutePath, file.RelativePath, false);
                    items[first + i] = TransferItem{file.AbsolutePath, file.RelativePath, status.Length, status.LastWriteTimeUtc};
                }
            }
        } catch (...) {
            std::lock_guard lock(errorMutex);
            if (!firstError) firstError = std::current_exception();
            failed = true;
        }
    };
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers = std::min<std::size_t>({2 * hardware, 16, (files.size() + Batch - 1) / Batch});
    if (workers <= 1) {
        work();
    } else {
        std::vector<std::jthread> threads;
        threads.reserve(workers - 1);
        for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(work);
        work();
    }
    if (firstError) std::rethrow_exception(firstError);
}

void ScanFolder(IFileSystem& fileSystem, const std::string& selected, const CancellationToken& token,
                std::vector<TransferItem>& items) {
    // The folder keeps its own name as the prefix, also when selected with a trailing separator;
    // the root folder has none.
    std::string full = std::filesystem::absolute(selected).lexically_normal().string();
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    const std::string name = full == "/" ? std::string() : std::filesystem::path(full).filename().string();
    const std::string prefix = name.empty() ? std::string() : name + "/";

    std::vector<FolderEntry> top;
    try {
        top = fileSystem.ListFolder(full, true);
    } catch (const AccessDeniedException&) {
        throw SenderFileLockedException(selected, selected, std::current_exception());
    }
    const auto files = EnumerateFolder(fileSystem, full, prefix, std::move(top), token);
    ProbeAll(fileSystem, files, token, items);
}

void CheckConflicts(const std::vector<TransferItem>& items) {
    std::vector<std::string_view> paths;
    paths.reserve(items.size());
    for (const auto& item : items) paths.emplace_back(item.RelativePath);
    const auto conflict = FindPathConflict(paths);
    if (!conflict) return;
    const auto& path = items[conflict->Index].RelativePath;
    if (conflict->Kind == PathConflictKind::Duplicate)
        throw InvalidOperationException("Two selected items have the same path '" + path +
                                        "' in the batch (names that differ only in letter case count as the same). "
                                        "Rename one of them or send them separately.");
    throw InvalidOperationException("The selection holds a file and a folder with the same path '" + path +
                                    "'. Rename one of them or send them separately.");
}

} // namespace

std::vector<TransferItem> VirtualBatchScanner::ScanSelection(const std::vector<std::string>& selectedPaths,
                                                             CancellationToken token, IFileSystem& fileSystem) {
    Log::Debug("[BatchScanner] Scanning {Count} selected paths.", selectedPaths.size());
    std::vector<TransferItem> items;
    for (const auto& path : selectedPaths) {
        token.ThrowIfCancellationRequested();
        FileStatus status;
        try {
            status = fileSystem.GetStatus(path);
        } catch (const IoException&) {
            status = {}; // cannot be looked at: reported below like a missing path
        }
        if (status.Kind == FileKind::File) {
            const std::string name = std::filesystem::path(path).filename().string();
            const auto opened = Probe(fileSystem, path, name, true);
            items.push_back(TransferItem{path, name, opened.Length, opened.LastWriteTimeUtc});
        } else if (status.Kind == FileKind::Folder) {
            try {
                ScanFolder(fileSystem, path, token, items);
            } catch (const OperationCanceledException&) {
                throw;
            } catch (const SenderFileLockedException&) {
                throw;
            } catch (const AccessDeniedException&) {
                throw;
            } catch (...) {
                std::throw_with_nested(InvalidOperationException("Failed to scan folder '" + path + "'."));
            }
        } else {
            Log::Warning("[BatchScanner] Path not found or inaccessible: {Path}", path);
        }
    }
    CheckConflicts(items);
    Log::Information("[BatchScanner] Scan complete. Found {Count} total files.", items.size());
    return items;
}

std::vector<TransferItem> VirtualBatchScanner::ScanSelection(const std::vector<std::string>& selectedPaths,
                                                             CancellationToken token) {
    return ScanSelection(selectedPaths, std::move(token), *DefaultFileSystem());
}

asio::awaitable<std::vector<TransferItem>> VirtualBatchScanner::ScanSelectionAsync(std::vector<std::string> selectedPaths,
                                                                                   CancellationToken token) {
    auto job = [paths = std::move(selectedPaths), token]() { return ScanSelection(paths, token); };
    co_return co_await RunBlockingAsync(std::move(job), token);
}

std::string VirtualBatchScanner::FormatRoundTripUtc(const DateTimeOffset& time) {
    const auto utc = time.ToUniversalTime();
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07dZ", utc.Year(), utc.Month(), utc.Day(),
                  utc.Hour(), utc.Minute(), utc.Second(), utc.FractionTicks());
    return text;
}

std::string VirtualBatchScanner::GenerateBatchId(const std::vector<TransferItem>& items) {
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return CompareOrdinalUtf16(items[a].RelativePath, items[b].RelativePath) < 0;
    });

    gnutls_hash_hd_t hash = nullptr;
    if (gnutls_hash_init(&hash, GNUTLS_DIG_SHA256) < 0) throw InvalidOperationException("SHA-256 is not available.");
    std::string line;
    for (const auto index : order) {
        const auto& item = items[index];
        line.assign(item.RelativePath);
        line += '|';
        char number[24];
        const auto end = std::to_chars(number, number + sizeof number, item.Length).ptr;
        line.append(number, end);
        line += '|';
        line += FormatRoundTripUtc(item.LastWriteTimeUtc);
        line += '\n';
        gnutls_hash(hash, line.data(), line.size());
    }
    unsigned char digest[32];
    gnutls_hash_deinit(hash, digest);

    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    id.reserve(64);
    for (unsigned char byte : digest) {
        id += hex[byte >> 4];
        id += hex[byte & 0x0F];
    }
    return id;
}

void VirtualBatchScanner::EnsureReadableWithSharedRead(const std::string& path, const std::string& relativePath,
                                                       IFileSystem& fileSystem) {
    Probe(fileSystem, path, relativePath, true);
}

void VirtualBatchScanner::EnsureReadableWithSharedRead(const std::string& path, const std::string& relativePath) {
    Probe(*DefaultFileSystem(), path, relativePath, true);
}

} // namespace Merrowgate::Transfer
