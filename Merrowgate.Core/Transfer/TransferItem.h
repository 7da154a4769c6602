#pragma once
// One scanned source file, and the same file placed in a batch's virtual byte space.
#include <cstdint>
#include <ostream>
#include <string>

#include "Foundation/DateTimeOffset.h"

namespace Merrowgate::Transfer {

struct TransferItem {
    std::string AbsolutePath;         // where the file is read from
    std::string RelativePath;         // its path inside the batch, folders separated by '/'
    std::int64_t Length = 0;          // size in bytes at scan time
    DateTimeOffset LastWriteTimeUtc;  // last-write time at scan time, UTC, 100-ns ticks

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
