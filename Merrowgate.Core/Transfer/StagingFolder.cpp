/*
 * Compares the staging folder with the map in two passes: the first walks the disk and deletes
 * what the map does not name, the second walks the map and checks the status of each file. Both
 * passes use paths relative to the root with '/' separators, so map paths must be normalised
 * before they are looked up. A throw in the second pass leaves the deletions of the first in
 * place.
 */
#include "Transfer/StagingFolder.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "Foundation/Errors.h"
#include "Foundation/Log.h"

namespace Merrowgate::Transfer {

namespace {

// The map's paths with '/' only, as the write session resolves them.
std::string Normalised(std::string relative) {
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return relative;
}

// The relative folder is empty at the root and grows by one name per level, because the sets hold
// whole relative paths, not bare names.
void Prune(IFileSystem& fileSystem, const std::string& folder, const std::string& relativeFolder,
           const std::unordered_set<std::string>& files, const std::unordered_set<std::string>& folders) {
    for (const auto& entry : fileSystem.ListFolder(folder, false)) {
        const std::string relative = relativeFolder.empty() ? entry.Name : relativeFolder + "/" + entry.Name;
        const std::string path = folder + "/" + entry.Name;
        // A link is not entered even when its name matches a batch folder, so the walk cannot
        // leave the root; it falls through and is removed.
        if (!entry.IsLink && entry.Kind == FileKind::Folder && folders.contains(relative)) {
            Prune(fileSystem, path, relative, files, folders);
            continue;
        }
        if (!entry.IsLink && entry.Kind == FileKind::File && files.contains(relative)) continue;
        // A manifest file that is a link or a folder is left for the check below to refuse.
        if (files.contains(relative)) continue;
        Log::Warning("[Security] Removing {Path} from the staging folder: it is not part of the batch.", path);
        fileSystem.RemoveTree(path);
    }
}

} // namespace

void KeepOnlyBatchFiles(const VirtualBatchMap& map, const std::string& stagingFolder, IFileSystem& fileSystem) {
    // Trailing slashes go so that joined paths have a single separator; a root of "/" alone is
    // kept.
    std::string root = stagingFolder;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> folders;
    files.reserve(map.Files().size());
    for (const auto& file : map.Files()) {
        std::string relative = Normalised(file.RelativePath);
        // Records each parent of the file: "a/b/c.txt" adds "a" and "a/b", which lets the walk
        // descend to it.
        for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
            folders.insert(relative.substr(0, slash));
        files.insert(std::move(relative));
    }
    Prune(fileSystem, root, std::string(), files, folders);

    auto folder = fileSystem.OpenFolder(root);
    for (const auto& file : map.Files()) {
        const std::string relative = Normalised(file.RelativePath);
        const auto status = folder->GetStatus(relative);
        const std::string path = root + "/" + relative;
        if (status.Kind != FileKind::File) {
            Log::Warning("[Security] Refusing to deliver {Path}: it is not a regular file.", path);
            ThrowNotRegularFile(path);
        }
        // One link is the file's own name; a higher count means the same data can be reached and
        // changed under another name.
        if (status.LinkCount > 1) {
            Log::Warning("[Security] Refusing to deliver {Path}: it has other hard links.", path);
            ThrowHardLinked(path);
        }
    }
}

} // namespace Merrowgate::Transfer
