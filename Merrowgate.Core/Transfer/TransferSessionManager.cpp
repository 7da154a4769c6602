/*
 * Keeps one JSON file per pending batch, in separate folders for sending and receiving. Where a
 * caller names a batch, SessionPath turns the id into a path or refuses it. Reading, writing and
 * deleting a session file go through PerformFileScanSafeAsync, which retries I/O errors and turns
 * lasting failures into an empty result. Saving, loading a single receive session and removing
 * hold a per-file lock from a shared table; loading all sessions does not. A staging folder is
 * found through its session record, so it is deleted before that record.
 */
#include "Transfer/TransferSessionManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "Foundation/AsyncLock.h"
#include "Foundation/AtomicFile.h"
#include "Foundation/DataFolder.h"
#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/Log.h"
#include "Foundation/Utf8.h"
#include "Transfer/CoreJsonContext.h"

namespace Merrowgate::Transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view StagingPrefix = ".tk_part_";
constexpr int MaxRemoveDepth = 512;

// ---- the lock table ------------------------------------------------------------------------------

struct LockTable {
    // Guards the map only and is held just for a lookup; waiting for a file happens on the
    // AsyncLock, after this mutex is released.
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<AsyncLock>> locks;
};

// One table for the whole process, so two managers working on the same folder share their locks.
// The function-local static is initialised once even when threads race to the first call.
LockTable& Locks() {
    static LockTable table;
    return table;
}

// Creates the lock on first use. The returned copy raises the use count, which keeps
// DropLockEntryIfUnused from erasing the entry while the caller still has it; otherwise a later
// caller would get a second lock for the same file.
std::shared_ptr<AsyncLock> AcquireLockEntry(const std::string& key) {
    auto& table = Locks();
    std::lock_guard guard(table.mutex);
    auto& entry = table.locks[key];
    if (!entry) entry = std::make_shared<AsyncLock>();
    return entry;
}

// Drops the entry only when nobody else has it: copies are handed out only under the table's mutex,
// so a count of one means no operation holds or awaits this lock.
void DropLockEntryIfUnused(const std::string& key) {
    auto& table = Locks();
    std::lock_guard guard(table.mutex);
    auto it = table.locks.find(key);
    if (it != table.locks.end() && it->second.use_count() == 1) table.locks.erase(it);
}

// ---- file helpers (run on the file pool) -----------------------------------------------------------

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    ~FileDescriptor() { Close(); }
    int Get() const noexcept { return fd_; }
    // The member is set to -1 before the descriptor is closed, so a second call, or the destructor
    // after it, does nothing and returns 0.
    int Close() noexcept { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

private:
    int fd_;
};

// Session files are written whole: readers (and a crash) see either the old or the new complete file. A
// temporary file left by a crash is named ".<file>.<random>.tmp".
void WriteFileAtomically(const fs::path& target, std::string_view text) {
    using fs::perms;
    AtomicWriteOptions options;
    options.Permissions = perms::owner_read | perms::owner_write | perms::group_read | perms::group_write |
                          perms::others_read | perms::others_write;
    // The name ends in ".tmp", so LoadAllAsync, which takes only files with the extension ".json",
    // passes over leftovers.
    options.TemporaryName = [](const fs::path& file) { return "." + file.filename().string() + "." + AtomicFile::RandomName(8) + ".tmp"; };
    options.ErrorTexts.Create = "Could not create";
    options.ErrorTexts.Write = "Could not write";
    options.ErrorTexts.Flush = "Could not flush";
    options.ErrorTexts.Close = "Could not close";
    options.ErrorTexts.Replace = "Could not replace";
    AtomicFile::WriteAllText(target, text, options);
}

// Converts the bytes after the byte-order mark. An odd length or an unpaired surrogate throws
// FormatException, which the retry wrapper treats as a corrupt file and does not retry.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 2 != 0) throw FormatException("Session file is not valid UTF-16.");
    std::string out;
    out.reserve(bytes.size() / 2);
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        // A high surrogate is combined only if both bytes of a following unit exist; i + 3 is the
        // index of the last of them.
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
                // step of 2 skips the low half.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        // A surrogate still here had no partner: a high one without a low one after it, or a low
        // one on its own.
        if (c >= 0xD800 && c <= 0xDFFF) throw FormatException("Session file is not valid UTF-16.");
        AppendUtf8(out, c);
    }
    return out;
}

// Reads a whole session file as text: UTF-8, or whatever its byte-order mark names (UTF-8, UTF-16).
// Nothing when there is no such file: never saved, or removed since its folder was listed (a finished batch
// removes its session while a listing of the pending transfers may be under way).
std::optional<std::string> ReadSessionText(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        ThrowIoError("Could not open", path.native(), errno);
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) ThrowIoError("Could not read", path.native(), errno);
    // Opening a folder read-only succeeds, so the type has to be checked on the open descriptor.
    if (!S_ISREG(info.st_mode)) ThrowIoError("Could not read", path.native(), S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::string bytes;
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowIoError("Could not read", path.native(), errno);
        }
        if (n == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const std::string_view view(bytes);
    // The mark is cut off in all three cases, so the JSON reader gets text without it; a file
    // without a mark is returned unchanged as UTF-8.
    if (view.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
    if (view.starts_with("\xFF\xFE")) return Utf16ToUtf8(view.substr(2), false);
    if (view.starts_with("\xFE\xFF")) return Utf16ToUtf8(view.substr(2), true);
    return bytes;
}

// Removes a folder below an open parent with everything in it. Nothing is followed: links are
// removed as entries, and every folder is opened relative to its parent with O_NOFOLLOW, so a link
// put in place of a folder while this runs is removed, not entered.
void RemoveTreeAt(int parentFd, const std::string& name, const fs::path& shownPath, int depth) {
    // Each level keeps its folder open while it works on the children, so this cap also bounds the
    // open descriptors and the stack.
    if (depth > MaxRemoveDepth) ThrowIoError("Too deep to remove", shownPath.native(), ELOOP);
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return;
        // The entry is a link or some other non-folder, so it is unlinked by name. If it has
        // vanished in the meantime, that counts as done.
        if (error == ENOTDIR || error == ELOOP) {
            if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) ThrowIoError("Could not delete", shownPath.native(), errno);
            return;
        }
        ThrowIoError("Could not open", shownPath.native(), error);
    }
    DIR* dir = ::fdopendir(fd); // takes the descriptor
    if (dir == nullptr) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        ThrowIoError("Could not list", shownPath.native(), error);
    }
    // closedir also closes the descriptor that fdopendir took over, so nothing else may close it.
    // The destructor covers the throwing paths as well.
    struct DirCloser {
        DIR* dir;
        ~DirCloser() { ::closedir(dir); }
    } closer{dir};
    // The names are collected before anything is deleted, since what readdir returns for a folder
    // that changes during the listing is unspecified.
    std::vector<std::string> children;
    while (auto* entry = ::readdir(dir)) {
        const std::string_view child(entry->d_name);
        if (child != "." && child != "..") children.emplace_back(child);
    }
    const int dirFd = ::dirfd(dir);
    for (const auto& child : children) {
        // Tries each child as a plain entry first, which removes files and links without opening
        // them.
        if (::unlinkat(dirFd, child.c_str(), 0) == 0) continue;
        const int error = errno;
        if (error == ENOENT) continue;
        // Unlinking a folder fails with EISDIR on Linux and with EPERM under POSIX. EPERM can also
        // mean a file that may not be deleted: the recursive call then finds it is no folder,
        // tries the unlink again and throws that error.
        if (error == EISDIR || error == EPERM) {
            RemoveTreeAt(dirFd, child, shownPath / child, depth + 1);
            continue;
        }
        ThrowIoError("Could not delete", (shownPath / child).native(), error);
    }
    // Works only on an empty folder, hence after the children. A file added since the listing
    // makes this fail, and the error is thrown.
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        ThrowIoError("Could not delete", shownPath.native(), errno);
    }
}

// Absent needs no action from the caller, while NotAFolder means something else has the name and
// was left in place.
enum class StagingRemoval { Removed, Absent, NotAFolder };

// Links in the save folder's own path are followed, but the staging name inside it is not: a link
// there is reported as NotAFolder. The deletion works from the open parent descriptor, so renaming
// the save folder meanwhile does not redirect it.
StagingRemoval RemoveStagingFolder(const fs::path& saveFolder, const std::string& name) {
    FileDescriptor parent(::open(saveFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.Get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return StagingRemoval::Absent;
        ThrowIoError("Could not open", saveFolder.native(), errno);
    }
    struct stat info {};
    if (::fstatat(parent.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return StagingRemoval::Absent;
        ThrowIoError("Could not inspect", (saveFolder / name).native(), errno);
    }
    if (!S_ISDIR(info.st_mode)) return StagingRemoval::NotAFolder;
    RemoveTreeAt(parent.Get(), name, saveFolder / name, 0);
    return StagingRemoval::Removed;
}

// Compares the text of the paths without touching the disk, so links are not resolved. "/a/./b/"
// and "/a/b" are the same: normalising leaves "/a/b/", which has no file name, and its parent path
// is "/a/b".
bool SameFolder(const fs::path& a, const fs::path& b) {
    auto normal = [](const fs::path& p) {
        auto n = p.lexically_normal();
        if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
        return n;
    };
    return normal(a) == normal(b);
}

} // namespace

// ---- construction and names ------------------------------------------------------------------------

TransferSessionManager::TransferSessionManager() : TransferSessionManager(TransferSessionManagerOptions{}) {}

// Without a clock or data folder in the options, the system clock and the default data folder are
// used. Both session folders are created here, and a failure to do so throws out of the
// constructor.
TransferSessionManager::TransferSessionManager(TransferSessionManagerOptions options)
    : clock_(options.Clock ? std::move(options.Clock) : SystemTransferClock()) {
    const fs::path root = options.DataFolder.empty() ? DataFolder() : options.DataFolder;
    sendingFolder_ = root / "pending" / "sending";
    receivingFolder_ = root / "pending" / "receiving";
    fs::create_directories(sendingFolder_);
    fs::create_directories(receivingFolder_);
}

// The accepted characters include no separator and no dot, so an id that passes is a single path
// component and can serve as a file name.
bool TransferSessionManager::IsValidBatchId(std::string_view batchId) noexcept {
    if (batchId.size() != 64) return false;
    for (char c : batchId) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Keeps the digits of the id in order, so "a1b2c3" gives "123". An id without digits falls back to
// its first 12 characters. DeleteStagingFolderAsync compares stored paths with names built from
// this key, so changing the rule would leave existing staging folders undeleted.
std::string TransferSessionManager::StagingKey(std::string_view batchId) {
    std::string key;
    for (char c : batchId) {
        if (c >= '0' && c <= '9') key += c;
    }
    if (key.empty()) key = std::string(batchId.substr(0, 12));
    return key;
}

std::string TransferSessionManager::StagingFolderName(std::string_view batchId) {
    return std::string(StagingPrefix) + StagingKey(batchId);
}

// Hands out the same lock that saving, loading and removing take for this file. Keys are compared
// as text, so the path must be spelled as SessionPath builds it; another spelling of the same file
// gets a different lock.
std::shared_ptr<AsyncLock> TransferSessionManager::SessionFileLock(const fs::path& sessionFile) {
    return AcquireLockEntry(sessionFile.string());
}

std::optional<fs::path> TransferSessionManager::SessionPath(const fs::path& folder, std::string_view batchId) const {
    if (!IsValidBatchId(batchId)) {
        // The id may come from a peer: say what was wrong without echoing it.
        Log::Warning("[SessionManager] Refused a batch id that is not 64 lower-case hexadecimal characters (length {Length})",
                     batchId.size());
        return std::nullopt;
    }
    return folder / (std::string(batchId) + ".json");
}

// ---- the retry wrapper -------------------------------------------------------------------------------

template <class T, class Operation>
asio::awaitable<T> TransferSessionManager::PerformFileScanSafeAsync(Operation operation, CancellationToken ct) {
    // Runs the operation until it succeeds, fails for good or uses up MaxAttempts. Only
    // IoException leads to another try; access denial, a format error or anything else thrown
    // inside the try is logged and gives T{}. Callers therefore cannot tell a failure from an
    // operation that itself returned an empty value.
    for (int attempt = 0;; ++attempt) {
        try {
            ct.ThrowIfCancellationRequested();
            co_return co_await operation(ct);
        } catch (const AccessDeniedException&) {
            Log::Error(std::current_exception(), "[SessionManager] Access denied");
            co_return T{};
        } catch (const IoException& e) {
            Log::Warning("[SessionManager] IOException (Attempt {Attempt}/{Max}): {Message}", attempt + 1, MaxAttempts, e.what());
            if (attempt + 1 >= MaxAttempts) co_return T{};
        } catch (const FormatException&) {
            Log::Error(std::current_exception(), "[SessionManager] Corrupt JSON session file");
            co_return T{};
        } catch (...) {
            Log::Error(std::current_exception(), "[SessionManager] Unexpected error");
            co_return T{};
        }
        // Outside the guarded region: a cancellation here reaches the caller.
        co_await clock_->DelayAsync(RetryStep * (attempt + 1), ct);
    }
}

// ---- save ----------------------------------------------------------------------------------------------

template <class Record>
asio::awaitable<void> TransferSessionManager::SaveAsync(Record session, const fs::path& folder, std::string_view logTemplate,
                                                        CancellationToken ct) {
    // A record without an id becomes an empty string, which SessionPath refuses, so nothing is
    // written.
    const std::string batchId = session.BatchId.value_or(std::string());
    const auto path = SessionPath(folder, batchId);
    if (!path) co_return;
    // The lambda may capture by reference because this coroutine stays suspended, with its locals
    // alive, until the wrapper finishes. The int is only a placeholder result: a save that fails
    // for good shows up in the log, not at the caller.
    co_await PerformFileScanSafeAsync<int>(
        [&](CancellationToken token) -> asio::awaitable<int> {
            // Declared before the held lock, so it is destroyed after it, and the AsyncLock
            // outlives its own release. The lock is taken anew for each attempt and is free during
            // the wait between attempts.
            auto lock = AcquireLockEntry(path->string());
            auto held = co_await lock->LockAsync(token);
            // A large batch's session (its paths, or a manifest of megabytes) takes a while to write as JSON: that
            // happens on the file pool too, never on the caller's thread.
            co_await RunBlockingAsync([&] { WriteFileAtomically(*path, CoreJsonContext::Write(session)); }, token);
            Log::Debug(logTemplate, batchId);
            co_return 0;
        },
        ct);
}

asio::awaitable<void> TransferSessionManager::SaveSendSessionAsync(PendingSendTransfer session, CancellationToken ct) {
    co_await SaveAsync(std::move(session), sendingFolder_, "[SessionManager] Saved send session {BatchId}", ct);
}

asio::awaitable<void> TransferSessionManager::SaveReceiveSessionAsync(PendingReceiveTransfer session, CancellationToken ct) {
    co_await SaveAsync(std::move(session), receivingFolder_, "[SessionManager] Saved receive session {BatchId}", ct);
}

// ---- load ----------------------------------------------------------------------------------------------

asio::awaitable<std::optional<PendingReceiveTransfer>> TransferSessionManager::LoadReceiveSessionAsync(std::string batchId,
                                                                                                      CancellationToken ct) {
    // Returns nothing for a refused id, a missing file or a file that could not be read; the last
    // two differ only in the log.
    const auto path = SessionPath(receivingFolder_, batchId);
    if (!path) co_return std::nullopt;
    co_return co_await PerformFileScanSafeAsync<std::optional<PendingReceiveTransfer>>(
        [&](CancellationToken token) -> asio::awaitable<std::optional<PendingReceiveTransfer>> {
            auto lock = AcquireLockEntry(path->string());
            auto held = co_await lock->LockAsync(token);
            auto text = co_await RunBlockingAsync([&] { return ReadSessionText(*path); }, token);
            // A missing file is a normal answer, not an error, so it is neither retried nor logged
            // here.
            if (!text) co_return std::nullopt;
            co_return CoreJsonContext::Read<PendingReceiveTransfer>(*text);
        },
        ct);
}

template <class Record>
asio::awaitable<std::vector<Record>> TransferSessionManager::LoadAllAsync(fs::path folder, std::string_view listFailure,
                                                                          CancellationToken ct) {
    std::vector<Record> sessions;
    std::vector<fs::path> files;
    try {
        files = co_await RunBlockingAsync(
            [&] {
                std::vector<fs::path> found;
                std::error_code ec;
                // The error-code overload does not throw, so a folder that is missing or can't be
                // checked gives an empty list.
                if (!fs::is_directory(folder, ec)) return found;
                for (const auto& entry : fs::directory_iterator(folder)) {
                    if (entry.path().extension() == ".json") found.push_back(entry.path());
                }
                return found;
            },
            ct);
    } catch (...) {
        // A failed listing is logged and yields an empty result instead of an exception.
        Log::Error(std::current_exception(), listFailure);
        co_return sessions;
    }
    for (const auto& file : files) {
        // Each file has its own retries, so one that is unreadable or corrupt is left out and the
        // others still load. No lock is needed to get a complete record, because saves replace the
        // file as a whole.
        auto session = co_await PerformFileScanSafeAsync<std::optional<Record>>(
            [&](CancellationToken token) -> asio::awaitable<std::optional<Record>> {
                auto text = co_await RunBlockingAsync([&] { return ReadSessionText(file); }, token);
                if (!text) co_return std::nullopt;
                co_return CoreJsonContext::Read<Record>(*text);
            },
            ct);
        if (session) sessions.push_back(std::move(*session));
    }
    co_return sessions;
}

asio::awaitable<std::vector<PendingSendTransfer>> TransferSessionManager::LoadAllSendSessionsAsync(CancellationToken ct) {
    co_return co_await LoadAllAsync<PendingSendTransfer>(sendingFolder_, "[SessionManager] Failed to list send sessions", ct);
}

asio::awaitable<std::vector<PendingReceiveTransfer>> TransferSessionManager::LoadAllReceiveSessionsAsync(CancellationToken ct) {
    co_return co_await LoadAllAsync<PendingReceiveTransfer>(receivingFolder_, "[SessionManager] Failed to list receive sessions",
                                                           ct);
}

// ---- remove --------------------------------------------------------------------------------------------

asio::awaitable<void> TransferSessionManager::DeleteStagingFolderAsync(std::string batchId, CancellationToken ct) {
    // The record is the only source of the folder's path, so its file must still exist at this
    // point.
    const auto session = co_await LoadReceiveSessionAsync(batchId, ct);
    if (!session) co_return;
    const std::string stored = session->StagingFolderPath.value_or(std::string());
    if (stored.empty()) co_return;
    // Only the folder this store would name for the batch: the save folder's ".tk_part_" + key.
    const fs::path saveFolder = session->SaveFolder.value_or(std::string());
    const std::string name = StagingFolderName(batchId);
    // With save folder "/data/in" and key "12", only "/data/in/.tk_part_12" matches. An empty or
    // relative save folder is refused as well, so a damaged record cannot direct the deletion to
    // some other folder.
    if (!saveFolder.is_absolute() || !SameFolder(stored, saveFolder / name)) {
        Log::Warning("[SessionManager] Staging folder {Path} is not the one of session {BatchId}; it was not deleted", stored, batchId);
        co_return;
    }
    // A failure here is logged and goes no further, so RemoveSessionAsync still removes the
    // session file.
    try {
        const auto outcome = co_await RunBlockingAsync([&] { return RemoveStagingFolder(saveFolder, name); }, ct);
        if (outcome == StagingRemoval::NotAFolder) {
            Log::Warning("[SessionManager] Staging folder {Path} is not a folder; it was not deleted", stored);
        }
    } catch (...) {
        Log::Warning(std::current_exception(), "[SessionManager] Failed to delete staging folder {Path}", stored);
    }
}

asio::awaitable<void> TransferSessionManager::RemoveSessionAsync(std::string batchId, TransferDirection direction,
                                                                 bool deleteStagingFolder, CancellationToken ct) {
    const bool sending = direction == TransferDirection::Sending;
    const auto path = SessionPath(sending ? sendingFolder_ : receivingFolder_, batchId);
    if (!path) co_return;
    // Must come before the unlink below, because the staging path is read from the session file.
    // It also has to finish before the file lock is taken, since loading the record takes that
    // same lock.
    if (!sending && deleteStagingFolder) co_await DeleteStagingFolderAsync(batchId, ct);

    const std::string_view directionName = sending ? "Sending" : "Receiving";
    const std::string key = path->string();
    // Holds an exception that escapes the wrapper, such as a cancellation during the wait between
    // attempts, so that the lock entry is dropped on that path too.
    std::exception_ptr cancelled;
    try {
        co_await PerformFileScanSafeAsync<int>(
            [&](CancellationToken token) -> asio::awaitable<int> {
                auto lock = AcquireLockEntry(key);
                auto held = co_await lock->LockAsync(token);
                co_await RunBlockingAsync(
                    [&] {
                        // A file that is already gone counts as removed, so removing a session
                        // twice is harmless.
                        if (::unlink(path->c_str()) != 0 && errno != ENOENT) ThrowIoError("Could not delete", path->native(), errno);
                    },
                    token);
                Log::Information("[SessionManager] Removed session {BatchId} ({Direction})", batchId, directionName);
                co_return 0;
            },
            ct);
    } catch (...) {
        cancelled = std::current_exception();
    }
    // By now the lambda's copy of the lock is gone, so the table's own reference is the last one
    // unless another operation has the entry. Called while that copy still existed, this would not
    // erase anything.
    DropLockEntryIfUnused(key);
    if (cancelled) std::rethrow_exception(cancelled);
}

} // namespace Merrowgate::Transfer
