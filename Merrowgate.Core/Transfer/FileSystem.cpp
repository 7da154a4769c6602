/*
 * Provides file access on Linux, working from open descriptors where it can. DefaultFileSystem
 * hands out PosixFileSystem, whose OpenRead yields a PosixFile under a shared lock and whose
 * OpenFolder yields a PosixFolder. That folder walks relative paths one segment at a time from its
 * open root, refuses links on the way, and yields a PosixFile under an exclusive lock. UniqueFd
 * owns the descriptors, so an exception closes what was opened. Failed system calls mostly end in
 * ThrowFileError, which turns errno into an exception that keeps the code.
 */
#include "Transfer/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "Foundation/Errors.h"

namespace Merrowgate::Transfer {

// Leaves by an exception for every value; OpenSubfolder relies on that and ends in a call to it
// without a return. The code is in the generic category so that a catcher can compare it with
// std::errc, as PosixFolder::GetStatus does. Callers pass errno before making another system call
// that could overwrite it.
void ThrowFileError(int error, const std::string& path) {
    const std::error_code code(error, std::generic_category());
    switch (error) {
    case EACCES:
    case EPERM:
        throw AccessDeniedException("Access to the path '" + path + "' is denied.", code);
    case ENOENT:
        throw IoException("Could not find a part of the path '" + path + "'.", code);
    // Lock passes EAGAIN when another open file holds the lock, so a lock conflict reads as a file
    // in use.
    case EAGAIN:
    case EBUSY:
    case ETXTBSY:
        throw IoException("The process cannot access the file '" + path + "' because it is being used by another process.", code);
    case ENOSPC:
    case EDQUOT:
        throw IoException("There is not enough space on the disk: '" + path + "'.", code);
    case ELOOP:
        throw IoException("The path '" + path + "' leads through a symbolic link.", code);
    // EEXIST, EINVAL, ENOTDIR and EIO end up here, among others, with the system's own wording.
    default:
        throw IoException(std::string(std::strerror(error)) + ": '" + path + "'", code);
    }
}

void ThrowNotRegularFile(const std::string& path) {
    throw IoException("The path '" + path + "' is not a regular file.", std::make_error_code(std::errc::invalid_argument));
}

void ThrowHardLinked(const std::string& path) {
    throw IoException("The path '" + path + "' has other hard links.",
                      std::make_error_code(std::errc::too_many_links));
}

namespace {

// Sole owner of one descriptor. A move leaves -1 in the source, so a descriptor is not closed
// twice, and declaring the moves removes copying.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { Reset(); }
    int Get() const noexcept { return fd_; }
    // Gives up ownership without closing; the caller has to close the result or pass it on.
    int Release() noexcept { return std::exchange(fd_, -1); }
    // Closes what is held before taking the new descriptor. Descriptor 0 is valid, hence the test
    // for >= 0. A close error is dropped here, while PosixFile::Close reports it.
    void Reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// One second and 250 ns after the epoch gives UnixEpochTicks + 10,000,002. Before the epoch the
// seconds are negative while the nanoseconds still count forward: -1 s and 500,000,000 ns is
// 5,000,000 ticks before it. The sum is made in 128 bits because extreme seconds times the ticks
// per second would overflow 64 bits before the clamp.
DateTimeOffset ToDateTime(const struct timespec& time) {
    // 100-ns ticks; nanoseconds below that are truncated. Times outside years 1..9999 are clamped.
    const __int128 ticks = static_cast<__int128>(DateTimeOffset::UnixEpochTicks) +
                           static_cast<__int128>(time.tv_sec) * DateTimeOffset::TicksPerSecond + time.tv_nsec / 100;
    const auto clamped = std::clamp<__int128>(ticks, 0, DateTimeOffset::MaxTicks);
    return DateTimeOffset::FromUtcTicks(static_cast<std::int64_t>(clamped), 0);
}

// Other takes in FIFOs, sockets, devices and links that were not followed.
FileKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::File;
    if (S_ISDIR(mode)) return FileKind::Folder;
    return FileKind::Other;
}

FileStatus ToStatus(const struct stat& st) {
    FileStatus status;
    status.Kind = KindOf(st.st_mode);
    status.Length = static_cast<std::int64_t>(st.st_size);
    status.LastWriteTimeUtc = ToDateTime(st.st_mtim);
    status.LinkCount = static_cast<std::uint64_t>(st.st_nlink);
    // Device and inode name the file, and the change time in nanoseconds marks its state: 2 s and
    // 5 ns become 2,000,000,005. Writing to the file or changing its mode or links moves that
    // time, so the identity does not outlast such a change.
    status.Identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
    return status;
}

// Returns -1 with errno set on failure, so the caller has to read errno at once. An open
// interrupted by a signal is repeated. O_CLOEXEC keeps the descriptor out of programs this process
// starts, and mode matters only with O_CREAT.
int OpenRetrying(int dirFd, const char* name, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::openat(dirFd, name, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Does not wait: LOCK_NB turns a held lock into an error. The lock belongs to the open file and
// not to the process, so two opens inside this program conflict as well, and closing the
// descriptor ends it. It is advisory and holds back only code that also uses flock.
void Lock(int fd, int operation, const std::string& path) {
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        ThrowFileError(errno == EWOULDBLOCK ? EAGAIN : errno, path);
    }
}

class PosixFile final : public IFile {
public:
    // `opened` is the status read right after the open; the first Status() call returns it.
    PosixFile(UniqueFd fd, std::string path, const struct stat& opened)
        : fd_(std::move(fd)), path_(std::move(path)), opened_(ToStatus(opened)) {}

    // May return fewer bytes than the buffer holds, and 0 at the end of the file, so a caller that
    // needs a full buffer has to loop. The position comes from offset alone; pread does not move
    // the descriptor's own.
    std::size_t ReadAt(std::span<std::byte> buffer, std::int64_t offset) override {
        EnsureOpen();
        for (;;) {
            const ssize_t n = ::pread(fd_.Get(), buffer.data(), buffer.size(), offset);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) ThrowFileError(errno, path_);
        }
    }

    void WriteAt(std::span<const std::byte> data, std::int64_t offset) override {
        EnsureOpen();
        // The system may take only part of the data. Of 10 bytes at offset 100, a write of 4
        // leaves 6 to go at offset 104.
        while (!data.empty()) {
            const ssize_t n = ::pwrite(fd_.Get(), data.data(), data.size(), offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                ThrowFileError(errno, path_);
            }
            // Zero bytes written would repeat the loop without progress, so it counts as an I/O
            // error.
            if (n == 0) ThrowFileError(EIO, path_);
            data = data.subspan(static_cast<std::size_t>(n));
            offset += n;
        }
    }

    FileStatus Status() override {
        EnsureOpen();
        if (std::exchange(freshFromOpen_, false)) return opened_;
        struct stat st {};
        if (::fstat(fd_.Get(), &st) != 0) ThrowFileError(errno, path_);
        return ToStatus(st);
    }

    // A length past the current end extends the file with bytes that read as zero; a shorter one
    // drops the tail.
    void Truncate(std::int64_t length) override {
        EnsureOpen();
        for (;;) {
            if (::ftruncate(fd_.Get(), length) == 0) return;
            if (errno != EINTR) ThrowFileError(errno, path_);
        }
    }

    // Release empties fd_ before the close, so a second call returns at once and the destructor
    // has nothing left to close.
    void Close() override {
        if (!fd_) return;
        // The descriptor is gone after close() even when it reports an error (Linux), so never retry.
        if (::close(fd_.Release()) != 0 && errno != EINTR) ThrowFileError(errno, path_);
    }

private:
    void EnsureOpen() const {
        if (!fd_) throw ObjectDisposedException("File");
    }

    UniqueFd fd_;
    std::string path_;
    FileStatus opened_;
    bool freshFromOpen_ = true;
};

// Opens a regular file below dirFd and checks what was opened. O_NONBLOCK keeps a FIFO planted at the
// path from blocking the open; a regular file ignores the flag. A failed open says what is in the way
// rather than what the system call answered (a FIFO without a reader answers ENXIO, a link ELOOP).
UniqueFd OpenRegular(int dirFd, const char* name, int flags, const std::string& pathForErrors, struct stat& st,
                     mode_t mode = 0) {
    UniqueFd fd(OpenRetrying(dirFd, name, flags | O_NONBLOCK, mode));
    if (!fd) {
        // Saved first, because the fstatat below can overwrite errno.
        const int error = errno;
        struct stat there {};
        // ENOENT keeps its own message: nothing has the name, or a followed link points to a
        // missing target.
        if (error != ENOENT && ::fstatat(dirFd, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(there.st_mode) && (flags & O_NOFOLLOW)) ThrowFileError(ELOOP, pathForErrors);
            if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) ThrowNotRegularFile(pathForErrors);
        }
        ThrowFileError(error, pathForErrors);
    }
    if (::fstat(fd.Get(), &st) != 0) ThrowFileError(errno, pathForErrors);
    // An open can also succeed on something else, such as a folder opened for reading. The check
    // uses the descriptor, so it concerns what was opened even if the name has since changed.
    if (!S_ISREG(st.st_mode)) ThrowNotRegularFile(pathForErrors);
    return fd;
}

// Keeps empty segments so that CheckSegment can refuse them: "a/b" gives a and b, "a//b" gives a,
// an empty one and b, "a/" gives a and an empty one, and an empty path gives one empty segment.
std::vector<std::string_view> SplitSegments(std::string_view relativePath) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= relativePath.size()) {
        const auto slash = relativePath.find('/', start);
        const auto end = slash == std::string_view::npos ? relativePath.size() : slash;
        segments.push_back(relativePath.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

// Refusing empty, "." and ".." segments keeps a path below the root; a leading slash fails too, as
// it makes the first segment empty. A NUL would end the name early in c_str(), so the name opened
// would differ from the one checked.
void CheckSegment(std::string_view segment, const std::string& pathForErrors) {
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos)
        ThrowFileError(EINVAL, pathForErrors);
}

class PosixFolder final : public IFolder {
public:
    PosixFolder(UniqueFd root, std::string rootPath) : root_(std::move(root)), rootPath_(std::move(rootPath)) {}

    void CreateFolders(std::string_view relativePath) override {
        const std::string display = Display(relativePath);
        UniqueFd current;
        int at = root_.Get();
        for (auto segment : SplitSegments(relativePath)) {
            CheckSegment(segment, display);
            const std::string name(segment);
            // An existing name is accepted here whatever it is; OpenSubfolder then refuses a file
            // or a link. The umask narrows 0777. Folders made before a later failure stay.
            if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) ThrowFileError(errno, display);
            // Opened while current still holds the folder behind at; the move after it closes that
            // folder.
            UniqueFd next = OpenSubfolder(at, name, display);
            current = std::move(next);
            at = current.Get();
        }
    }

    std::unique_ptr<IFile> OpenWrite(std::string_view relativePath) override {
        const std::string display = Display(relativePath);
        const auto slash = relativePath.rfind('/');
        // "a/b.txt" splits into parent "a" and name "b.txt"; "b.txt" alone has an empty parent,
        // which ParentFd takes as the root.
        const std::string_view name = slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
        const std::string_view parent = slash == std::string_view::npos ? std::string_view() : relativePath.substr(0, slash);
        CheckSegment(name, display);
        const int parentFd = ParentFd(parent, display);
        const std::string nameText(name);
        struct stat st {};
        // Without O_TRUNC an existing file keeps its bytes until the caller writes or truncates.
        // O_CREAT makes a missing file but no missing folder, so CreateFolders has to run first
        // for a new parent.
        UniqueFd fd = OpenRegular(parentFd, nameText.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, display, st, 0666);
        // O_NOFOLLOW stops symbolic links only: a hard link planted here would write through to a file
        // elsewhere. It is refused before a byte is written (nothing was truncated either).
        if (st.st_nlink > 1) ThrowHardLinked(display);
        // Held until the file is closed. A reader from OpenRead or another writer on the same file
        // makes this throw at once.
        Lock(fd.Get(), LOCK_EX, display);
        return std::make_unique<PosixFile>(std::move(fd), display, st);
    }

    FileStatus GetStatus(std::string_view relativePath) override {
        const std::string display = Display(relativePath);
        const auto slash = relativePath.rfind('/');
        const std::string name(slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1));
        const std::string_view parent = slash == std::string_view::npos ? std::string_view() : relativePath.substr(0, slash);
        CheckSegment(name, display);
        int parentFd;
        try {
            parentFd = ParentFd(parent, display);
        } catch (const IoException& e) {
            // A missing parent means the file is missing too. A parent that is a link arrives as
            // ELOOP and is rethrown, so it does not pass for an absent file.
            if (e.Code() == std::errc::no_such_file_or_directory || e.Code() == std::errc::not_a_directory) return {};
            throw;
        }
        struct stat st {};
        // The last name is not followed either, so a link is reported as FileKind::Other and not
        // as its target.
        if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return {};
            ThrowFileError(errno, display);
        }
        return ToStatus(st);
    }

private:
    std::string Display(std::string_view relativePath) const {
        std::string display = rootPath_;
        if (display.empty() || display.back() != '/') display += '/';
        display += relativePath;
        return display;
    }

    // Opens one folder below `at`, never through a link.
    static UniqueFd OpenSubfolder(int at, const std::string& name, const std::string& display) {
        UniqueFd fd(OpenRetrying(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (fd) return fd;
        const int error = errno;
        struct stat st {};
        // A link and a plain file can both answer ENOTDIR here; a look at the name itself tells
        // them apart.
        if ((error == ENOTDIR || error == ELOOP) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            ThrowFileError(ELOOP, display);
        ThrowFileError(error, display);
    }

    // The descriptor of a folder below the root; the last one is kept, since consecutive files of a
    // batch usually share their folder.
    int ParentFd(std::string_view parent, const std::string& display) {
        // The result is borrowed: the caller must not close it and has to use it before a call
        // with another parent, which closes the cached one.
        if (parent.empty()) return root_.Get();
        if (cachedFd_ && cachedParent_ == parent) return cachedFd_.Get();
        UniqueFd current;
        int at = root_.Get();
        for (auto segment : SplitSegments(parent)) {
            CheckSegment(segment, display);
            // The right side opens below at before the assignment closes the previous folder. The
            // root is never in current, so it stays open.
            current = OpenSubfolder(at, std::string(segment), display);
            at = current.Get();
        }
        // Reached only when the whole path has opened, so a failed walk leaves the earlier entry
        // usable.
        cachedFd_ = std::move(current);
        cachedParent_ = std::string(parent);
        return cachedFd_.Get();
    }

    UniqueFd root_;
    std::string rootPath_;
    // The folder that cachedParent_ names. Neither field is guarded by a lock, so OpenWrite and
    // GetStatus calls on one folder must not overlap.
    UniqueFd cachedFd_;
    std::string cachedParent_;
};

class PosixFileSystem final : public IFileSystem {
public:
    FileStatus GetStatus(const std::string& path) override {
        struct stat st {};
        // Follows links, unlike PosixFolder::GetStatus: a link to a file reports the file, and one
        // with a missing target counts as absent.
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return {};
            ThrowFileError(errno, path);
        }
        return ToStatus(st);
    }

    std::unique_ptr<IFile> OpenRead(const std::string& path, ReadOptions options) override {
        struct stat st {};
        // O_NOFOLLOW concerns the last name of the path only; links among the folders before it
        // are followed either way.
        UniqueFd fd = OpenRegular(AT_FDCWD, path.c_str(), O_RDONLY | (options.FollowLinks ? 0 : O_NOFOLLOW), path, st);
        Lock(fd.Get(), LOCK_SH, path);
        // Only a hint for read-ahead, so its result is ignored.
        if (options.Sequential) ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        return std::make_unique<PosixFile>(std::move(fd), path, st);
    }

    std::vector<FolderEntry> ListFolder(const std::string& path, bool followLink) override {
        UniqueFd fd(OpenRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | (followLink ? 0 : O_NOFOLLOW)));
        if (!fd) ThrowFileError(errno, path);
        DIR* dir = ::fdopendir(fd.Get());
        if (!dir) ThrowFileError(errno, path);
        // The stream owns the descriptor once fdopendir succeeds, so UniqueFd has to let go or it
        // would be closed twice. dirFd stays usable for fstatat while guard lives.
        const int dirFd = fd.Release();
        std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
        std::vector<FolderEntry> entries;
        for (;;) {
            // readdir returns null both at the end and on an error; only an errno cleared
            // beforehand tells them apart.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) ThrowFileError(errno, path);
                break;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            FolderEntry item;
            item.Name = std::string(name);
            switch (entry->d_type) {
            case DT_REG: item.Kind = FileKind::File; break;
            case DT_DIR: item.Kind = FileKind::Folder; break;
            case DT_LNK: item.IsLink = true; break;
            // Some file systems leave the type out of the listing, so the entry itself has to be
            // examined.
            case DT_UNKNOWN: {
                struct stat st {};
                if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue; // vanished
                item.IsLink = S_ISLNK(st.st_mode);
                item.Kind = item.IsLink ? FileKind::Other : KindOf(st.st_mode);
                break;
            }
            default: break;
            }
            entries.push_back(std::move(item));
        }
        return entries;
    }

    std::unique_ptr<IFolder> OpenFolder(const std::string& path) override {
        UniqueFd fd(OpenRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (!fd) {
            // A link at the path answers ENOTDIR (O_DIRECTORY) or ELOOP: say that it is a link.
            const int error = errno;
            struct stat st {};
            if ((error == ENOTDIR || error == ELOOP) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                ThrowFileError(ELOOP, path);
            ThrowFileError(error, path);
        }
        // The folder works from this descriptor, so renaming the folder later does not redirect
        // its files.
        return std::make_unique<PosixFolder>(std::move(fd), path);
    }

    void MoveNoReplace(const std::string& from, const std::string& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
        const int error = errno;
        // Only EINVAL and ENOSYS lead to the fallback. EEXIST is reported for the target name,
        // other errors for the source.
        if (error != EINVAL && error != ENOSYS) ThrowFileError(error, error == EEXIST ? to : from);
        // The file system cannot do it in one step. A file: link it under the new name (fails when the name
        // is taken), then drop the old name. A folder: check, then rename (a small window remains).
        if (::link(from.c_str(), to.c_str()) == 0) {
            // If this fails, the file remains under both names and the error is thrown.
            if (::unlink(from.c_str()) != 0) ThrowFileError(errno, from);
            return;
        }
        if (errno == EEXIST) ThrowFileError(EEXIST, to);
        struct stat st {};
        // rename would replace an existing file, so the name is tested first; lstat makes a link
        // with a missing target count as taken. A file comes this way too when the file system has
        // no hard links.
        if (::lstat(to.c_str(), &st) == 0) ThrowFileError(EEXIST, to);
        if (::rename(from.c_str(), to.c_str()) != 0) ThrowFileError(errno, from);
    }
};

// Removes every entry below the open folder, then nothing is left in it; never follows a link.
void EmptyFolder(int dirFd, const std::string& display) {
    // closedir closes the stream's descriptor, while dirFd belongs to the caller and is still
    // needed for unlinkat, so the stream gets a duplicate.
    UniqueFd listFd(::dup(dirFd));
    if (!listFd) ThrowFileError(errno, display);
    DIR* dir = ::fdopendir(listFd.Get());
    if (!dir) ThrowFileError(errno, display);
    listFd.Release();
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    // Names are collected before anything is deleted, since removing entries during readdir can
    // disturb the listing.
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) ThrowFileError(errno, display);
            break;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    for (const auto& name : names) {
        const std::string path = display + "/" + name;
        // Files and links go here, a link without its target. ENOENT means the entry is already
        // gone, which is the wanted result.
        if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        // EISDIR is Linux's answer for a folder and EPERM the POSIX one; other errors are final.
        if (errno != EISDIR && errno != EPERM) ThrowFileError(errno, path);
        // O_NOFOLLOW makes this fail if a link has taken the folder's place since, so the link's
        // target is not emptied.
        UniqueFd sub(OpenRetrying(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (!sub) ThrowFileError(errno, path);
        EmptyFolder(sub.Get(), path);
        if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ThrowFileError(errno, path);
    }
}

} // namespace

void IFileSystem::RemoveTree(const std::string& path) {
    // A missing path counts as removed. A file or link is finished here, and a link's target is
    // untouched.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EISDIR && errno != EPERM) ThrowFileError(errno, path);
    UniqueFd fd(OpenRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!fd) ThrowFileError(errno, path);
    EmptyFolder(fd.Get(), path);
    // Fails with an error if something was added to the folder after EmptyFolder listed it.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) ThrowFileError(errno, path);
}

std::shared_ptr<IFileSystem> DefaultFileSystem() {
    // Built on first use, with thread-safe initialization. PosixFileSystem has no fields, so all
    // callers can share the one object.
    static const auto fileSystem = std::make_shared<PosixFileSystem>();
    return fileSystem;
}

} // namespace Merrowgate::Transfer
