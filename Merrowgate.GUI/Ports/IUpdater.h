#pragma once
// The updater (UpdateService behind a narrow interface).
#include "Foundation/AsioFwd.h"

namespace Merrowgate::Gui {

class IUpdater {
public:
    virtual ~IUpdater() = default;
    // True only when a newer release was downloaded and staged; never throws.
    virtual asio::awaitable<bool> PrepareUpdateSilentlyAsync() = 0;
    // Applies the staged release and restarts; without one only logs.
    virtual void ApplyNowAndRestart() = 0;
};

} // namespace Merrowgate::Gui
