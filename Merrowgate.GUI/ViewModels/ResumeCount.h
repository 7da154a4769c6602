#pragma once
// How much of an offered batch is already staged in a save folder, for resuming it.
#include <cstdint>
#include <string>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"

namespace Merrowgate::Gui {

// Blocking: the manifest is read and checked by the transfer engine (the same map the peer receives into);
// the count looks only at the files of that map inside the batch's staging folder in the save folder: the
// longest run of complete files in map order plus the staged part of the first incomplete one. A manifest
// the engine refuses, or any file-system error, gives 0.
std::int64_t CountStagedBytes(const std::string& saveFolder, const std::string& manifestJson);

// The same on the file pool; resumes on the caller's executor.
asio::awaitable<std::int64_t> CountStagedBytesAsync(std::string saveFolder, std::string manifestJson,
                                                    CancellationToken token = {});

// The staging folder of a batch inside its save folder (the name the engine writes into).
std::string StagingFolderPath(const std::string& saveFolder, const std::string& batchId);

} // namespace Merrowgate::Gui
