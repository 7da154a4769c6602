/*
 * Replaces a file so that readers find either the old or the new content, and reads a file whole.
 * The new text goes to a temporary file in the target's own folder, because a rename cannot cross
 * file systems. The order is fixed: write, flush, close, rename, then flush the folder. Failures
 * before the rename takes effect remove the temporary file and are thrown through ThrowIo.
 */
#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "Foundation/Errors.h"

namespace Merrowgate::Gui {
namespace {

[[noreturn]] void ThrowIo(const std::string& what, const std::filesystem::path& path, int error) {
    auto code = std::error_code(error, std::generic_category());
    auto message = what + " '" + path.string() + "': " + code.message();
    if (error == EACCES || error == EPERM) throw AccessDeniedException(message, code);
    throw IoException(message, code);
}

std::string RandomName() {
    static constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    // sizeof counts the terminating zero: 36 characters give 37, so the last index is 35.
    std::uniform_int_distribution<int> pick(0, sizeof Alphabet - 2);
    std::string name;
    for (int i = 0; i < 8; ++i) name += Alphabet[pick(device)];
    name += '.';
    for (int i = 0; i < 3; ++i) name += Alphabet[pick(device)];
    return name;
}

// Owns one descriptor and accepts -1 as "none". Copying is disabled because two owners would close
// the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

} // namespace

void (*AtomicFile::BeforeReplaceHook)(const std::filesystem::path&) = nullptr;

void AtomicFile::WriteAllText(const std::filesystem::path& path, std::string_view text) {
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) ThrowIo("Cannot create the folder", folder, ec.value());

    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = folder / RandomName();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Only a name collision is retried, with ten names at most (attempts 0 to 9).
        if (fd < 0 && (errno != EEXIST || attempt > 8)) ThrowIo("Cannot create the file", temporary, errno);
    }
    Fd file(fd);
    // Takes the error as an argument because close and unlink may overwrite errno.
    auto fail = [&](const char* what, int error) {
        ::close(file.Release());
        ::unlink(temporary.c_str());
        ThrowIo(what, temporary, error);
    };
    std::string_view left = text;
    while (!left.empty()) {
        ssize_t n = ::write(file.Get(), left.data(), left.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write the file", errno);
        }
        // write may accept only part of the text; the loop goes on with the rest.
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    // Without this flush, a crash after the rename could leave the new name with incomplete
    // content.
    if (::fsync(file.Get()) != 0) fail("Cannot flush the file", errno);
    // Released first, so that the destructor does not close the descriptor again even when close
    // fails.
    if (::close(file.Release()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        ThrowIo("Cannot close the file", temporary, error);
    }
    if (BeforeReplaceHook) BeforeReplaceHook(temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        ThrowIo("Cannot replace the file", path, error);
    }
    // Make the rename itself durable.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Done as far as possible: the new content is already in place, so a failure here is not
    // reported.
    if (dir.Get() >= 0) ::fsync(dir.Get());
}

// Returns the bytes unchanged, with no decoding. An empty file gives an empty string, while a
// missing one throws.
std::string AtomicFile::ReadAllText(const std::filesystem::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) ThrowIo("Cannot open the file", path, errno);
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowIo("Cannot read the file", path, errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace Merrowgate::Gui
