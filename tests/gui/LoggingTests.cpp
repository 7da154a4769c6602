/*
 * Tests error reporting and logging from the program's handlers down to the files on disk.
 * Handlers and start-up lines are first checked through an in-memory capture; then file logging is
 * configured for real and the written file is read back. After that the rolling file sink is
 * driven alone for its names, size limit and use by two processes, and the queueing sink for its
 * behaviour when full. Logging configured through Program is shared by the whole process, so the
 * fixture closes it after each test, and tests that need a crash or a second writer fork a child.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Shell/AsyncLogSink.h"
#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Quic/QuicErrc.h"
#include "Program.h"
#include "Shell/SharedRollingFileSink.h"
#include "support/TempFolder.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Gui {
namespace {

using Testing::ScopedLogCapture;
using Testing::TempFolder;

// Builds an E and wraps it without throwing, so that one table can hold errors of unrelated types.
// The caller names E, and the arguments go on to its constructor.
template <class E, class... A>
std::exception_ptr Make(A&&... args) {
    return std::make_exception_ptr(E(std::forward<A>(args)...));
}

// Calls can be nested to build a tree of errors, and an empty list is a valid input.
std::exception_ptr Aggregate(std::vector<std::exception_ptr> inner) { return Make<AggregateException>(std::move(inner)); }

// A file that can't be opened gives an empty list rather than an error, so a test notices it
// through the line count.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Reads in binary mode and keeps the newlines, so that contents can be compared byte for byte. A
// file that can't be opened gives an empty string.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Benign errors are the expected result of cancelling or closing work. An aggregate is benign when
// everything inside it is, at any depth: an empty one passes, while a single idle timeout two
// levels down spoils the whole.
TEST(ProgramTests, IsBenignUnobservedException) {
    using Quic::QuicErrc;
    using Quic::QuicException;
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool benign;
    };
    // The kind of error alone does not decide: ConnectionClosed is benign with 4608 but not with
    // 11. Nor does the text: a runtime_error saying "aborted by peer" is not benign. The int 42
    // stands for thrown values that don't derive from std::exception; they must give false and not
    // escape from the check.
    const std::vector<Case> cases = {
        {"Cancellation", Make<OperationCanceledException>(), true},
        {"AsioAborted", Make<boost::system::system_error>(boost::asio::error::operation_aborted), true},
        {"Disposed", Make<ObjectDisposedException>("QuicPeer"), true},
        {"QuicAbortedByPeer", Make<QuicException>(QuicErrc::StreamAborted, "aborted", 3, true), true},
        {"QuicStreamLeftByPeer", Make<QuicException>(QuicErrc::StreamAborted, "left", 18, true), true},
        {"QuicConnectionLeftByPeer", Make<QuicException>(QuicErrc::ConnectionClosed, "left", 4608, true), true},
        {"QuicClosedByPeer", Make<QuicException>(QuicErrc::ConnectionClosed, "closed", 11, true), false},
        {"QuicOwnTeardown", Make<QuicException>(QuicErrc::OperationAborted, "teardown"), true},
        {"QuicAbandonedHandshake", Make<QuicException>(QuicErrc::HandshakeCancelled, "abandoned", std::nullopt, true), true},
        {"QuicOther", Make<QuicException>(QuicErrc::TransportError, "Connection refused"), false},
        {"QuicAuthentication", Make<QuicException>(QuicErrc::AuthenticationFailed, "pin"), false},
        {"AbortedByPeerButNotQuic", Make<std::runtime_error>("aborted by peer"), false},
        {"PlainError", Make<std::runtime_error>("boom"), false},
        {"NotAnException", std::make_exception_ptr(42), false},
        {"EmptyAggregate", Aggregate({}), true},
        {"CancelAndDisposed", Aggregate({Make<OperationCanceledException>(), Make<ObjectDisposedException>("x")}), true},
        {"NestedAggregates", Aggregate({Aggregate({Make<OperationCanceledException>()}), Aggregate({})}), true},
        {"AggregateWithOtherQuicError",
         Aggregate({Make<OperationCanceledException>(), Aggregate({Make<QuicException>(QuicErrc::IdleTimeout, "idle timeout")})}), false},
    };
    for (const auto& c : cases) {
        // All rows share one expectation, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Program::IsBenignUnobservedException(c.error), c.benign);
    }
}

TEST(ProgramTests, UnobservedErrorsAreDebugWhenBenignElseFatal) {
    ScopedLogCapture log;
    Program::OnUnobservedException(Aggregate({Make<OperationCanceledException>(), Make<ObjectDisposedException>("x")}));
    Program::OnUnobservedException(Make<std::runtime_error>("boom"));
    auto events = log->Events();
    // An ASSERT, because a wrong count has to end the test before the events are indexed.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Severity, Log::Level::Debug);
    EXPECT_EQ(events[0].Message, "Unobserved background exception (expected during race cleanup)");
    EXPECT_EQ(events[1].Severity, Log::Level::Fatal);
    EXPECT_EQ(events[1].Message, "Unobserved Task Exception");
    EXPECT_NE(events[1].Exception.find("boom"), std::string::npos);
}

TEST(ProgramTests, StartLinesComeFirstInOrder) {
    ScopedLogCapture log;
    Program::LogStartLines();
    auto events = log->Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].Message, "Tallowick starting up...");
    EXPECT_TRUE(events[1].Message.starts_with("Version: "));
    // Two forms are accepted: a text that begins with Linux, or some other name with "(Linux "
    // further along.
    EXPECT_TRUE(events[2].Message.starts_with("OS: Linux") || events[2].Message.find("(Linux ") != std::string::npos)
        << events[2].Message;
    EXPECT_TRUE(events[3].Message.starts_with("Framework: "));
    for (const auto& e : events) EXPECT_EQ(e.Severity, Log::Level::Information);
}

TEST(ProgramTests, QuicSelfCheckLogsTheLibraries) {
    ScopedLogCapture log;
    EXPECT_TRUE(Program::CheckQuicSupport());
    auto lines = log->Find(Log::Level::Information, "Loaded QUIC support successfully (ngtcp2 ");
    ASSERT_EQ(lines.size(), 1u);
    // Only the start of the version is matched, so a newer GnuTLS 3 release does not break the
    // test.
    EXPECT_NE(lines[0].Message.find(", GnuTLS 3."), std::string::npos) << lines[0].Message;
}

TEST(ProgramTests, InstanceIdIsEightLowerHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto id = Program::DrawInstanceId();
        // regex_match has to cover the whole string, so a ninth digit or a capital letter fails.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
        seen.insert(id);
    }
    // Requires only that the twenty draws are not all equal; asking for twenty different values
    // could fail by chance.
    EXPECT_GT(seen.size(), 1u);
}

// Gives each test its own folder. TearDown runs even when a failed ASSERT ended the test early,
// and before temp_ is destroyed, so logging is closed while the folder still exists. Tests that
// have already closed it themselves close it a second time here, which must be allowed.
class LogFileTests : public testing::Test {
protected:
    void TearDown() override { Program::CloseAndFlush(); }
    TempFolder temp_;
};

TEST_F(LogFileTests, LinesCarryTheProcessPropertiesInTheExactFormat) {
    auto folder = temp_ / "logs";
    Program::ConfigureLogging({.LogFolder = folder});
    Log::Information("[Test] Hello {Name}", "world");
    // Thrown and caught for real, so that current_exception has an error to hand to the log.
    try {
        throw std::runtime_error("broken pipe");
    } catch (...) {
        Log::Error(std::current_exception(), "[Test] Failed");
    }
    // Events may still be queued at this point; closing writes them out, so the file is complete
    // before it is read.
    Program::CloseAndFlush();

    auto lines = ReadLines(folder / "app.log");
    ASSERT_EQ(lines.size(), 3u);
    // The groups are 1 level, 2 process id, 3 instance id, 4 version and 5 message. The whole line
    // has to match, so added text or a changed field order fails. The match results point into the
    // line they came from, so that string must stay alive while they are used.
    const std::regex format(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{2}:\d{2} \[(INF|ERR)\] \[pid:(\d+) inst:([0-9a-f]{8}) ver:([0-9.]+)\] (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, format)) << lines[0];
    EXPECT_EQ(m[1], "INF");
    EXPECT_EQ(m[2], std::to_string(::getpid()));
    EXPECT_EQ(m[5], "[Test] Hello world");
    ASSERT_TRUE(std::regex_match(lines[1], m, format)) << lines[1];
    EXPECT_EQ(m[1], "ERR");
    EXPECT_EQ(m[5], "[Test] Failed");
    EXPECT_NE(lines[2].find("broken pipe"), std::string::npos); // the error follows on its own line
}

TEST_F(LogFileTests, FolderIsPrivateAndFilesAreOwnerOnly) {
    auto folder = temp_ / "data" / "logs";
    Program::ConfigureLogging({.LogFolder = folder});
    Log::Information("[Test] x");
    Program::CloseAndFlush();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the permissions. Only the
    // innermost folder is checked, though "data" has to be created as well.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTests, UnhandledErrorIsWrittenBeforeTheHandlerReturns) {
    auto folder = temp_ / "logs";
    Program::ConfigureLogging({.LogFolder = folder});
    for (int i = 0; i < 500; ++i) Log::Debug("[Test] line {N}", i);
    Program::OnUnhandledException(Make<std::runtime_error>("fatal thing"));
    // No close, no wait: the handler itself wrote everything that was queued.
    auto text = ReadAll(folder / "app.log");
    EXPECT_NE(text.find("[Test] line 499"), std::string::npos);
    EXPECT_NE(text.find("[FTL]"), std::string::npos);
    EXPECT_NE(text.find("Unhandled AppDomain Exception"), std::string::npos);
    EXPECT_NE(text.find("fatal thing"), std::string::npos);
}

TEST_F(LogFileTests, TerminateWritesTheFatalLineAndEverythingQueuedBeforeTheProcessEnds) {
    auto folder = temp_ / "logs";
    // std::terminate ends the process that calls it, so the crash happens in a child and the
    // parent reads the file afterwards. The child configures logging itself, after the fork,
    // because only the forking thread lives on in a child: a writer thread started earlier would
    // not exist there.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Program::ConfigureLogging({.LogFolder = folder});
        Program::InstallErrorHandlers();
        for (int i = 0; i < 2000; ++i) Log::Debug("[Test] before the end {N}", i);
        try {
            throw std::runtime_error("nobody caught this");
        } catch (...) {
            // Called inside the catch block, while the exception is still the current one, so that
            // its text can reach the fatal line.
            std::terminate();
        }
    }
    int status = 0;
    // Waiting first makes sure the child has written all it ever will. It must then have died from
    // SIGABRT: logging the error must not turn the crash into an ordinary exit.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    auto text = ReadAll(folder / "app.log");
    EXPECT_NE(text.find("[Test] before the end 1999"), std::string::npos);
    EXPECT_NE(text.find("[FTL]"), std::string::npos);
    EXPECT_NE(text.find("Unhandled AppDomain Exception"), std::string::npos);
    EXPECT_NE(text.find("nobody caught this"), std::string::npos);
}

// Numbers are padded to three digits and simply grow beyond that. Sorting by name therefore
// follows the sequence only up to 999: app_1000.log sorts before app_999.log.
TEST(SharedRollingFileSinkTests, SequenceNames) {
    std::filesystem::path first = "/x/logs/app.log";
    EXPECT_EQ(SharedRollingFileSink::SequencePath(first, 0), first);
    EXPECT_EQ(SharedRollingFileSink::SequencePath(first, 1), "/x/logs/app_001.log");
    EXPECT_EQ(SharedRollingFileSink::SequencePath(first, 12), "/x/logs/app_012.log");
    EXPECT_EQ(SharedRollingFileSink::SequencePath(first, 1000), "/x/logs/app_1000.log");
}

TEST(SharedRollingFileSinkTests, RollsAtTheLimitAndKeepsFiveFiles) {
    TempFolder temp;
    const std::uint64_t limit = 1000;
    SharedRollingFileSink sink({temp / "app.log", limit, 5});
    const std::string line(99, 'x'); // 100 bytes with the newline: ten lines fill a file exactly
    struct Step {
        int lines;
        std::vector<std::string> files;
    };
    const std::vector<Step> steps = {
        {10, {"app.log"}},
        {1, {"app.log", "app_001.log"}},
        {39, {"app.log", "app_001.log", "app_002.log", "app_003.log", "app_004.log"}},
        {1, {"app_001.log", "app_002.log", "app_003.log", "app_004.log", "app_005.log"}},
        {25, {"app_003.log", "app_004.log", "app_005.log", "app_006.log", "app_007.log"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.lines);
        for (int i = 0; i < step.lines; ++i) sink.Write(line + "\n");
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(temp.Path())) {
            files.push_back(entry.path().filename().string());
            EXPECT_LE(entry.file_size(), limit);
        }
        // A directory is listed in no particular order. Sorting puts app.log first, because '.'
        // comes before '_'.
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, step.files);
    }
    // A file that has been left behind is exactly full: the sink moves on when the next line no
    // longer fits, not earlier.
    EXPECT_EQ(std::filesystem::file_size(temp / "app_006.log"), limit);
}

TEST(SharedRollingFileSinkTests, ABatchLargerThanTheRoomIsSplitAtLineEnds) {
    TempFolder temp;
    SharedRollingFileSink sink({temp / "app.log", 250, 5});
    // One write carries lines of 10, 200 and 100 bytes. The first two make 210 and fit into 250;
    // the third would make 310, so it goes whole into the next file.
    sink.Write("aaaaaaaaa\n" + std::string(199, 'b') + "\n" + std::string(99, 'c') + "\n");
    EXPECT_EQ(ReadAll(temp / "app.log"), "aaaaaaaaa\n" + std::string(199, 'b') + "\n");
    EXPECT_EQ(ReadAll(temp / "app_001.log"), std::string(99, 'c') + "\n");
}

// Each child appends through a sink of its own, in batches of several lines, while the other does
// the same. Every line describes its own contents, so the parent can tell from the files alone
// whether a line was cut, mixed, lost or written twice.
TEST(SharedRollingFileSinkTests, TwoProcessesAppendWithoutTornLines) {
    TempFolder temp;
    constexpr int LinesPerProcess = 100'000;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            SharedRollingFileSink sink({temp / "app.log", 10'485'760, 5});
            std::string batch;
            for (int i = 0; i < LinesPerProcess; ++i) {
                batch += "P" + std::to_string(p) + " L" + std::to_string(i) + " " + std::string(40 + i % 50, 'a' + p) + "\n";
                if (i % 7 == 0) {
                    sink.Write(batch);
                    batch.clear();
                }
            }
            // The last full batch ended at 99995, a multiple of seven, so four lines are left. The
            // child then leaves through _exit, which runs no destructors: the shared folder is not
            // touched by the child's copy of temp, and the sink gets no later chance to write, so
            // Write itself must have delivered the data.
            sink.Write(batch);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<int, std::vector<int>> seen;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp.Path())) {
        ++files;
        EXPECT_LE(entry.file_size(), 10'485'760u);
        for (const auto& line : ReadLines(entry.path())) {
            // "P<p> L<i> " and then 40 + i % 50 letters, 'a' for process 0 and 'b' for process 1.
            int p = -1, i = -1, used = 0;
            // The result is 2 and not 3 because %n is not counted; it stores how many characters
            // were read, which is where the letters begin.
            ASSERT_EQ(std::sscanf(line.c_str(), "P%d L%d %n", &p, &i, &used), 2) << "torn line: " << line.substr(0, 80);
            ASSERT_TRUE((p == 0 || p == 1) && i >= 0 && i < LinesPerProcess) << "torn line: " << line.substr(0, 80);
            std::string_view letters = std::string_view(line).substr(static_cast<std::size_t>(used));
            ASSERT_EQ(letters.size(), static_cast<std::size_t>(40 + i % 50)) << "torn line: " << line.substr(0, 80);
            ASSERT_EQ(letters.find_first_not_of(static_cast<char>('a' + p)), std::string_view::npos) << "torn line";
            seen[p].push_back(i);
        }
    }
    EXPECT_GE(files, 2); // about 19 MB in all: the first file rolled
    for (int p = 0; p < 2; ++p) {
        auto& lines = seen[p];
        // All the output fits well within five files, so none is deleted and every line can be
        // demanded back.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(LinesPerProcess)) << "process " << p;
        std::sort(lines.begin(), lines.end());
        // Each number was checked to be in range above, so the right count without duplicates
        // means that every line arrived exactly once. The sort is needed because adjacent_find
        // compares neighbours only and the files were visited in any order.
        EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end());
    }
}

// A sink whose first Emit waits until the test opens the gate.
class GatedSink : public Log::ISink {
public:
    // Reports its arrival, then waits. The wait releases the mutex, so WaitEntered and Open can
    // take it meanwhile. open_ is never reset, so later calls pass straight through, and a message
    // is stored only after the gate has opened.
    void Emit(const Log::Event& event) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        messages_.push_back(event.Message);
    }
    // Works in either order, since entered_ stays set if Emit came first. The time limit turns a
    // writer that never arrives into a failure instead of a hang.
    void WaitEntered() {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; }));
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Hands out a copy made under the lock, so the caller can compare it without holding the
    // mutex.
    std::vector<std::string> Messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    // Guards both flags and the messages: Emit runs on the writer's thread, the other methods on
    // the test's.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
    std::vector<std::string> messages_;
};

Log::Event EventWith(std::string message) {
    Log::Event e;
    e.Message = std::move(message);
    return e;
}

TEST(AsyncLogSinkTests, AFullQueueDropsTheNewestEventsWithoutBlocking) {
    auto inner = std::make_shared<GatedSink>();
    // Room for three waiting events; the one the writer has already taken does not count.
    AsyncLogSink sink(inner, 3);
    sink.Emit(EventWith("first")); // taken by the writer, which then waits at the gate
    // Without this wait "first" could still occupy one of the three places, and three events would
    // be dropped instead of two.
    inner->WaitEntered();
    // The gate is shut, so nothing leaves the queue: 1 to 3 fill it, and 4 and 5 are dropped. An
    // Emit that waited for room would hang here.
    for (int i = 1; i <= 5; ++i) sink.Emit(EventWith("queued " + std::to_string(i)));
    EXPECT_EQ(sink.DroppedCount(), 2u);
    // The gate has to open before Close, because the writer is stuck inside Emit until then. Close
    // must let it finish the queue, or the queued messages would be missing below.
    inner->Open();
    sink.Close();
    EXPECT_EQ(inner->Messages(), (std::vector<std::string>{"first", "queued 1", "queued 2", "queued 3"}));
}

} // namespace
} // namespace Merrowgate::Gui
