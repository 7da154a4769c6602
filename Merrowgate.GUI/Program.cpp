/*
 * Sets up the process's file logging, sorts errors that nobody handled into harmless and serious
 * ones, and reports what the program runs on. ConfigureLogging puts a rolling file behind a queued
 * sink and keeps that sink in fileSink, where FlushLog and CloseAndFlush pick it up; until it has
 * run, both find no file sink. Errors arrive as exception_ptr: the unobserved path flattens
 * aggregates and chooses Debug or Fatal, while the terminate path logs Fatal and flushes before
 * the process aborts.
 */
#include "Program.h"

#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>


#include "Shell/AppInfo.h"
#include "Shell/AppPaths.h"
#include "Shell/AsyncLogSink.h"
#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Quic/QuicErrc.h"
#include "Quic/QuicSupport.h"
#include "Transfer/PeerErrorCodes.h"
#include "Shell/SharedRollingFileSink.h"

namespace Merrowgate::Gui {
namespace {

// Guards only the fileSink pointer. It is held just long enough to copy or swap the pointer, so
// slow file work never happens under it.
std::mutex sinkMutex;
std::shared_ptr<AsyncLogSink> fileSink;

// Hands out a shared copy, so the sink stays alive for the caller even when another thread swaps
// it out meanwhile.
std::shared_ptr<AsyncLogSink> CurrentSink() {
    std::lock_guard lock(sinkMutex);
    return fileSink;
}

// QUIC failures that only mean a stream or connection was torn down on purpose: an abort by the peer,
// the peer leaving the room, our own teardown, or a handshake that lost a race. Classified by kind and
// application code, never by message text.
bool IsBenignQuicError(const Quic::QuicException& e) {
    switch (e.Kind()) {
    case Quic::QuicErrc::OperationAborted:
    case Quic::QuicErrc::HandshakeCancelled:
        return true;
    // A stream abort is benign only when the peer caused it; any other one is reported as serious.
    case Quic::QuicErrc::StreamAborted:
        return e.ByPeer();
    case Quic::QuicErrc::ConnectionClosed:
        return Transfer::PeerErrorCodes::IsPeerLeft(e);
    default:
        return false;
    }
}

// Rethrowing is how the type behind an exception_ptr is found. Aggregates are opened recursively
// and only the leaves are added to out, in their original order; the depth limit bounds the
// recursion.
void Flatten(const std::exception_ptr& error, std::vector<std::exception_ptr>& out, int depth) {
    try {
        std::rethrow_exception(error);
    } catch (const AggregateException& aggregate) {
        // Null entries are skipped because rethrowing a null exception_ptr is undefined.
        for (const auto& inner : aggregate.InnerExceptions())
            if (inner && depth < 32) Flatten(inner, out, depth + 1);
    } catch (...) {
        out.push_back(error);
    }
}

// Handlers are tried in order, so the specific types stand ahead of std::exception. Something
// thrown that is not a std::exception at all is never benign.
bool IsBenign(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ObjectDisposedException&) {
        return true;
    } catch (const Quic::QuicException& e) {
        return IsBenignQuicError(e) || IsCancellation(error);
    } catch (const std::exception&) {
        return IsCancellation(error);
    } catch (...) {
        return false;
    }
}

// Combines the distribution name with the kernel, as in "Name 12 (Linux 6.1.0 x86_64)". If one
// source cannot be read the other stands alone, and if both fail the text is empty.
std::string OsDescription() {
    std::string pretty;
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.starts_with("PRETTY_NAME=")) {
            pretty = line.substr(12);
            // Quotes go only as a pair; the size check keeps a lone quote from counting as both
            // ends.
            if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"') pretty = pretty.substr(1, pretty.size() - 2);
        }
    }
    struct utsname names {};
    std::string kernel;
    if (::uname(&names) == 0) kernel = std::string(names.sysname) + " " + names.release + " " + names.machine;
    if (pretty.empty()) return kernel;
    return kernel.empty() ? pretty : pretty + " (" + kernel + ")";
}

std::string FrameworkDescription() {
    std::string text;
#if defined(__clang__)
    text = "Clang " __clang_version__;
#elif defined(__GNUC__)
    text = "GCC " __VERSION__;
#endif
    // For example 202002 / 100 = 2020, and 2020 % 100 = 20, which gives "C++20".
    text += ", C++" + std::to_string(__cplusplus / 100 % 100);
    text += ", glibc ";
    text += ::gnu_get_libc_version();
    return text;
}

// The exchange lets only the first entry report. A second terminate, from another thread or from
// the reporting itself, goes straight to abort instead of recursing. The handler must not return,
// hence the abort at the end.
[[noreturn]] void TerminateHandler() {
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) Program::OnUnhandledException(std::current_exception());
    std::abort();
}

} // namespace

std::string Program::DrawInstanceId() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string id;
    for (int i = 0; i < 8; ++i) id += "0123456789abcdef"[digit(device)];
    return id;
}

void Program::ConfigureLogging(const LoggingOptions& options) {
    auto folder = options.LogFolder.empty() ? AppPaths::LogFolder() : options.LogFolder;
    std::error_code ec;
    // The error_code overload keeps a failure to create the folder from throwing here.
    std::filesystem::create_directories(folder, ec);
    // The log holds personal data: only the user may enter the folder.
    ::chmod(folder.c_str(), 0700);

    Log::SetGlobalProperty("ProcessId", std::to_string(::getpid()));
    Log::SetGlobalProperty("InstanceId", DrawInstanceId());
    Log::SetGlobalProperty("AppVersion", AppInfo::GetAppVersion());
    Log::SetMinimumLevel(Log::Level::Debug);

    auto file = std::make_shared<SharedRollingFileSink>(
        RollingFileOptions{folder / options.FileName, options.FileSizeLimitBytes, options.RetainedFileCount});
    auto sink = std::make_shared<AsyncLogSink>(std::move(file), options.QueueCapacity);
    std::shared_ptr<AsyncLogSink> previous;
    {
        std::lock_guard lock(sinkMutex);
        previous = std::exchange(fileSink, sink);
    }
    // The new sink is attached before the previous one is removed, so events logged during a
    // second configuration always have a file sink to go to.
    Log::AddSink(sink);
    if (previous) {
        Log::RemoveSink(previous);
        previous->Close();
    }
}

void Program::CloseAndFlush() {
    std::shared_ptr<AsyncLogSink> sink;
    {
        std::lock_guard lock(sinkMutex);
        // Taking the pointer out under the lock means that only one caller gets to close the sink;
        // a second call finds null and returns.
        sink = std::exchange(fileSink, nullptr);
    }
    if (!sink) return;
    Log::RemoveSink(sink);
    sink->Close();
}

void Program::FlushLog() {
    if (auto sink = CurrentSink()) sink->Flush();
    Log::Flush();
}

void Program::LogStartLines() {
    Log::Information("Tallowick starting up...");
    Log::Information("Version: {AppVersion}", AppInfo::GetAppVersion());
    Log::Information("OS: {OSDescription}", OsDescription());
    Log::Information("Framework: {FrameworkDescription}", FrameworkDescription());
}

// Also reached when an exception escapes a thread or a noexcept function, and possibly with no
// current exception, which OnUnhandledException accepts.
void Program::InstallErrorHandlers() { std::set_terminate(TerminateHandler); }

bool Program::IsBenignUnobservedException(const std::exception_ptr& error) {
    // Null must be settled here, since Flatten would rethrow it. After that every leaf has to be
    // benign: one real error among ten cancellations makes the whole aggregate Fatal.
    if (!error) return true;
    std::vector<std::exception_ptr> errors;
    Flatten(error, errors, 0);
    return std::all_of(errors.begin(), errors.end(), IsBenign);
}

void Program::OnUnobservedException(const std::exception_ptr& error) {
    if (IsBenignUnobservedException(error)) {
        Log::Debug(error, "Unobserved background exception (expected during race cleanup)");
    } else {
        Log::Fatal(error, "Unobserved Task Exception");
    }
}

void Program::OnUnhandledException(const std::exception_ptr& error) {
    if (error) {
        Log::Fatal(error, "Unhandled AppDomain Exception");
    } else {
        Log::Fatal("Unhandled AppDomain Exception");
    }
    // The process is about to end: the lines still queued are the ones that explain why.
    FlushLog();
}

bool Program::CheckQuicSupport() {
    const auto support = Quic::CheckQuicSupport();
    if (!support.Available) {
        Log::Error("Failed to load QUIC support: {Reason}", support.Problem);
        return false;
    }
    Log::Information("Loaded QUIC support successfully (ngtcp2 {QuicVersion}, GnuTLS {TlsVersion})", support.QuicVersion,
                     support.TlsVersion);
    return true;
}

} // namespace Merrowgate::Gui
