#pragma once
// The last step before a staging folder is delivered into the save folder: only the batch's own files go.
#include <string>

#include "Transfer/FileSystem.h"
#include "Transfer/VirtualBatchMap.h"

namespace Merrowgate::Transfer {

// Makes the staging folder hold exactly the map's files and their folders (blocking; run on the file pool).
// Anything else found below it (left there from elsewhere: a stale file, a link, a FIFO) is removed, never
// followed, with a Warning line each. Every file of the map must then be a regular file with no other hard
// link; one that is not throws IoException ("is not a regular file", "has other hard links …"), and nothing
// is delivered.
void KeepOnlyBatchFiles(const VirtualBatchMap& map, const std::string& stagingFolder, IFileSystem& fileSystem);

} // namespace Merrowgate::Transfer
