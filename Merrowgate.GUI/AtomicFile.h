#pragma once
// Whole-file replacement that readers never see half done: the text goes to a randomly named file in
// the same folder (created exclusively, owner-only, flushed to the disk), which is then renamed over
// the target. A temporary file whose writing failed is removed.
#include <filesystem>
#include <string>
#include <string_view>

namespace Merrowgate::Gui {

class AtomicFile {
public:
    // Creates the folder when missing. Throws IoException (AccessDeniedException when refused).
    static void WriteAllText(const std::filesystem::path& path, std::string_view text);
    // Reads the whole file. Throws IoException (AccessDeniedException when refused); a missing file
    // throws IoException with no_such_file_or_directory.
    static std::string ReadAllText(const std::filesystem::path& path);

    // Tests only: called after the temporary file is complete and before the rename.
    static void (*BeforeReplaceHook)(const std::filesystem::path& temporary);
};

} // namespace Merrowgate::Gui
