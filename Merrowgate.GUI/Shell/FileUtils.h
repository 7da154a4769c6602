#pragma once
// Checks for folders picked in the user interface.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Merrowgate::Gui {

class FileUtils {
public:
    // True when the folder exists, a file can be created in it (the test file is removed at once) and the
    // free space available to the user on the folder's own file system is at least the required bytes.
    // False on any error.
    static bool CanWriteToFolder(const std::filesystem::path& folder, std::int64_t requiredBytes);
    // The local path of a folder picked in a folder picker (a file:// URI or a plain path), or nothing when
    // it cannot be resolved or does not exist.
    static std::optional<std::string> ResolveFolderPath(std::string_view picked);
    // The local path of a file:// URI when a file or folder exists there, else nothing.
    static std::optional<std::string> ResolvePath(std::string_view uri);
};

} // namespace Merrowgate::Gui
