/*
 * Works out how many bytes of a batch a save folder already holds by giving the parsed manifest to
 * the peer's own staged-byte calculation. The awaitable form runs that same blocking function on
 * the file pool.
 */
#include "ViewModels/ResumeCount.h"

#include <filesystem>

#include "Foundation/FilePool.h"
#include "Foundation/Log.h"
#include "Transfer/FileSystem.h"
#include "Transfer/ManifestValidation.h"
#include "Transfer/QuicPeer.h"

namespace Merrowgate::Gui {

std::int64_t CountStagedBytes(const std::string& saveFolder, const std::string& manifestJson) {
    try {
        // Without a save folder nothing can be staged, so the manifest is not parsed at all.
        if (saveFolder.empty()) return 0;
        const Transfer::VirtualBatchMap map = Transfer::DeserializeManifest(manifestJson);
        auto fileSystem = Transfer::DefaultFileSystem();
        return Transfer::QuicPeer::CalculateStagedBytes(map, saveFolder, *fileSystem);
    } catch (...) {
        Log::Debug(std::current_exception(), "[UI] Staged bytes could not be counted");
        return 0;
    }
}

asio::awaitable<std::int64_t> CountStagedBytesAsync(std::string saveFolder, std::string manifestJson,
                                                    CancellationToken token) {
    // The job owns both strings, so the pool thread does not depend on the coroutine's parameters.
    auto job = [saveFolder = std::move(saveFolder), manifestJson = std::move(manifestJson)] {
        return CountStagedBytes(saveFolder, manifestJson);
    };
    co_return co_await RunBlockingAsync(std::move(job), token);
}

std::string StagingFolderPath(const std::string& saveFolder, const std::string& batchId) {
    return (std::filesystem::path(saveFolder) / Transfer::QuicPeer::StagingFolderName(batchId)).string();
}

} // namespace Merrowgate::Gui
