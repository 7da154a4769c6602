/*
 * Places the log folder under the folder that DataFolder() returns.
 */
#include "Shell/AppPaths.h"

#include "Foundation/DataFolder.h"

namespace Merrowgate::Gui {

std::filesystem::path AppPaths::AppRoot() { return DataFolder(); }

std::filesystem::path AppPaths::LogFolder() { return AppRoot() / "logs"; }

} // namespace Merrowgate::Gui
