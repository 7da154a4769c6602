#pragma once
// The rolling log file that several processes share: "app.log", then "app_001.log", "app_002.log", …
// Every write appends whole lines with O_APPEND, so lines of different processes never tear, and an
// advisory lock on the log folder serialises the size check, the roll-over and the write, so a file
// never grows past the limit (unless one line alone is larger) and two processes never roll at once.
// Writers always append to the highest file of the sequence; only the newest files are kept.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "Foundation/Log.h"

namespace Merrowgate::Gui {

struct RollingFileOptions {
    std::filesystem::path Path;                 // the first file of the sequence, e.g. …/logs/app.log
    std::uint64_t FileSizeLimitBytes = 10'485'760;
    int RetainedFileCount = 5;                  // the current file included
};

class SharedRollingFileSink : public Log::ISink {
public:
    explicit SharedRollingFileSink(RollingFileOptions options);
    ~SharedRollingFileSink() override;
    SharedRollingFileSink(const SharedRollingFileSink&) = delete;
    SharedRollingFileSink& operator=(const SharedRollingFileSink&) = delete;

    // Renders the event with Log::FormatLine and appends it.
    void Emit(const Log::Event& event) override;
    // Appends text made of whole lines (each ending in '\n'). Errors are swallowed: logging never fails
    // its caller. Thread-safe.
    void Write(std::string_view lines);
    void Flush() override;

    // File name of sequence number n: 0 → "app.log", 1 → "app_001.log".
    static std::filesystem::path SequencePath(const std::filesystem::path& first, int sequence);

private:
    void WriteChunk(std::string_view chunk);
    bool OpenCurrent();     // opens the highest file of the sequence; called under the folder lock
    void CloseFile() noexcept;
    void RemoveOldFiles(int newest);
    int HighestSequence() const;

    RollingFileOptions options_;
    std::mutex mutex_;
    int dirFd_ = -1;
    int fileFd_ = -1;
    int sequence_ = 0;
};

} // namespace Merrowgate::Gui
