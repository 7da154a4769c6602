#pragma once
// Whole-file replacement that readers (and a crash) never see half done: the text goes to a new, uniquely
// named file in the same folder (created exclusively), is flushed to the disk and renamed over the target;
// the folder is then flushed so that the rename lasts. A temporary file whose writing failed is removed.
#include <filesystem>
#include <string>
#include <string_view>

namespace Merrowgate {

struct AtomicWriteOptions {
    // The new file's mode before the umask.
    std::filesystem::perms Permissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    // Create the target's folder when missing.
    bool CreateFolder = false;
    // The temporary file's name in the target's folder (called again when the name is taken). Nothing: a random
    // name of eight characters, a dot and three more.
    std::string (*TemporaryName)(const std::filesystem::path& target) = nullptr;
    // The error texts; each message reads "<text> '<path>': <reason>".
    struct Texts {
        std::string_view CreateFolder = "Cannot create the folder";
        std::string_view Create = "Cannot create the file";
        std::string_view Write = "Cannot write the file";
        std::string_view Flush = "Cannot flush the file";
        std::string_view Close = "Cannot close the file";
        std::string_view Replace = "Cannot replace the file";
    } ErrorTexts{};
};

class AtomicFile {
public:
    // Throws IoException (AccessDeniedException when refused).
    static void WriteAllText(const std::filesystem::path& path, std::string_view text, const AtomicWriteOptions& options = {});
    // Reads the whole file. Throws IoException (AccessDeniedException when refused); a missing file throws
    // IoException with no_such_file_or_directory.
    static std::string ReadAllText(const std::filesystem::path& path);

    // A random lower-case name of `length` letters and digits.
    static std::string RandomName(std::size_t length);

    // Tests only: called after the temporary file is complete and before the rename.
    static void (*BeforeReplaceHook)(const std::filesystem::path& temporary);
};

} // namespace Merrowgate
