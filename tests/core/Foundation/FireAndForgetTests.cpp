/*
 * Checks what reaches the log when a coroutine is started with nobody waiting for its result. Each
 * case runs one outcome on its own io_context and compares the captured Debug and Error messages
 * with the expected ones. Both kinds of cancellation give the same Debug line, other exceptions
 * give an Error line with the reason, and success logs nothing at either level.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "Foundation/Errors.h"
#include "Foundation/FireAndForget.h"
#include "support/TestLogSink.h"

using namespace Merrowgate;

namespace {

asio::awaitable<void> Throwing(int kind) {
    // The co_return makes this a coroutine, so the throws happen when the awaitable runs, not when
    // Throwing is called.
    switch (kind) {
    case 0: co_return;
    case 1: throw OperationCanceledException();
    case 2: throw boost::system::system_error(asio::error::operation_aborted);
    case 3: throw IoException("Disk full");
    default: throw 42; // not a std::exception
    }
}

asio::awaitable<int> Returning() { co_return 5; }

} // namespace

TEST(FireAndForgetTests, LogsWhatEscapes) {
    struct Case {
        const char* name;
        int kind;
        std::string debugLine; // empty: none expected
        std::string errorLine; // empty: none expected
    };
    const Case cases[] = {
        {"Completes", 0, "", ""},
        {"OwnCancellation", 1, "[Test] Cancelled", ""},
        {"AsioAborted", 2, "[Test] Cancelled", ""},
        {"Failure", 3, "", "[Test] Failed. Reason: \"Disk full\""},
        {"NotAnException", 4, "", "[Test] Failed. Reason: \"Unknown error\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::ScopedLogCapture capture;
        // New for each case, because a context whose run() has returned for lack of work is
        // stopped and would need a restart.
        asio::io_context context;
        FireAndForget(context.get_executor(), Throwing(c.kind), "[Test]");
        context.run(); // returns once the work has ended

        auto events = capture->Events();
        // They stay empty when no event of their level arrives, which is what an empty expected
        // line is compared with.
        std::string debug, error;
        for (const auto& e : events) {
            if (e.Severity == Log::Level::Debug) debug = e.Message;
            if (e.Severity == Log::Level::Error) {
                error = e.Message;
                EXPECT_FALSE(e.Exception.empty()) << "the error is attached";
            }
        }
        EXPECT_EQ(debug, c.debugLine);
        EXPECT_EQ(error, c.errorLine);
    }
}

TEST(FireAndForgetTests, AcceptsWorkWithAResult) {
    Testing::ScopedLogCapture capture;
    asio::io_context context;
    FireAndForget(context.get_executor(), Returning(), "[Test]");
    context.run();
    EXPECT_TRUE(capture->Events().empty());
}
