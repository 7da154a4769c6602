#pragma once
// Keeps a copy installed from a release archive current: checks the signed update feed, downloads a
// newer release in the background, stages it, and applies it on request with a restart.
//
// Installed layout (the installer writes it; anything else counts as "not installed"):
//   ROOT/tallowick-install.json   marker
//   ROOT/current -> app-1.2.0     symbolic link to the running release
//   ROOT/app-1.2.0/tallowick      the program
//   ROOT/packages/                downloaded packages
// Feed, under the update base address: "linux-x64/releases.linux.json" (the release list) and
// "linux-x64/releases.linux.json.sig" (its Ed25519 signature in hex, by the key set at build time).
// A package is a .tar.gz named in the list with its size and SHA-256, which is checked before staging and
// again before applying. Plain http is accepted only towards loopback.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"

namespace Merrowgate::Gui {

struct UpdateRelease {
    std::string Version;
    std::string FileName;
    std::string Sha256; // 64 lower-case hex digits
    std::uint64_t Size = 0;
};

struct UpdateOptions {
    std::string BaseAddress;                // empty: the deployment setting; ends in '/'
    std::string FeedFolder = "linux-x64";
    std::string Channel = "linux";
    std::string PublicKeyHex;               // empty: the build setting
    std::optional<std::filesystem::path> InstallRoot; // nothing: found from the running executable
    std::string CurrentVersion;             // empty: AppInfo::GetAppVersion()
    std::string ProgramName = "tallowick";  // the executable inside a release folder
    std::chrono::milliseconds Timeout{600'000};
    std::uint64_t MaxPackageBytes = 512ull * 1024 * 1024;
    // Replaces this process with the program at the path; by default execv. Tests substitute it.
    std::function<void(const std::filesystem::path& program)> Restart;
};

class UpdateService {
public:
    explicit UpdateService(asio::any_io_executor executor, UpdateOptions options = {});
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // True when a newer release was downloaded, verified and staged. Never fails.
    asio::awaitable<bool> PrepareUpdateSilentlyAsync(CancellationToken token = {});
    // Applies the staged release and restarts; without one logs an Error and returns.
    void ApplyNowAndRestart();

    std::optional<UpdateRelease> StagedRelease() const;
    std::string FeedUrl() const;

    // ROOT of an installed copy that holds this executable, or nothing.
    static std::optional<std::filesystem::path> FindInstallRoot(const std::filesystem::path& executable);
    // Compares dotted numeric versions ("1.10.0" > "1.9.3"); non-numeric parts count as 0.
    static int CompareVersions(std::string_view a, std::string_view b);
    // Verifies an Ed25519 signature (64 bytes, hex) of the data with a public key (32 bytes, hex).
    static bool VerifySignature(std::string_view data, std::string_view signatureHex, std::string_view publicKeyHex);
    // Unpacks a .tar.gz into an empty folder: regular files and folders only, nothing outside it.
    // Throws on anything else.
    static void ExtractPackage(const std::filesystem::path& package, const std::filesystem::path& destination);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Merrowgate::Gui
