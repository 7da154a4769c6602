/*
 * Appends log text to the highest-numbered file of a sequence in one folder and starts the next
 * number when the size limit would be passed. Text enters through Write, which holds the
 * in-process mutex and splits it into chunks. WriteChunk then takes the folder lock, confirms that
 * the open descriptor still belongs to the newest file, and writes or rolls. The open file and its
 * sequence number are state that both steps rely on, so they change only under the two locks while
 * the sink is in use. A failed open or write ends the chunk quietly and drops its remaining text.
 */
#include "Shell/SharedRollingFileSink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

namespace Merrowgate::Gui {
namespace {

constexpr std::size_t MaxChunkBytes = 256 * 1024;

// Holds the advisory lock on the log folder for one check-roll-write step.
class FolderLock {
public:
    // Blocks until the lock is granted and retries only when a signal interrupts the wait. A
    // negative descriptor skips locking, so logging goes on when the folder could not be opened.
    explicit FolderLock(int fd) : fd_(fd) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// Sequence number of a file name of the sequence, or -1.
int ParseSequence(const std::string& name, const std::string& stem, const std::string& ext) {
    // With stem "app" and extension ".log": "app.log" gives 0, "app_012.log" gives 12, and
    // "app_12.log" gives -1 because fewer than three digits follow the underscore.
    if (name == stem + ext) return 0;
    if (!name.starts_with(stem + "_") || !name.ends_with(ext)) return -1;
    std::string_view digits(name.data() + stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
    if (digits.size() < 3) return -1;
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for int, trailing letters as in "12a", and zero are all refused; zero
    // belongs to the name without a suffix.
    if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return -1;
    return value;
}

} // namespace

SharedRollingFileSink::SharedRollingFileSink(RollingFileOptions options) : options_(std::move(options)) {
    // With a count of 0, RemoveOldFiles would also pick the file that was just opened.
    if (options_.RetainedFileCount < 1) options_.RetainedFileCount = 1;
    auto folder = options_.Path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // This descriptor exists to carry the flock. Each sink opens its own, so two sinks on one
    // folder exclude each other even inside one process.
    dirFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

SharedRollingFileSink::~SharedRollingFileSink() {
    CloseFile();
    if (dirFd_ >= 0) ::close(dirFd_);
}

std::filesystem::path SharedRollingFileSink::SequencePath(const std::filesystem::path& first, int sequence) {
    if (sequence <= 0) return first;
    char digits[16];
    // Pads to at least three digits, as ParseSequence expects: 7 becomes "_007" and 1000 becomes
    // "_1000".
    std::snprintf(digits, sizeof digits, "_%03d", sequence);
    auto name = first.stem().string() + digits + first.extension().string();
    return first.parent_path() / name;
}

int SharedRollingFileSink::HighestSequence() const {
    const auto stem = options_.Path.stem().string();
    const auto ext = options_.Path.extension().string();
    // Starting at 0 makes an empty or unreadable folder lead to the first file of the sequence.
    int highest = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(options_.Path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        int sequence = ParseSequence(it->path().filename().string(), stem, ext);
        if (sequence > highest) highest = sequence;
    }
    return highest;
}

bool SharedRollingFileSink::OpenCurrent() {
    CloseFile();
    sequence_ = HighestSequence();
    auto path = SequencePath(options_.Path, sequence_);
    fileFd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fileFd_ < 0) return false;
    struct stat st {};
    // Personal data: keep an existing file of ours private as well.
    if (::fstat(fileFd_, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0600) ::fchmod(fileFd_, 0600);
    return true;
}

void SharedRollingFileSink::CloseFile() noexcept {
    if (fileFd_ >= 0) ::close(fileFd_);
    fileFd_ = -1;
}

void SharedRollingFileSink::RemoveOldFiles(int newest) {
    const auto stem = options_.Path.stem().string();
    const auto ext = options_.Path.extension().string();
    std::error_code ec;
    std::vector<std::filesystem::path> doomed;
    for (std::filesystem::directory_iterator it(options_.Path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        int sequence = ParseSequence(it->path().filename().string(), stem, ext);
        // With newest 7 and five files kept, the bound is 2: numbers 0 to 2 go and 3 to 7 stay.
        // Paths are collected first so that the folder does not change during the scan.
        if (sequence >= 0 && sequence <= newest - options_.RetainedFileCount) doomed.push_back(it->path());
    }
    for (const auto& path : doomed) std::filesystem::remove(path, ec);
}

namespace {
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}
} // namespace

void SharedRollingFileSink::WriteChunk(std::string_view chunk) {
    // Held until the function returns, so the size read below stays valid while this chunk is
    // written.
    FolderLock lock(dirFd_);
    struct stat st {};
    // Another process may have rolled (our file is no longer the newest) or removed our file.
    if (fileFd_ < 0 || ::fstat(fileFd_, &st) != 0 || st.st_nlink == 0 || HighestSequence() != sequence_) {
        if (!OpenCurrent() || ::fstat(fileFd_, &st) != 0) return;
    }
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    while (!chunk.empty()) {
        // A file already at or over the limit gives 0 here; a plain unsigned subtraction would
        // wrap around.
        const std::uint64_t room = size < options_.FileSizeLimitBytes ? options_.FileSizeLimitBytes - size : 0;
        std::size_t take = chunk.size();
        // Example: limit 100 and size 60 leave room for 40 bytes. The search runs back from index
        // 39; a line end at index 29 gives a take of 30, and the rest follows after the roll.
        if (take > room) {
            // The lines that still fit go to this file, the rest to the next one.
            auto cut = room == 0 ? std::string_view::npos : chunk.rfind('\n', static_cast<std::size_t>(room) - 1);
            if (cut != std::string_view::npos) {
                take = cut + 1;
            } else if (size > 0) {
                // Not even one line fits behind the existing content, so roll first and try again
                // in the next file.
                take = 0;
            } else {
                // One line larger than a whole file: it gets a file of its own.
                auto end = chunk.find('\n');
                take = end == std::string_view::npos ? chunk.size() : end + 1;
            }
        }
        if (take > 0) {
            if (!WriteAll(fileFd_, chunk.substr(0, take))) return;
            size += take;
            chunk.remove_prefix(take);
        }
        // Rolling only while text remains avoids creating an empty next file when this one is
        // filled exactly.
        if (chunk.empty()) break;
        int next = sequence_ + 1;
        auto path = SequencePath(options_.Path, next);
        // The next file is opened before the current one is closed, so a failed open leaves the
        // sink on its present file.
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        CloseFile();
        fileFd_ = fd;
        sequence_ = next;
        size = ::fstat(fileFd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        RemoveOldFiles(next);
    }
}

void SharedRollingFileSink::Write(std::string_view lines) {
    if (lines.empty()) return;
    // The folder lock cannot keep threads of this sink apart, because they share one descriptor
    // and flock would grant it to each of them.
    std::lock_guard guard(mutex_);
    // Bounded chunks cut at line ends, so that one lock hold and one write stay short.
    while (!lines.empty()) {
        std::size_t take = lines.size();
        if (take > MaxChunkBytes) {
            auto cut = lines.rfind('\n', MaxChunkBytes - 1);
            // A line longer than a chunk is not split: the search goes forward to its end and the
            // chunk grows to match.
            if (cut == std::string_view::npos) cut = lines.find('\n', MaxChunkBytes);
            take = cut == std::string_view::npos ? lines.size() : cut + 1;
        }
        WriteChunk(lines.substr(0, take));
        lines.remove_prefix(take);
    }
}

void SharedRollingFileSink::Emit(const Log::Event& event) { Write(Log::FormatLine(event)); }

void SharedRollingFileSink::Flush() {
    // Writes go straight to the file with write(2); nothing is buffered in this process.
}

} // namespace Merrowgate::Gui
