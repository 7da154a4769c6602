/*
 * Checks how an event calls its handlers: in the order they were added, on the thread that raises
 * it, with a throwing handler logged and the next ones still called. A captured log and a shared
 * list of calls record what happened. The second test covers an event without handlers and
 * repeated raises.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Event.h"
#include "support/TestLogSink.h"

using namespace Merrowgate;

TEST(EventTests, HandlersRunInOrderOnTheRaisingThreadAndAFailureIsOnlyLogged) {
    Testing::ScopedLogCapture capture;
    Event<std::string, int> onBatchOffered("OnBatchOffered");
    std::vector<std::string> calls;
    std::thread::id raisingThread;
    onBatchOffered.Add([&](const std::string& id, int count) { calls.push_back("first " + id + " " + std::to_string(count)); });
    onBatchOffered.Add([&](const std::string&, int) {
        calls.push_back("second");
        throw std::runtime_error("handler broke");
    });
    onBatchOffered += [&](const std::string&, int) {
        calls.push_back("third");
        raisingThread = std::this_thread::get_id();
        // Added during Raise: called from the next Raise on.
        onBatchOffered.Add([&](const std::string&, int) { calls.push_back("added late"); });
    };

    std::thread raiser([&] { EXPECT_NO_THROW(onBatchOffered.Raise("b1", 3)); });
    // Read before join, since a joined thread no longer has an id to compare with.
    auto raiserId = raiser.get_id();
    // Joining also makes the raiser's writes to calls and raisingThread safe to read here.
    raiser.join();

    EXPECT_EQ(calls, (std::vector<std::string>{"first b1 3", "second", "third"}));
    EXPECT_EQ(raisingThread, raiserId);
    auto errors = capture->Find(Log::Level::Error, "handler broke");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Message, "[Event] A handler of OnBatchOffered failed. Reason: \"handler broke\"");

    calls.clear();
    onBatchOffered.Raise("b2", 0);
    // This raise adds another late handler, but only the one from the first raise runs in it.
    EXPECT_EQ(calls.back(), "added late");
}

TEST(EventTests, RaisingWithoutHandlersDoesNothing) {
    Event<> onTransferStateChanged;
    EXPECT_FALSE(onTransferStateChanged.HasHandlers());
    EXPECT_NO_THROW(onTransferStateChanged.Raise());
    int count = 0;
    onTransferStateChanged.Add([&] { ++count; });
    onTransferStateChanged.Raise();
    onTransferStateChanged.Raise();
    EXPECT_EQ(count, 2);
}
