#pragma once
// The settings record "config.json". Load never fails (defaults; an unreadable file with a Warning);
// Save reports failures by throwing.
#include "Shell/AppConfig.h"

namespace Merrowgate::Gui {

class ISettingsStore {
public:
    virtual ~ISettingsStore() = default;
    virtual AppConfig Load() = 0;
    virtual void Save(const AppConfig& config) = 0;
};

} // namespace Merrowgate::Gui
