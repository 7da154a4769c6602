/*
 * Replaces and reads whole files through raw POSIX descriptors, each owned by a small wrapper that
 * closes it on every exit path. A write fills a temporary file beside the target, flushes and
 * closes it, then renames it. Failures up to the rename go through one handler that removes the
 * temporary file and rethrows. Reading simply loops until the end of the file.
 */
#include "Foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "Foundation/Errors.h"

namespace Merrowgate {
namespace {

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const noexcept { return fd_; }
    // The descriptor becomes -1 before close() runs, so a second call, or the destructor, returns
    // 0 and cannot close a number that was reused meanwhile.
    int Close() noexcept { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

private:
    int fd_;
};

std::string EightDotThree(const std::filesystem::path&) {
    return AtomicFile::RandomName(8) + "." + AtomicFile::RandomName(3);
}

} // namespace

void (*AtomicFile::BeforeReplaceHook)(const std::filesystem::path&) = nullptr;

std::string AtomicFile::RandomName(std::size_t length) {
    static constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, so concurrent callers need no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // Both bounds are inclusive: the array holds 36 characters and a terminating null, so 37 - 2 =
    // 35 is the last usable index.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof Alphabet - 2);
    std::string name(length, '0');
    for (auto& c : name) c = Alphabet[pick(generator)];
    return name;
}

void AtomicFile::WriteAllText(const std::filesystem::path& path, std::string_view text, const AtomicWriteOptions& options) {
    const auto& texts = options.ErrorTexts;
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    if (options.CreateFolder) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) ThrowIoError(texts.CreateFolder, folder.native(), ec.value());
    }

    const auto nameFor = options.TemporaryName ? options.TemporaryName : &EightDotThree;
    const auto mode = static_cast<mode_t>(options.Permissions & std::filesystem::perms::mask);
    std::filesystem::path temporary;
    int descriptor = -1;
    // Only a name that is already taken is tried again, for at most nine names in all (attempts 0
    // to 8); another error throws at once.
    for (int attempt = 0; descriptor < 0; ++attempt) {
        temporary = folder / nameFor(path);
        descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (descriptor < 0 && (errno != EEXIST || attempt >= 8)) ThrowIoError(texts.Create, temporary.native(), errno);
    }
    Fd file(descriptor);
    try {
        std::string_view left = text;
        while (!left.empty()) {
            const ssize_t n = ::write(file.Get(), left.data(), left.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                ThrowIoError(texts.Write, temporary.native(), errno);
            }
            // write() may take fewer bytes than offered, so the loop goes on with the rest.
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::fsync(file.Get()) != 0) ThrowIoError(texts.Flush, temporary.native(), errno);
        // Closed explicitly before the rename, because close() can still report an error and the
        // old target is then left untouched.
        if (file.Close() != 0) ThrowIoError(texts.Close, temporary.native(), errno);
        if (BeforeReplaceHook) BeforeReplaceHook(temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) ThrowIoError(texts.Replace, path.native(), errno);
    } catch (...) {
        file.Close();
        ::unlink(temporary.c_str());
        throw;
    }
    // Make the rename itself durable; the file is complete either way.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored: the target has already been replaced, and a throw here would report a
    // failed write.
    if (dir.Get() >= 0) ::fsync(dir.Get());
}

std::string AtomicFile::ReadAllText(const std::filesystem::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) ThrowIoError("Cannot open the file", path.native(), errno);
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowIoError("Cannot read the file", path.native(), errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace Merrowgate
