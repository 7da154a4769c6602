/*
 * Turns selected paths into transfer items and derives a batch id from such a list. ScanSelection
 * takes the paths one after another: a file is probed directly, while a folder goes through
 * ScanFolder to a ParallelFolderScan, whose workers share one queue of folders and file groups. A
 * single ListBudget spans the whole selection, so its counts add up across paths. Names and
 * conflicts are checked once the list is complete. Items of a folder arrive in an order that
 * depends on worker timing, which GenerateBatchId evens out by sorting.
 */
#include "Transfer/VirtualBatchScanner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <thread>

#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/Log.h"
#include "Foundation/Sha256.h"
#include "Transfer/BatchOfferText.h"
#include "Transfer/ControlFrame.h"
#include "Transfer/ManifestValidation.h"
#include "Transfer/RelativePathRules.h"
#include "Transfer/TransferErrors.h"

namespace Merrowgate::Transfer {

namespace {

// A listed file that has not been opened yet; its length, time and identity come later from Probe.
struct FoundFile {
    std::string AbsolutePath;
    std::string RelativePath;
};

bool IsHidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

// The separator test matters for the root: "/" and "data" give "/data", not "//data".
std::string ChildPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Errors of a subfolder that make it count as "cannot be accessed": it is skipped silently.
bool IsInaccessible(const IoException& e) {
    const auto& code = e.Code();
    // The numbers below are errno values, so a code of another category is not compared with them
    // and ends the scan as an error.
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

// The header spells the limit out as a literal; changing one of the two values alone stops the
// build here.
static_assert(VirtualBatchScanner::DefaultListLimitBytes == MaxControlMessageBytes);

// The offer text the files found so far need at least, shared by the scan's workers: the scan of a batch
// too large for one offer stops as soon as it is known to be too large.
class ListBudget {
public:
    explicit ListBudget(std::size_t limit) : limit_(limit) {}

    void Add(const TransferItem& item) {
        // fetch_add returns the value before the addition, so the item's share is added once more
        // to get the new total. Each worker thus sees its own running total, and the one that
        // crosses the limit notices it. A total equal to the limit still passes.
        const std::size_t bytes = bytes_.fetch_add(MinimumOfferBytes(item)) + MinimumOfferBytes(item);
        const std::size_t files = files_.fetch_add(1) + 1;
        if (bytes > limit_) throw BatchListTooLargeException(files, bytes, limit_);
    }

private:
    std::size_t limit_;
    // Starts above zero, so the part of the offer that does not depend on the files is counted
    // before the first one.
    std::atomic<std::size_t> bytes_{MinimumOfferFrameBytes};
    std::atomic<std::size_t> files_{0};
};

// Opens the file once (the lock probe) and returns what the open file reports.
FileStatus Probe(IFileSystem& fileSystem, const std::string& path, const std::string& relativePath, bool followLinks) {
    try {
        auto file = fileSystem.OpenRead(path, ReadOptions{.FollowLinks = followLinks, .Sequential = false});
        // Taken from the open file, not from the path, so length, time and identity describe the
        // same file even if the path is replaced meanwhile.
        auto status = file->Status();
        file->Close();
        return status;
    } catch (const IoException&) {
        // Every IoException ends up here, also that of a file deleted since it was listed; the
        // caught error travels along as the cause.
        throw SenderFileLockedException(relativePath, path, std::current_exception());
    }
}

// Walks a folder tree and probes its files with a pool of workers: listing a folder and probing a batch
// of files are both units of work, so listing overlaps probing and wide folders spread over workers.
// Hidden entries and links are left out; subfolders that cannot be read are skipped. The first error
// stops every worker and is raised.
class ParallelFolderScan {
public:
    ParallelFolderScan(IFileSystem& fileSystem, const CancellationToken& token, ListBudget& budget)
        : fileSystem_(fileSystem), token_(token), budget_(budget) {}

    // Seeds the queue from the listing already made, then works on it with the calling thread as
    // worker 0. The results are joined worker by worker, so their order can differ between runs.
    std::vector<TransferItem> Run(const std::string& folder, const std::string& prefix, std::vector<FolderEntry> topEntries) {
        Take(folder, prefix, topEntries);
        const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
        // A single group of files is not worth extra threads: 64 visible files stay on the caller,
        // 65 make two units and start the pool. A lone subfolder starts it too, since its size is
        // still unknown.
        const bool small = queue_.size() <= 1 && (queue_.empty() || !queue_.front().IsFolder);
        // With 4 hardware threads this gives 8 workers, with 12 it is capped at 16. The count
        // includes the calling thread.
        const std::size_t workers = small ? 1 : std::min<std::size_t>(2 * hardware, 16);
        // One list per worker lets them append without a lock. The outer vector must keep its size
        // while threads hold references into it.
        std::vector<std::vector<TransferItem>> results(workers);
        {
            // The jthreads join when this block ends, so the results and error_ are read below
            // without the lock.
            std::vector<std::jthread> threads;
            threads.reserve(workers - 1);
            for (std::size_t i = 1; i < workers; ++i) threads.emplace_back([this, &results, i] { Work(results[i]); });
            Work(results[0]);
        }
        if (error_) std::rethrow_exception(error_);
        std::vector<TransferItem> items;
        for (auto& part : results) std::move(part.begin(), part.end(), std::back_inserter(items));
        return items;
    }

private:
    static constexpr std::size_t FilesPerUnit = 64;

    // Either one folder to list or a group of files to probe; a group leaves both path fields
    // empty.
    struct Unit {
        bool IsFolder = false;
        std::string AbsolutePath;   // folder
        std::string RelativePrefix; // folder
        std::vector<FoundFile> Files;
    };

    // Queues the subfolders and the files of one listing. Called with the lock held, or before workers start.
    void Take(const std::string& absolute, const std::string& relativePrefix, std::vector<FolderEntry>& entries) {
        Unit files;
        for (auto& entry : entries) {
            if (IsHidden(entry.Name) || entry.IsLink) continue;
            if (entry.Kind == FileKind::File) {
                files.Files.push_back({ChildPath(absolute, entry.Name), relativePrefix + entry.Name});
                // 150 files become units of 64, 64 and 22, the last one queued after the loop.
                if (files.Files.size() == FilesPerUnit) {
                    queue_.push_back(std::move(files));
                    files = Unit{};
                }
            } else if (entry.Kind == FileKind::Folder) {
                queue_.push_back(Unit{true, ChildPath(absolute, entry.Name), relativePrefix + entry.Name + "/", {}});
            }
        }
        if (!files.Files.empty()) queue_.push_back(std::move(files));
    }

    // Takes units until the queue is dry and no other worker can refill it, or until one has
    // failed. The lock covers only the queue and the counters; listing and probing run outside it.
    void Work(std::vector<TransferItem>& out) {
        for (;;) {
            Unit unit;
            {
                std::unique_lock lock(mutex_);
                // An empty queue alone is not the end: a folder still being listed may add units.
                // Only an empty queue with busy_ at 0 means the tree is finished.
                changed_.wait(lock, [&] { return failed_ || !queue_.empty() || busy_ == 0; });
                if (failed_ || queue_.empty()) return;
                unit = std::move(queue_.front());
                queue_.pop_front();
                // Raised under the same lock as the removal; otherwise another worker could see an
                // empty queue with nobody busy and leave too early.
                ++busy_;
            }
            try {
                // Checked once per unit, so a cancellation can come after the remaining files of a
                // group are probed. It is recorded like any other error.
                token_.ThrowIfCancellationRequested();
                if (unit.IsFolder) {
                    std::vector<FolderEntry> entries;
                    try {
                        entries = fileSystem_.ListFolder(unit.AbsolutePath, false);
                    } catch (const IoException& e) {
                        // For a skipped folder the entries stay empty, Take queues nothing and the
                        // unit ends normally.
                        if (!IsInaccessible(e)) throw;
                    }
                    std::lock_guard lock(mutex_);
                    Take(unit.AbsolutePath, unit.RelativePrefix, entries);
                } else {
                    for (const auto& file : unit.Files) {
                        // Links were dropped at listing time; passing false also covers an entry
                        // that became a link since then.
                        const auto status = Probe(fileSystem_, file.AbsolutePath, file.RelativePath, false);
                        out.push_back(
                            TransferItem{file.AbsolutePath, file.RelativePath, status.Length, status.LastWriteTimeUtc, status.Identity});
                        // Exceeding the limit throws into the handler below, which stops the other
                        // workers as well.
                        budget_.Add(out.back());
                        if (failed_) break; // another worker failed (or found the list too large)
                    }
                }
            } catch (...) {
                std::lock_guard lock(mutex_);
                // Only the first error is kept; those of workers that fail afterwards are dropped.
                if (!error_) error_ = std::current_exception();
                // Set under the lock so that a worker between testing its wait condition and
                // falling asleep cannot miss it.
                failed_ = true;
            }
            {
                std::lock_guard lock(mutex_);
                // Lowered only after a folder's entries are queued, and on the error path too; a
                // unit left counted would keep the others waiting forever.
                --busy_;
            }
            // Wakes all, because new units can occupy several workers and the end of the scan
            // concerns every one of them.
            changed_.notify_all();
        }
    }

    IFileSystem& fileSystem_;
    const CancellationToken& token_;
    ListBudget& budget_;
    // Guards queue_, busy_ and error_ while workers run; failed_ is atomic because the probing
    // loop reads it without the lock.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Unit> queue_;
    std::size_t busy_ = 0; // units taken and not yet done: more work may still come from them
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
};

void ScanFolder(IFileSystem& fileSystem, const std::string& selected, const CancellationToken& token, ListBudget& budget,
                std::vector<TransferItem>& items) {
    // The folder keeps its own name as the prefix, also when selected with a trailing separator;
    // the root folder has none.
    std::string full = std::filesystem::absolute(selected).lexically_normal().string();
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    // Selecting "." inside "/data/Photos" also yields "Photos", since the path was made absolute
    // and normalised first.
    const std::string name = full == "/" ? std::string() : std::filesystem::path(full).filename().string();
    const std::string prefix = name.empty() ? std::string() : name + "/";

    std::vector<FolderEntry> top;
    try {
        // Unlike a subfolder, the selected folder is never skipped: denied access is reported, and
        // other errors go on to ScanSelection.
        top = fileSystem.ListFolder(full, true);
    } catch (const AccessDeniedException&) {
        throw SenderFileLockedException(selected, selected, std::current_exception());
    }
    auto found = ParallelFolderScan(fileSystem, token, budget).Run(full, prefix, std::move(top));
    std::move(found.begin(), found.end(), std::back_inserter(items));
}

// The receiver refuses a whole batch that holds a name some desktop file system cannot hold (its manifest
// rule): say which one here, before anything is offered.
void CheckNames(const std::vector<TransferItem>& items) {
    for (const auto& item : items) {
        try {
            ValidateRelativePath(item.RelativePath);
        } catch (const SecurityException&) {
            throw InvalidOperationException("'" + item.RelativePath +
                                            "' cannot be sent: the other computer may not be able to hold its name (a name "
                                            "must not hold < > : \" | ? * or a control character, end in a dot or a blank, "
                                            "or be a device name such as CON or NUL). Rename it and send again.");
        }
    }
}

void CheckConflicts(const std::vector<TransferItem>& items) {
    std::vector<std::string_view> paths;
    paths.reserve(items.size());
    // The views point into the items' own strings, so the items must not change while paths is in
    // use.
    for (const auto& item : items) paths.emplace_back(item.RelativePath);
    const auto conflict = FindPathConflict(paths);
    if (!conflict) return;
    // paths was filled in item order, so the index of the conflict is valid for items as well.
    const auto& path = items[conflict->Index].RelativePath;
    if (conflict->Kind == PathConflictKind::Duplicate)
        throw InvalidOperationException("Two selected items have the same path '" + path +
                                        "' in the batch (names that differ only in letter case count as the same). "
                                        "Rename one of them or send them separately.");
    throw InvalidOperationException("The selection holds a file and a folder with the same path '" + path +
                                    "'. Rename one of them or send them separately.");
}

} // namespace

// Appends the findings of each selected path to one list and returns it only if every step
// succeeds. When no path exists the result is an empty list, not an error.
std::vector<TransferItem> VirtualBatchScanner::ScanSelection(const std::vector<std::string>& selectedPaths,
                                                             CancellationToken token, IFileSystem& fileSystem,
                                                             std::size_t listLimitBytes) {
    Log::Debug("[BatchScanner] Scanning {Count} selected paths.", selectedPaths.size());
    std::vector<TransferItem> items;
    ListBudget budget(listLimitBytes);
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
            // A link that the user selected directly is followed, unlike one met inside a folder;
            // the item keeps the path and name of the link.
            const auto opened = Probe(fileSystem, path, name, true);
            items.push_back(TransferItem{path, name, opened.Length, opened.LastWriteTimeUtc, opened.Identity});
            budget.Add(items.back());
        } else if (status.Kind == FileKind::Folder) {
            try {
                ScanFolder(fileSystem, path, token, budget, items);
            } catch (const OperationCanceledException&) {
                // This type and the three after it pass unchanged so that a caller can tell them
                // apart; anything else is wrapped below.
                throw;
            } catch (const BatchListTooLargeException&) {
                throw;
            } catch (const SenderFileLockedException&) {
                throw;
            } catch (const AccessDeniedException&) {
                throw;
            } catch (...) {
                // The original error stays attached as the nested exception.
                std::throw_with_nested(InvalidOperationException("Failed to scan folder '" + path + "'."));
            }
        } else {
            Log::Warning("[BatchScanner] Path not found or inaccessible: {Path}", path);
        }
    }
    CheckNames(items);
    // Needs the whole list, because clashes arise between selections: "/a/x.txt" and "/b/x.txt"
    // both become "x.txt".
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
    // The job owns the paths and its own token, so it depends on no storage of the caller while it
    // runs on the pool.
    auto job = [paths = std::move(selectedPaths), token]() { return ScanSelection(paths, token); };
    co_return co_await RunBlockingAsync(std::move(job), token);
}

std::string VirtualBatchScanner::FormatRoundTripUtc(const DateTimeOffset& time) {
    // Straight from the ticks: this runs once per file of the batch.
    const std::int64_t ticks = time.UtcTicks();
    // The division and the remainder below round toward zero, so they split day and time correctly
    // for ticks that are not negative.
    const CivilDate date = DateTimeOffset::DateFromDays(ticks / DateTimeOffset::TicksPerDay);
    const std::int64_t ofDay = ticks % DateTimeOffset::TicksPerDay;
    const int seconds = static_cast<int>(ofDay / DateTimeOffset::TicksPerSecond);
    const int fraction = static_cast<int>(ofDay % DateTimeOffset::TicksPerSecond);

    // 28 characters and the terminator; the separators, the T and the Z stay as they are and only
    // digits are overwritten.
    char text[29] = "0000-00-00T00:00:00.0000000Z";
    // Writes from the right and pads with zeros: put(5, 2, 7) stores '7' at 6 and '0' at 5. Digits
    // beyond the width are dropped.
    auto put = [&](int at, int width, int value) {
        for (int i = at + width - 1; i >= at; --i, value /= 10) text[i] = static_cast<char>('0' + value % 10);
    };
    put(0, 4, date.Year);
    put(5, 2, date.Month);
    put(8, 2, date.Day);
    // 29105 seconds come out as 08:05:05: 29105 / 3600 = 8, 485 minutes % 60 = 5, and 5 seconds
    // remain.
    put(11, 2, seconds / 3600);
    put(14, 2, seconds / 60 % 60);
    put(17, 2, seconds % 60);
    put(20, 7, fraction);
    return std::string(text, 28);
}

std::string VirtualBatchScanner::GenerateBatchId(const std::vector<TransferItem>& items) {
    // Sorting indexes leaves the caller's list untouched and copies no paths.
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Byte order would not do: U+1F600 sorts before U+FF5E by UTF-16 units but after it by
        // UTF-8 bytes, and another line order gives another id.
        return CompareOrdinalUtf16(items[a].RelativePath, items[b].RelativePath) < 0;
    });

    Sha256 hash;
    // The lines stream into the hash through a small buffer (one call per line costs more than the hashing).
    std::string pending;
    pending.reserve(64 * 1024);
    for (const auto index : order) {
        const auto& item = items[index];
        pending += item.RelativePath;
        pending += '|';
        // Room for any 64-bit number with its sign, at most 20 characters. to_chars writes no
        // terminator, hence the append up to end.
        char number[24];
        const auto end = std::to_chars(number, number + sizeof number, item.Length).ptr;
        pending.append(number, end);
        pending += '|';
        pending += FormatRoundTripUtc(item.LastWriteTimeUtc);
        pending += '\n';
        // Flushing 4 KiB short of the reserved size leaves room for one more line of usual length.
        // Where the text is cut does not affect the hash.
        if (pending.size() >= 60 * 1024) {
            hash.Update(pending);
            pending.clear();
        }
    }
    // Hashes what is left since the last flush; for an empty list that is nothing, and the id is
    // the hash of empty input.
    hash.Update(pending);
    return hash.FinalHex();
}

void VirtualBatchScanner::EnsureReadableWithSharedRead(const std::string& path, const std::string& relativePath,
                                                       IFileSystem& fileSystem) {
    // The status is dropped, as only the exception matters here. Links are followed, as for a
    // directly selected file.
    Probe(fileSystem, path, relativePath, true);
}

void VirtualBatchScanner::EnsureReadableWithSharedRead(const std::string& path, const std::string& relativePath) {
    Probe(*DefaultFileSystem(), path, relativePath, true);
}

} // namespace Merrowgate::Transfer
