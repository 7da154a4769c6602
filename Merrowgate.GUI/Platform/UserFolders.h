#pragma once
// Per-user folders of the desktop session.
#include <filesystem>

namespace Merrowgate::Gui::Platform {

// The XDG desktop folder: XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Desktop
// (also when that does not exist yet), else the home folder.
std::filesystem::path UserDesktopFolder();

} // namespace Merrowgate::Gui::Platform
