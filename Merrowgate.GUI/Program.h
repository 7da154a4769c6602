#pragma once
// Process-wide services that the desktop program's entry point sets up before its window exists:
// the logger with its shared rolling file, the start lines, the handlers for errors nobody caught,
// and the QUIC self-check. The desktop lifetime itself belongs to the program's main.cpp.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merrowgate::Gui {

// Several background errors reported together (for example by work that waited on many tasks).
class AggregateException : public std::runtime_error {
public:
    explicit AggregateException(std::vector<std::exception_ptr> inner)
        : std::runtime_error("One or more errors occurred."), inner_(std::move(inner)) {}
    const std::vector<std::exception_ptr>& InnerExceptions() const noexcept { return inner_; }

private:
    std::vector<std::exception_ptr> inner_;
};

struct LoggingOptions {
    std::filesystem::path LogFolder;            // empty: AppPaths::LogFolder()
    std::string FileName = "app.log";
    std::uint64_t FileSizeLimitBytes = 10'485'760;
    int RetainedFileCount = 5;
    std::size_t QueueCapacity = 10'000;
};

class Program {
public:
    // Draws the process's InstanceId: the first 8 of the 32 lower-case hex digits of a random GUID.
    static std::string DrawInstanceId();

    // Sets ProcessId, InstanceId and AppVersion on every event, minimum level Debug, and installs the
    // queued shared rolling file sink (the log folder is created 0700, its files 0600).
    static void ConfigureLogging(const LoggingOptions& options = {});
    // Writes what is queued, flushes and removes the file sink. Harmless when called twice.
    static void CloseAndFlush();
    // Flushes the queued lines synchronously without closing.
    static void FlushLog();

    // "Tallowick starting up...", "Version: …", "OS: …", "Framework: …" at Information.
    static void LogStartLines();

    // Installs the terminate handler (Fatal line, then a synchronous flush).
    static void InstallErrorHandlers();

    // True when every error (aggregates flattened) is what torn-down sessions and losing connection
    // candidates leave behind: a QUIC abort or cancel, a cancellation, a disposed object.
    static bool IsBenignUnobservedException(const std::exception_ptr& error);
    // The handler for errors of background work that nobody awaited: Debug when benign, else Fatal.
    static void OnUnobservedException(const std::exception_ptr& error);
    // The handler for errors nobody caught: Fatal "Unhandled AppDomain Exception", then a synchronous flush.
    static void OnUnhandledException(const std::exception_ptr& error);

    // Checks that the QUIC and TLS libraries are usable and logs the outcome; false when QUIC is missing.
    static bool CheckQuicSupport();
};

} // namespace Merrowgate::Gui
