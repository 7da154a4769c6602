/*
 * Works out the data folder by trying sources in order: the override, the program's own variable,
 * the XDG variable, then the home folder. The override is the only state kept here and is guarded
 * by a mutex; everything else is read anew on each call.
 */
#include "Foundation/DataFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace Merrowgate {

namespace {

std::mutex overrideMutex;
std::optional<std::filesystem::path> overrideFolder;

// An unset, empty or relative value gives nullopt, so the caller moves on to its next source.
std::optional<std::filesystem::path> AbsoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::filesystem::path HomeFolder() {
    if (auto home = AbsoluteFromEnvironment("HOME")) return *home;
    // No usable HOME (services, stripped environments): ask the user database.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when it has no suggested size; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r() returns 0 even when the user has no entry, so result must be tested too.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    return std::filesystem::temp_directory_path();
}

} // namespace

std::filesystem::path DataFolder() {
    {
        std::lock_guard lock(overrideMutex);
        if (overrideFolder) return *overrideFolder;
    }
    if (auto folder = AbsoluteFromEnvironment(DataFolderEnvironmentVariable)) return *folder;
    if (auto dataHome = AbsoluteFromEnvironment("XDG_DATA_HOME")) return *dataHome / "TallowickData";
    return HomeFolder() / ".local" / "share" / "TallowickData";
}

void SetDataFolderOverride(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(overrideMutex);
    overrideFolder = std::move(folder);
}

} // namespace Merrowgate
