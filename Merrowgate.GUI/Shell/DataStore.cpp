/*
 * Keeps two small JSON records in the data folder, with GuiJsonContext converting between record
 * and text and AtomicFile doing the file work. Saving and clearing pass errors on, while loading
 * falls back to defaults or an empty record. The calls share no state in memory, so each load
 * reads the file again.
 */
#include "Shell/DataStore.h"

#include <system_error>

#include "Shell/AppPaths.h"
#include "Foundation/AtomicFile.h"
#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Shell/GuiJsonContext.h"

namespace Merrowgate::Gui {
namespace {

// The text of the file, or nothing when it does not exist or cannot be read (the latter logged).
std::optional<std::string> TryRead(const std::filesystem::path& path, std::string_view tag) {
    try {
        return AtomicFile::ReadAllText(path);
    } catch (const IoException& e) {
        // An absent file is the ordinary state before the first save, so it gives no warning.
        if (e.Code() == std::errc::no_such_file_or_directory) return std::nullopt;
        Log::Warning("{Tag} Cannot read {Path}, using the defaults. Reason: \"{Reason}\"", tag, path, e.what());
        return std::nullopt;
    }
}

} // namespace

std::filesystem::path DataStore::FilePath(const std::filesystem::path& dataFolder) { return dataFolder / "config.json"; }

void DataStore::Save(const AppConfig& config, const std::filesystem::path& dataFolder) {
    // The JSON text is built before WriteAllText is entered, so a failed conversion leaves the
    // stored file untouched.
    AtomicFile::WriteAllText(FilePath(dataFolder), GuiJsonContext::Write(config), {.CreateFolder = true});
}

AppConfig DataStore::Load(const std::filesystem::path& dataFolder) {
    auto text = TryRead(FilePath(dataFolder), "[DataStore]");
    if (!text) return AppConfig();
    std::optional<AppConfig> config;
    try {
        config = GuiJsonContext::Read<AppConfig>(*text);
    } catch (const FormatException&) {
        return AppConfig();
    }
    if (!config) return AppConfig();
    // Only the port is replaced: with a stored 70000 the other settings stay as they were read.
    if (config->PortV4 < 1 || config->PortV4 > 65535) config->PortV4 = AppConfig::DefaultPort;
    return std::move(*config);
}

std::filesystem::path SubscriptionStore::FilePath(const std::filesystem::path& dataFolder) {
    return dataFolder / "subscription.json";
}

void SubscriptionStore::Save(const SubscriptionInfo& info, const std::filesystem::path& dataFolder) {
    AtomicFile::WriteAllText(FilePath(dataFolder), GuiJsonContext::Write(info), {.CreateFolder = true});
}

SubscriptionInfo SubscriptionStore::Load(const std::filesystem::path& dataFolder) {
    try {
        auto text = TryRead(FilePath(dataFolder), "[SubscriptionStore]");
        if (!text) return {};
        return GuiJsonContext::Read<SubscriptionInfo>(*text).value_or(SubscriptionInfo{});
    } catch (...) {
        return {};
    }
}

void SubscriptionStore::Clear(const std::filesystem::path& dataFolder) {
    const auto path = FilePath(dataFolder);
    std::error_code ec;
    // Removing a file that does not exist sets no error, so clearing twice succeeds.
    std::filesystem::remove(path, ec);
    if (ec) {
        auto message = "Cannot delete '" + path.string() + "': " + ec.message();
        // Both permission codes become AccessDeniedException, so callers can tell refused access
        // from other I/O failures.
        if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) throw AccessDeniedException(message, ec);
        throw IoException(message, ec);
    }
}

} // namespace Merrowgate::Gui
