#pragma once
// One scanned source file, and the same file placed in a batch's virtual byte space.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "Foundation/DateTimeOffset.h"

namespace Merrowgate::Transfer {

// Which file a path led to (device and inode) and when that file last changed in any way (contents, size,
// times, links). Tools that copy or restore files put the last-write time back; the change time cannot be
// set by any user tool, so a file rewritten in place always shows a new one.
struct FileIdentity {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t ChangeTimeNs = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    bool SameFile(const FileIdentity& other) const { return Device == other.Device && Inode == other.Inode; }
};

struct TransferItem {
    std::string AbsolutePath;         // where the file is read from
    std::string RelativePath;         // its path inside the batch, folders separated by '/'
    std::int64_t Length = 0;          // size in bytes at scan time
    DateTimeOffset LastWriteTimeUtc;  // last-write time at scan time, UTC, 100-ns ticks
    // The file as the scan found it; only the sender knows it (it is not part of the manifest) and it takes
    // no part in comparisons. Unset for items not made by a scan: then only length and time are checked.
    std::optional<FileIdentity> Identity{};

    friend bool operator==(const TransferItem& a, const TransferItem& b) {
        return a.AbsolutePath == b.AbsolutePath && a.RelativePath == b.RelativePath && a.Length == b.Length &&
               a.LastWriteTimeUtc.UtcTicks() == b.LastWriteTimeUtc.UtcTicks();
    }
};

struct MappedFile {
    std::string AbsolutePath;         // empty on the receiving side
    std::string RelativePath;
    std::int64_t Length = 0;
    std::int64_t VirtualStartByte = 0; // first byte in the virtual byte space
    std::int64_t VirtualEndByte = 0;   // just past the last byte
    DateTimeOffset LastWriteTimeUtc;
    std::optional<FileIdentity> Identity{}; // the sender's scan record (see TransferItem); unset on the receiver

    friend bool operator==(const MappedFile& a, const MappedFile& b) {
        return a.AbsolutePath == b.AbsolutePath && a.RelativePath == b.RelativePath && a.Length == b.Length &&
               a.VirtualStartByte == b.VirtualStartByte && a.VirtualEndByte == b.VirtualEndByte &&
               a.LastWriteTimeUtc.UtcTicks() == b.LastWriteTimeUtc.UtcTicks();
    }
};

// "TransferItem { AbsolutePath = …, RelativePath = …, Length = …, LastWriteTimeUtc = … }"; for logs and tests.
std::ostream& operator<<(std::ostream& os, const TransferItem& item);
std::ostream& operator<<(std::ostream& os, const MappedFile& file);

} // namespace Merrowgate::Transfer
