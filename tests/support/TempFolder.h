/*
 * Ties a folder's lifetime to an object: the constructor draws random names until it has created a
 * folder itself, and the destructor deletes the tree.
 */
#pragma once
// A unique folder under the system temp folder, removed with everything in it when destroyed.
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace Merrowgate::Testing {

class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / ("tallowick-test-" + std::to_string(rd()) + std::to_string(rd()));
            std::error_code ec;
            // False for a name that already exists, so an existing folder is not adopted and
            // another name is drawn.
            if (std::filesystem::create_directory(path_, ec)) break;
        }
    }
    ~TempFolder() {
        std::error_code ec;
        // Gives the owner access to the folder again, in case a test took it away, since removal
        // needs it. The error_code overloads report failures without throwing from the destructor.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

} // namespace Merrowgate::Testing
