#pragma once
// Reading and checking the manifest of an incoming batch. Nothing here touches a file.
#include <memory>
#include <string>
#include <string_view>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "Transfer/VirtualBatchMap.h"

namespace Merrowgate::Transfer {

// Reads the manifest text into the receiver's map (absolute paths empty) and checks every entry.
// A rule violation throws SecurityException "Manifest rejected: …" ("Invalid total bytes." for a negative
// total). A text of the wrong structure throws FormatException (not JSON, a missing member, a number that
// is not a 64-bit integer, an unreadable date) or InvalidOperationException (a member of the wrong kind).
VirtualBatchMap DeserializeManifest(std::string_view manifestJson);

// The same on the file pool: reading and checking a manifest of many entries takes seconds, which the
// caller's strand spends serving its session instead. Errors as above; a token cancelled before the work
// starts throws OperationCanceledException.
asio::awaitable<std::shared_ptr<const VirtualBatchMap>> DeserializeManifestAsync(std::string manifestJson,
                                                                                 CancellationToken token);

// Throws SecurityException "Manifest rejected: …" unless the path is a harmless relative path.
// A JSON null reaches it as the empty text (refused as empty).
void ValidateRelativePath(std::string_view path);

} // namespace Merrowgate::Transfer
