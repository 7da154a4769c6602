#pragma once
// The settings record in "config.json" and the account record in "subscription.json", both in a data folder
// (by default the per-user one), owner-only, replaced atomically on every save.
#include <filesystem>

#include "Shell/AccountRecords.h"
#include "Shell/AppConfig.h"
#include "Shell/AppPaths.h"

namespace Merrowgate::Gui {

class DataStore {
public:
    static std::filesystem::path FilePath(const std::filesystem::path& dataFolder = AppPaths::AppRoot()); // config.json

    // Errors (I/O, access denied, a non-finite limit) reach the caller; no temporary file stays behind.
    static void Save(const AppConfig& config, const std::filesystem::path& dataFolder = AppPaths::AppRoot());
    // Never fails: a missing, empty, null, damaged or unreadable file gives the default settings (an
    // unreadable one with a Warning), and a port outside 1-65535 is replaced by the default port.
    static AppConfig Load(const std::filesystem::path& dataFolder = AppPaths::AppRoot());
};

class SubscriptionStore {
public:
    static std::filesystem::path FilePath(const std::filesystem::path& dataFolder = AppPaths::AppRoot()); // subscription.json

    static void Save(const SubscriptionInfo& info, const std::filesystem::path& dataFolder = AppPaths::AppRoot());
    // Never fails: anything but a readable record gives an empty record (HasActiveAccess false).
    static SubscriptionInfo Load(const std::filesystem::path& dataFolder = AppPaths::AppRoot());
    // Deletes the file when it exists; errors reach the caller.
    static void Clear(const std::filesystem::path& dataFolder = AppPaths::AppRoot());
};

} // namespace Merrowgate::Gui
