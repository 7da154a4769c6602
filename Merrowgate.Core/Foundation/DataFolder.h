#pragma once
// The per-user data folder "TallowickData": settings, account cache, logs and pending transfers live
// below it. The core's session store and the desktop program's paths both take it from here.
#include <filesystem>
#include <optional>

namespace Merrowgate {

// Name of the environment variable that, when set to an absolute path, replaces the whole data
// folder (tests, and two instances side by side on one machine).
inline constexpr const char* DataFolderEnvironmentVariable = "TALLOWICK_DATA_DIR";

// $TALLOWICK_DATA_DIR when set; otherwise $XDG_DATA_HOME/TallowickData, with $XDG_DATA_HOME
// defaulting to ~/.local/share (a relative XDG_DATA_HOME is ignored, as the XDG rules say).
// An override set with SetDataFolderOverride wins over both. Computed on every call; creates nothing.
std::filesystem::path DataFolder();

// Process-wide override of DataFolder() (tests); std::nullopt removes it.
void SetDataFolderOverride(std::optional<std::filesystem::path> folder);

} // namespace Merrowgate
