/*
 * Finds, downloads, checks and installs newer versions of the program from a signed feed.
 * PrepareUpdateSilentlyAsync verifies the release list, picks the highest version above the
 * current one, and stores its package under the install root. ApplyNowAndRestart later hashes that
 * package again, unpacks it beside the running version, repoints the "current" link and starts the
 * program through it. The two meet in the mutex-guarded staged release, so applying does nothing
 * until a preparation has succeeded. Failures in both are logged rather than thrown, except that a
 * requested cancellation leaves the preparation as an exception.
 */
#include "Shell/UpdateService.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "Shell/AppInfo.h"
#include "Foundation/AtomicFile.h"
#include "Foundation/DeploymentSettings.h"
#include "Foundation/Errors.h"
#include "Foundation/FilePool.h"
#include "Foundation/Json/JsonReader.h"
#include "Foundation/Log.h"
#include "Foundation/Sha256.h"
#include "Net/HttpClient.h"
#include "Program.h"

#ifndef TALLOWICK_UPDATE_PUBLIC_KEY
// A key defined by the build takes precedence over this fallback; WithDefaults reads the macro
// only when the options carry no key.
#define TALLOWICK_UPDATE_PUBLIC_KEY ""
#endif

namespace Merrowgate::Gui {
namespace {

// FindInstallRoot accepts a folder as an installation only if this file lies in it.
constexpr const char* InstallMarker = "tallowick-install.json";

// Two digits of either case make one byte: "1F" gives 1 * 16 + 15 = 31. An odd length or another
// character gives nullopt, while empty text gives an empty vector, so callers check the size
// themselves.
std::optional<std::vector<unsigned char>> FromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return bytes;
}

std::string Trim(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(text.begin());
    return text;
}

// The name is joined to the packages folder and to the feed address. Without slashes or a leading
// dot it stays a single component and cannot name a parent folder.
bool IsSafeFileName(std::string_view name) {
    if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    }) && !name.starts_with('.');
}

bool IsNumericVersion(std::string_view version) { return AppInfo::IsNumericDotted(version) && version.front() != '.'; }

// Expects text whose signature has already been verified. One bad asset throws and rejects the
// whole feed, so no partial list is returned.
std::vector<UpdateRelease> ParseFeed(std::string_view json) {
    std::vector<UpdateRelease> releases;
    auto document = Json::JsonDocument::Parse(json);
    static constexpr Json::JsonMemberSpec feedMembers[] = {{"Assets", true}};
    // The positions here are the case numbers of the switch below; reorder both together.
    static constexpr Json::JsonMemberSpec assetMembers[] = {{"Version", true}, {"FileName", true}, {"SHA256", true}, {"Size", true}};
    Json::ReadObject(document.Root(), feedMembers, "UpdateFeed", [&](std::size_t, const Json::JsonValue& assets) {
        for (std::size_t i = 0; i < assets.ArraySize(); ++i) {
            UpdateRelease release;
            Json::ReadObject(assets.ArrayElement(i), assetMembers, "UpdateAsset", [&](std::size_t m, const Json::JsonValue& v) {
                switch (m) {
                case 0: release.Version = v.GetString(); break;
                case 1: release.FileName = v.GetString(); break;
                case 2: release.Sha256 = v.GetString(); break;
                // A negative size becomes 0 before the cast, which would otherwise turn it into a
                // huge unsigned number.
                case 3: release.Size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, v.GetInt64())); break;
                }
            });
            // A SHA-256 hash is 32 bytes, hence 64 digits. FromHex serves only to test the
            // characters here.
            if (!IsNumericVersion(release.Version) || !IsSafeFileName(release.FileName) || release.Sha256.size() != 64 ||
                !FromHex(release.Sha256))
                throw FormatException("The update feed lists an asset with a bad version, file name or hash.");
            // Later comparisons with computed hashes are exact string comparisons, so letter case
            // has to be settled here.
            std::transform(release.Sha256.begin(), release.Sha256.end(), release.Sha256.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            releases.push_back(std::move(release));
        }
    });
    return releases;
}

// Hashed block by block: a package is never read whole into memory.
std::string FileSha256(const std::filesystem::path& path) { return Sha256::FileHex(path); }

// The link names the real file inside its "app-" folder even when the program was started through
// "current", and FindInstallRoot depends on that. A failure gives an empty path, which it answers
// with nullopt.
std::filesystem::path RunningExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

// One write may take only part of the data, so the loop continues from where it stopped; an
// interrupted call is repeated.
void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoException("Cannot write an unpacked file", std::error_code(errno, std::generic_category()));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

struct UpdateService::Impl {
    Impl(asio::any_io_executor executor, UpdateOptions opts)
        : options(WithDefaults(std::move(opts))), http(executor, Net::HttpClientOptions{options.Timeout, 1024 * 1024, {}}) {}

    // Fills only what the caller left empty. InstallRoot may still be without a value afterwards,
    // which makes both preparing and applying stop early.
    static UpdateOptions WithDefaults(UpdateOptions options) {
        if (options.BaseAddress.empty()) options.BaseAddress = DeploymentSettings::UpdateUrl();
        if (options.PublicKeyHex.empty()) options.PublicKeyHex = TALLOWICK_UPDATE_PUBLIC_KEY;
        if (options.CurrentVersion.empty()) options.CurrentVersion = AppInfo::GetAppVersion();
        if (!options.InstallRoot) options.InstallRoot = UpdateService::FindInstallRoot(RunningExecutable());
        return options;
    }

    // Must stay declared before http: members are initialised in declaration order, and the
    // client's arguments read options.Timeout.
    UpdateOptions options;
    Net::HttpClient http;
    mutable std::mutex mutex;
    // Guarded by the mutex, like managerCreated. It is set only after the package has been written
    // to disk.
    std::optional<UpdateRelease> staged;
    bool managerCreated = false;
};

UpdateService::UpdateService(asio::any_io_executor executor, UpdateOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

UpdateService::~UpdateService() = default;

std::string UpdateService::FeedUrl() const { return Net::CombineUrl(impl_->options.BaseAddress, impl_->options.FeedFolder + "/"); }

std::optional<UpdateRelease> UpdateService::StagedRelease() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->staged;
}

// Expects root/app-1.4.0/program: the parent must start with "app-", and the folder above must
// hold both the marker file and a link named "current".
std::optional<std::filesystem::path> UpdateService::FindInstallRoot(const std::filesystem::path& executable) {
    if (executable.empty()) return std::nullopt;
    std::error_code ec;
    auto release = executable.parent_path();
    auto root = release.parent_path();
    if (!release.filename().string().starts_with("app-")) return std::nullopt;
    if (!std::filesystem::is_regular_file(root / InstallMarker, ec)) return std::nullopt;
    if (!std::filesystem::is_symlink(root / "current", ec)) return std::nullopt;
    return root;
}

// Compares part by part as numbers, so "1.10" is above "1.9". A missing part counts as 0, which
// makes "1.2" equal to "1.2.0", and characters other than digits are skipped.
int UpdateService::CompareVersions(std::string_view a, std::string_view b) {
    auto next = [](std::string_view& text) -> long {
        long value = 0;
        while (!text.empty() && text.front() != '.') {
            if (std::isdigit(static_cast<unsigned char>(text.front()))) value = value * 10 + (text.front() - '0');
            text.remove_prefix(1);
        }
        if (!text.empty()) text.remove_prefix(1);
        return value;
    };
    while (!a.empty() || !b.empty()) {
        long x = next(a), y = next(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool UpdateService::VerifySignature(std::string_view data, std::string_view signatureHex, std::string_view publicKeyHex) {
    auto key = FromHex(publicKeyHex);
    auto signature = FromHex(signatureHex);
    // Raw Ed25519 public keys have 32 bytes and signatures 64. Malformed hex also ends here as a
    // plain false.
    if (!key || key->size() != 32 || !signature || signature->size() != 64) return false;
    EVP_PKEY* publicKey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
    if (!publicKey) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = false;
    // No digest is named because Ed25519 does its own hashing; OpenSSL then takes the whole
    // message in a single EVP_DigestVerify call.
    if (context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, publicKey) == 1) {
        ok = EVP_DigestVerify(context, signature->data(), signature->size(), reinterpret_cast<const unsigned char*>(data.data()),
                              data.size()) == 1;
    }
    // Both free functions accept null, so a failed context allocation needs no separate path.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(publicKey);
    return ok;
}

// Reads a gzip-compressed tar in 512-byte blocks: a header, then the content padded to whole
// blocks. The destination should be new, since existing files are refused. An exception leaves
// what was already unpacked, and the caller removes it.
void UpdateService::ExtractPackage(const std::filesystem::path& package, const std::filesystem::path& destination) {
    gzFile archive = gzopen(package.c_str(), "rb");
    if (!archive) throw IoException("Cannot open the update package");
    struct Closer {
        gzFile file;
        ~Closer() { gzclose(file); }
    } closer{archive};
    auto readBlock = [&](char* block) {
        // gzread returns fewer bytes at an early end and -1 on an error; both differ from 512 and
        // throw.
        int n = gzread(archive, block, 512);
        if (n != 512) throw FormatException("The update package is truncated or damaged.");
    };
    std::filesystem::create_directories(destination);
    char block[512];
    for (;;) {
        readBlock(block);
        // The first block of zeros ends the archive; anything after it is not read.
        if (std::all_of(block, block + 512, [](char c) { return c == 0; })) break;
        auto field = [&](std::size_t offset, std::size_t length) {
            // A field may fill its full width without a closing zero, so the length is bounded by
            // strnlen.
            return std::string(block + offset, strnlen(block + offset, length));
        };
        if (field(257, 5) != "ustar") throw FormatException("The update package is not a ustar archive.");
        std::string name = field(0, 100);
        std::string prefix = field(345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
        // Numbers are octal text: "00000001750" is 1000 bytes. The added "0" lets a blank field
        // read as 0, where std::stoull would throw on empty text.
        const std::uint64_t size = std::stoull("0" + Trim(field(124, 12)), nullptr, 8);
        const unsigned mode = static_cast<unsigned>(std::stoul("0" + Trim(field(100, 8)), nullptr, 8));
        const char type = block[156];
        while (name.starts_with("./")) name.erase(0, 2);
        while (!name.empty() && name.back() == '/') name.pop_back();
        std::filesystem::path relative(name);
        bool safe = !name.empty() && relative.is_relative();
        for (const auto& part : relative)
            if (part == ".." || part == ".") safe = false;
        // An entry for the archive's own root, "./", has an empty name by now and is allowed only
        // as a folder.
        if (!safe && !(name.empty() && type == '5')) throw SecurityException("The update package holds an unsafe path: " + name);
        const auto target = destination / relative;
        if (type == '5') {
            if (!name.empty()) std::filesystem::create_directories(target);
            continue;
        }
        // Links are refused along with other special entries, so no later entry can be written
        // through a link the archive created. A zero byte is the older mark for a regular file.
        if (type != '0' && type != '\0') throw SecurityException("The update package holds an entry that is not a file or folder: " + name);
        std::filesystem::create_directories(target.parent_path());
        // O_EXCL makes a second entry of the same name fail instead of overwriting the first. Of
        // the stored mode, only the owner's execute bit counts, choosing 0755 or 0644.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode & 0100) ? 0755 : 0644);
        if (fd < 0) throw IoException("Cannot create " + target.string(), std::error_code(errno, std::generic_category()));
        try {
            std::uint64_t left = size;
            while (left > 0) {
                // Padding is read but not written: for 1000 bytes, two blocks are read and 512
                // plus 488 bytes written.
                readBlock(block);
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, 512));
                WriteAll(fd, block, take);
                left -= take;
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }
}

// Gives true only when a package has been staged. A missing installation, no newer version and a
// logged failure all give false.
asio::awaitable<bool> UpdateService::PrepareUpdateSilentlyAsync(CancellationToken token) {
    // This copy keeps the options, client and mutex alive across suspensions, even if the service
    // is destroyed meanwhile.
    auto impl = impl_;
    const auto& options = impl->options;
    std::exception_ptr failure;
    try {
        {
            std::lock_guard lock(impl->mutex);
            impl->managerCreated = true;
        }
        if (!options.InstallRoot) {
            Log::Warning("[Updater] App is not installed via Velopack setup (e.g. running from IDE). Skipping updates.");
            co_return false;
        }
        const auto feedUrl = FeedUrl();
        Log::Information("[Updater] Checking for updates at URL: {Url} with channel: {Channel}", feedUrl, options.Channel);
        const auto listName = "releases." + options.Channel + ".json";
        Net::HttpRequestMessage listRequest;
        listRequest.Url = Net::CombineUrl(feedUrl, listName);
        auto list = co_await impl->http.SendAsync(listRequest, token);
        Net::HttpRequestMessage signatureRequest;
        signatureRequest.Url = Net::CombineUrl(feedUrl, listName + ".sig");
        auto signature = co_await impl->http.SendAsync(signatureRequest, token);
        if (!list.IsSuccessStatusCode() || !signature.IsSuccessStatusCode())
            throw IoException("The update feed answered " + std::to_string(list.StatusCode) + "/" + std::to_string(signature.StatusCode));
        // Verified over the exact bytes received and before ParseFeed sees them. The signature is
        // trimmed because FromHex refuses a trailing line break.
        if (!VerifySignature(list.Body, Trim(signature.Body), options.PublicKeyHex))
            throw SecurityException("The update feed's signature does not verify with the configured key.");
        std::optional<UpdateRelease> newest;
        for (auto& release : ParseFeed(list.Body)) {
            // Equal and older versions are passed over, so a feed cannot lead to a downgrade.
            if (CompareVersions(release.Version, options.CurrentVersion) <= 0) continue;
            if (!newest || CompareVersions(release.Version, newest->Version) > 0) newest = release;
        }
        if (!newest) {
            Log::Warning("[Updater] CheckForUpdatesAsync returned null. Velopack sees no new versions. (Check Cloudflare Cache!)");
            co_return false;
        }
        if (newest->Size > options.MaxPackageBytes) throw IoException("The update package is larger than allowed.");
        Log::Information("[Updater] Update found: v{Version}. Starting background download...", newest->Version);

        Net::HttpRequestMessage download;
        download.Url = Net::CombineUrl(feedUrl, newest->FileName);
        int lastReported = 0;
        download.OnProgress = [&lastReported, expected = newest->Size](std::uint64_t received, std::optional<std::uint64_t> total) {
            const std::uint64_t whole = total.value_or(expected);
            if (whole == 0) return;
            // Integer percent, capped at 100. A jump from 10 to 80 percent logs 25, 50 and 75 in
            // one call.
            const int percent = static_cast<int>(std::min<std::uint64_t>(100, received * 100 / whole));
            // Each quarter once, as the download passes it.
            while (lastReported + 25 <= percent) {
                lastReported += 25;
                Log::Debug("[Updater] Downloading update... {Progress}%", lastReported);
            }
        };
        auto executor = co_await asio::this_coro::executor;
        // The package gets its own client, whose second option is the size from the signed list in
        // place of the shared client's 1 MiB.
        Net::HttpClientOptions packageOptions{options.Timeout, static_cast<std::size_t>(newest->Size), {}};
        Net::HttpClient packageClient(executor, packageOptions);
        auto package = co_await packageClient.SendAsync(std::move(download), token);
        if (!package.IsSuccessStatusCode()) throw IoException("The update package answered " + std::to_string(package.StatusCode));
        // The expected hash comes from the signed list, which extends the signature's protection
        // to the package itself.
        if (package.Body.size() != newest->Size || Sha256::Hex(package.Body) != newest->Sha256)
            throw SecurityException("The downloaded update package does not match its SHA-256 hash.");
        const auto packagePath = *options.InstallRoot / "packages" / newest->FileName;
        auto stage = [&] { AtomicFile::WriteAllText(packagePath, package.Body, {.CreateFolder = true}); };
        co_await RunBlockingAsync(stage, token);
        Log::Information("[Updater] Update downloaded and staged successfully.");
        {
            std::lock_guard lock(impl->mutex);
            // Published only after the write has finished, so ApplyNowAndRestart does not see a
            // release whose file is still being written.
            impl->staged = newest;
        }
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Only a cancellation the caller asked for is passed on; the same exception type without a
    // request is logged like other failures.
    if (token.IsCancellationRequested() && IsCancellation(failure)) std::rethrow_exception(failure);
    Log::Error(failure, "[Updater] Fatal error checking or downloading updates.");
    co_return false;
}

void UpdateService::ApplyNowAndRestart() {
    std::optional<UpdateRelease> staged;
    bool created = false;
    {
        // The state is copied so that hashing and unpacking run without holding the mutex.
        std::lock_guard lock(impl_->mutex);
        staged = impl_->staged;
        created = impl_->managerCreated;
    }
    const auto& options = impl_->options;
    if (!created || !staged || !options.InstallRoot) {
        Log::Error("[Updater] Attempted to apply update, but no update was staged or manager was null.");
        return;
    }
    Log::Information("[Updater] Applying update and restarting application...");
    const auto root = *options.InstallRoot;
    const auto package = root / "packages" / staged->FileName;
    const auto releaseFolder = root / ("app-" + staged->Version);
    const auto unpacking = root / ("app-" + staged->Version + ".unpacking");
    try {
        // The package on disk may have changed since it was staged: check it again before running any of it.
        if (FileSha256(package) != staged->Sha256) throw SecurityException("The staged update package no longer matches its SHA-256 hash.");
        // Leftovers of an interrupted attempt would make ExtractPackage fail on files that already
        // exist.
        std::filesystem::remove_all(unpacking);
        ExtractPackage(package, unpacking);
        // Tested before the release folder or the link is touched, so a package without the
        // program changes neither.
        if (!std::filesystem::is_regular_file(unpacking / options.ProgramName))
            throw FormatException("The update package has no program named " + options.ProgramName + ".");
        // A folder cannot be renamed over one that has content, so an earlier copy of this version
        // goes first.
        std::filesystem::remove_all(releaseFolder);
        std::filesystem::rename(unpacking, releaseFolder);
        // Switch the link atomically: a new link renamed over the old one.
        const auto link = root / "current.next";
        std::filesystem::remove(link);
        // The link holds only the folder name, such as "app-1.4.0", and so stays valid if the
        // whole root is moved.
        std::filesystem::create_directory_symlink(releaseFolder.filename(), link);
        // Until this rename "current" still leads to the old version, so a failure in an earlier
        // step leaves the link as it was.
        std::filesystem::rename(link, root / "current");
    } catch (...) {
        std::error_code ignored;
        // The error_code form does not throw for a failed removal, so the original failure still
        // reaches the log.
        std::filesystem::remove_all(unpacking, ignored);
        Log::Error(std::current_exception(), "[Updater] Applying the staged update failed; the current version keeps running.");
        Program::FlushLog();
        return;
    }
    // The process ends here: write what is queued first.
    Program::FlushLog();
    const auto program = root / "current" / options.ProgramName;
    if (options.Restart) {
        // A supplied callback takes over the start, and this process then carries on after the
        // return.
        options.Restart(program);
        return;
    }
    const std::string path = program.string();
    // execv replaces the process image and returns only on failure; _exit then ends the process
    // without running destructors. The path string must outlive this pointer array.
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(0);
}

} // namespace Merrowgate::Gui
