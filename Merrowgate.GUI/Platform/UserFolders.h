#pragma once
// Per-user folders of the desktop session.
#include <filesystem>
#include <string>

namespace Merrowgate::Gui::Platform {

// $HOME, else the password database's home folder, else "/".
std::filesystem::path HomeFolder();
// The XDG desktop folder: XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Desktop
// (also when that does not exist yet).
std::filesystem::path UserDesktopFolder();
// The XDG download folder: XDG_DOWNLOAD_DIR from the same file, else $HOME/Downloads (also when missing).
std::filesystem::path UserDownloadFolder();

// The folders a receive folder falls back to, in that order.
struct ReceiveFallbacks {
    std::filesystem::path Desktop;
    std::filesystem::path Downloads;
    std::filesystem::path Home;
};
ReceiveFallbacks CurrentReceiveFallbacks();

// The folder proposed for an incoming batch, never a dead end: the stored folder when it is an existing
// folder given by an absolute path; else the desktop folder when it exists; else the download folder when it exists; else home.
std::filesystem::path ChooseReceiveFolder(const std::string& stored, const ReceiveFallbacks& fallbacks);

} // namespace Merrowgate::Gui::Platform
