#pragma once
// The file-system layer of the batch engine: every open, read, write, listing and move that the scan,
// the chunk sessions and finalising make goes through IFileSystem, so that tests can inject faults
// (a locked file, a vanished file, a full disk). The POSIX implementation is DefaultFileSystem().
//
// Failures are thrown as IoException carrying the operating-system code (ENOENT, ENOSPC, EAGAIN, …);
// EACCES and EPERM as AccessDeniedException. Callers classify by type and code, never by message.
//
// These calls block: run them on the file pool (RunBlockingAsync), never on an event loop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/DateTimeOffset.h"
#include "Transfer/TransferItem.h"

namespace Merrowgate::Transfer {

enum class FileKind { Missing, File, Folder, Other };

struct FileStatus {
    FileKind Kind = FileKind::Missing;
    std::int64_t Length = 0;
    DateTimeOffset LastWriteTimeUtc; // 100-ns resolution (nanoseconds truncated), offset zero
    std::uint64_t LinkCount = 1;     // names of the same file (hard links); above 1 it is shared with other paths
    FileIdentity Identity;           // device, inode and change time
};

struct FolderEntry {
    std::string Name;
    FileKind Kind = FileKind::Other; // of the entry itself; a symbolic link is Other with IsLink set
    bool IsLink = false;
};

// An open regular file. Not safe for concurrent use.
class IFile {
public:
    virtual ~IFile() = default;
    // Reads up to buffer.size() bytes at the offset; 0 at the end of the file.
    virtual std::size_t ReadAt(std::span<std::byte> buffer, std::int64_t offset) = 0;
    // Writes every byte at the offset, extending the file when needed.
    virtual void WriteAt(std::span<const std::byte> data, std::int64_t offset) = 0;
    // Length and last-write time of the open file (the first call may answer with what the open saw).
    virtual FileStatus Status() = 0;
    virtual void Truncate(std::int64_t length) = 0;
    // Closes the file and reports a failure of the close (a late write error); idempotent.
    virtual void Close() = 0;
};

// A folder opened without following a link at its own path. Everything below it is reached without
// following any link: a link on the way fails with ELOOP, so nothing is read or written outside it.
// Relative paths use '/' and must be normalised (no empty, "." or ".." segments).
class IFolder {
public:
    virtual ~IFolder() = default;
    // Creates each missing folder of the relative path (the path itself included).
    virtual void CreateFolders(std::string_view relativePath) = 0;
    // Opens or creates a regular file for writing, without truncating it, holding an exclusive advisory
    // lock; fails with EAGAIN while someone else holds a lock on it. Missing parent folders fail (ENOENT).
    // Nothing is ever written through another name: an existing entry that is not a regular file fails
    // ("is not a regular file"), and so does one with more than one hard link ("has other hard links").
    virtual std::unique_ptr<IFile> OpenWrite(std::string_view relativePath) = 0;
    // Status of an entry below the folder, not following links (a link reads as Other).
    virtual FileStatus GetStatus(std::string_view relativePath) = 0;
};

struct ReadOptions {
    bool FollowLinks = true; // false: a link at the path fails with ELOOP
    bool Sequential = true;  // read-ahead hint for streaming reads
};

class IFileSystem {
public:
    virtual ~IFileSystem() = default;
    // Status of the path, following links; Missing when nothing is there.
    virtual FileStatus GetStatus(const std::string& path) = 0;
    // Opens an existing regular file for reading with a shared advisory lock; fails with EAGAIN while
    // another program holds an exclusive lock on it (it is being written).
    virtual std::unique_ptr<IFile> OpenRead(const std::string& path, ReadOptions options) = 0;
    // The entries of a folder, "." and ".." left out, in directory order.
    virtual std::vector<FolderEntry> ListFolder(const std::string& path, bool followLink) = 0;
    // Opens a folder (not following a link at the path itself) as the root of an IFolder.
    virtual std::unique_ptr<IFolder> OpenFolder(const std::string& path) = 0;
    // Moves a file or folder; never replaces an existing target (fails with EEXIST instead).
    virtual void MoveNoReplace(const std::string& from, const std::string& to) = 0;
    // Removes a file, a link (never what it leads to) or a folder with everything below it, following no
    // link on the way. Nothing there is not a failure. The default uses the POSIX calls directly.
    virtual void RemoveTree(const std::string& path);
};

// The process-wide POSIX file system.
std::shared_ptr<IFileSystem> DefaultFileSystem();

// Throws the error for an operating-system code: AccessDeniedException for EACCES and EPERM,
// IoException otherwise. The message names the path.
[[noreturn]] void ThrowFileError(int error, const std::string& path);

// The refusals of a target that is something other than a lone regular file (an IoException with EINVAL
// or EMLINK): "The path '…' is not a regular file." and "The path '…' has other hard links."
[[noreturn]] void ThrowNotRegularFile(const std::string& path);
[[noreturn]] void ThrowHardLinked(const std::string& path);

} // namespace Merrowgate::Transfer
