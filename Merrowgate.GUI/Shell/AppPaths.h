#pragma once
// The per-user data folder and the files the desktop program keeps in it.
#include <filesystem>

namespace Merrowgate::Gui {

class AppPaths {
public:
    // $XDG_DATA_HOME/TallowickData (the same folder the core's session store uses); computed on every call.
    static std::filesystem::path AppRoot();
    // AppRoot/logs
    static std::filesystem::path LogFolder();
};

} // namespace Merrowgate::Gui
