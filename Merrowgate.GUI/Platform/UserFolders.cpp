/*
 * Finds the user's home, desktop and download folders and picks a folder for received files.
 * Desktop and download lookups start from the home folder, consult user-dirs.dirs and otherwise
 * append a fixed English name. ChooseReceiveFolder works only on the values it is given, apart
 * from checking the disk.
 */
#include "Platform/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

namespace Merrowgate::Gui::Platform {
namespace {

// One entry of user-dirs.dirs (KEY="$HOME/Folder" or KEY="/absolute"); empty when the file has none.
std::filesystem::path UserDirsEntry(std::string_view key, const std::filesystem::path& home) {
    std::filesystem::path config = home / ".config";
    // A relative XDG_CONFIG_HOME is ignored and ~/.config stays in use.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
    std::ifstream dirs(config / "user-dirs.dirs");
    // The equals sign keeps a key from matching a longer one that begins with the same text.
    const std::string prefix = std::string(key) + "=";
    for (std::string line; std::getline(dirs, line);) {
        if (!line.starts_with(prefix)) continue;
        std::string value = line.substr(prefix.size());
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        // "$HOME/Desktop" leaves "/Desktop" after five characters; relative_path drops the slash,
        // because appending an absolute path would replace home altogether.
        if (value.starts_with("$HOME")) return home / std::filesystem::path(value.substr(5)).relative_path();
        if (!value.empty() && value.front() == '/') return value;
    }
    return {};
}

bool IsFolder(const std::filesystem::path& path) {
    // The error_code overload reports an inaccessible path as false instead of throwing.
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(path, error);
}

} // namespace

std::filesystem::path HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::filesystem::path UserDesktopFolder() {
    const auto home = HomeFolder();
    auto folder = UserDirsEntry("XDG_DESKTOP_DIR", home);
    return folder.empty() ? home / "Desktop" : folder;
}

std::filesystem::path UserDownloadFolder() {
    const auto home = HomeFolder();
    auto folder = UserDirsEntry("XDG_DOWNLOAD_DIR", home);
    return folder.empty() ? home / "Downloads" : folder;
}

ReceiveFallbacks CurrentReceiveFallbacks() { return {UserDesktopFolder(), UserDownloadFolder(), HomeFolder()}; }

std::filesystem::path ChooseReceiveFolder(const std::string& stored, const ReceiveFallbacks& fallbacks) {
    if (const std::filesystem::path path(stored); path.is_absolute() && IsFolder(path)) return path;
    if (IsFolder(fallbacks.Desktop)) return fallbacks.Desktop;
    if (IsFolder(fallbacks.Downloads)) return fallbacks.Downloads;
    // Home is returned unchecked, as the last resort.
    return fallbacks.Home;
}

} // namespace Merrowgate::Gui::Platform
