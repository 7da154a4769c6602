/*
 * Turns what a folder picker returns into a local path and tests whether a folder can take a
 * transfer of a given size. URIs are decoded by LocalPathOf and then checked for existence, while
 * plain absolute paths skip the decoding. The write test creates a real file instead of reading
 * permission bits.
 */
#include "Shell/FileUtils.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <random>

namespace Merrowgate::Gui {
namespace {

// Gives 0 to 15, or -1 for any other character, which the caller detects by sign.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a file:// URI with its escapes decoded; nothing for other URIs or a bad escape.
std::optional<std::string> LocalPathOf(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    // The length check must come first, as the loop indexes the URI without bounds checks.
    if (uri.size() < scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return std::nullopt;
    uri.remove_prefix(scheme.size());
    // An authority other than empty or "localhost" names another machine.
    auto slash = uri.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    uri.remove_prefix(slash);
    std::string path;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        char c = uri[i];
        // Only a literal '?' or '#' ends the path; an escaped %23 is decoded below and stays part
        // of the name.
        if (c == '?' || c == '#') break;
        if (c == '%') {
            // Both digits must exist: in "/a%4" the '%' is at 2 and the size is 4, so it is
            // refused.
            if (i + 2 >= uri.size()) return std::nullopt;
            int hi = HexValue(uri[i + 1]), lo = HexValue(uri[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            char decoded = static_cast<char>(hi * 16 + lo);
            // A zero byte would end the path early in C system calls.
            if (decoded == '\0') return std::nullopt;
            path += decoded;
            i += 2;
            continue;
        }
        path += c;
    }
    return path;
}

} // namespace

bool FileUtils::CanWriteToFolder(const std::filesystem::path& folder, std::int64_t requiredBytes) {
    try {
        std::error_code ec;
        if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return false;
        // An unnamed file in the folder itself: nothing can be left behind.
        int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // These codes can mean that unnamed files are not supported here, so a named one is tried;
        // other errors, such as EACCES, count as not writable.
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            std::random_device device;
            auto probe = folder / (".tallowick-write-test-" + std::to_string(device()));
            fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
            if (fd >= 0) ::unlink(probe.c_str());
        }
        if (fd < 0) return false;
        ::close(fd);
        struct statvfs stats {};
        if (::statvfs(folder.c_str(), &stats) != 0) return false;
        const auto available = static_cast<unsigned long long>(stats.f_bavail) * stats.f_frsize;
        // The sign is tested first, since a negative size cast to unsigned would become huge.
        return requiredBytes <= 0 || available >= static_cast<unsigned long long>(requiredBytes);
    } catch (...) {
        return false;
    }
}

std::optional<std::string> FileUtils::ResolvePath(std::string_view uri) {
    auto path = LocalPathOf(uri);
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return std::nullopt;
    return path;
}

std::optional<std::string> FileUtils::ResolveFolderPath(std::string_view picked) {
    // A plain path is taken literally, so "%20" in a folder name is not decoded.
    if (!picked.empty() && picked.front() == '/') {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::path(picked), ec)) return std::nullopt;
        return std::string(picked);
    }
    return ResolvePath(picked);
}

} // namespace Merrowgate::Gui
