#pragma once
// Turns the user's selection into the list of source files of a batch, and names the batch.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Transfer/FileSystem.h"
#include "Transfer/TransferItem.h"

namespace Merrowgate::Transfer {

class VirtualBatchScanner {
public:
    // MaxControlMessageBytes: what one offer may carry.
    static constexpr std::size_t DefaultListLimitBytes = 64u * 1024 * 1024;

    // Scans the selected files and folders (blocking; see ScanSelectionAsync). A selected file is taken
    // as it is, under its own name. A selected folder contributes every regular file below it under the
    // folder's own name ("Photos/2024/a.jpg"); hidden entries (names beginning with ".") are left out with
    // everything in them, and symbolic links inside the folder are not followed (neither to folders nor to
    // files). Every file is opened once to check that no other program holds it locked.
    //
    // Throws OperationCanceledException; SenderFileLockedException for a file that cannot be opened;
    // InvalidOperationException "Failed to scan folder '…'." for other failures inside a folder, and for a
    // selection in which two items would get the same relative path (ignoring case), or a file would sit
    // where another item needs a folder. A path that is neither file nor folder is logged and skipped.
    //
    // A selection whose list of files would make an offer text over listLimitBytes is refused as soon as
    // the list found so far passes it, with BatchListTooLargeException (Transfer/BatchOfferText.h).
    static std::vector<TransferItem> ScanSelection(const std::vector<std::string>& selectedPaths,
                                                   CancellationToken token, IFileSystem& fileSystem,
                                                   std::size_t listLimitBytes = DefaultListLimitBytes);
    static std::vector<TransferItem> ScanSelection(const std::vector<std::string>& selectedPaths, CancellationToken token);

    // ScanSelection on the file pool.
    static asio::awaitable<std::vector<TransferItem>> ScanSelectionAsync(std::vector<std::string> selectedPaths,
                                                                         CancellationToken token);

    // The batch id: SHA-256 over the lines "RelativePath|Length|LastWriteTimeUtc\n" of the items sorted by
    // relative path (UTF-16 ordinal order), as 64 lower-case hexadecimal characters. Independent of the
    // order of the items and of their absolute paths.
    static std::string GenerateBatchId(const std::vector<TransferItem>& items);

    // Opens the file for reading and closes it at once; SenderFileLockedException (relativePath, path,
    // the caught error) when it cannot be opened.
    static void EnsureReadableWithSharedRead(const std::string& path, const std::string& relativePath,
                                             IFileSystem& fileSystem);
    static void EnsureReadableWithSharedRead(const std::string& path, const std::string& relativePath);

    // "2025-05-01T08:00:00.0000000Z": the round-trip form of a UTC time used in batch-id lines.
    static std::string FormatRoundTripUtc(const DateTimeOffset& time);
};

} // namespace Merrowgate::Transfer
