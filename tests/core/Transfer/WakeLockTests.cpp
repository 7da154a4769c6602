/*
 * Drives WakeLock through a fake backend and checks three views of it: the backend's counts,
 * IsHeld and the log lines. Lock leads to KeepAwake on another thread, and the hold returned there
 * counts a withdrawal when it is destroyed. The test thread and that thread share the backend's
 * mutex and condition variable, so a test waits for a request before it relies on the count.
 * Closing the gate keeps a hold's destructor blocked, which lets the last test time a Release that
 * gets no answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Transfer/WakeLock.h"
#include "support/TestLogSink.h"

namespace Merrowgate::Transfer {
namespace {

using namespace std::chrono_literals;
using Testing::ScopedLogCapture;

// Counting these two lines shows how often sleep was prevented and allowed: Lock, Release, Lock
// gives two of the first and one of the second.
constexpr const char* Prevented = "[WakeLock] Windows sleep prevented (System & Display).";
constexpr const char* Allowed = "[WakeLock] Windows sleep allowed.";

// Counts keep-awake requests and withdrawals, and the threads they were made on.
class FakeWakeLockBackend final : public IWakeLockBackend {
public:
    struct Counts {
        int requests = 0;
        int withdrawals = 0;
    };

    // The request is counted and signalled before a failure is thrown, so WaitForRequests(1) also
    // returns when the backend refuses.
    std::unique_ptr<IWakeLockHold> KeepAwake() override {
        {
            std::lock_guard lock(mutex_);
            ++counts_.requests;
        }
        changed_.notify_all();
        if (failRequests_) throw std::runtime_error("bus gone");
        // The hold keeps a reference to this backend, which must therefore outlive it, and the id
        // of the requesting thread for comparison when it is destroyed.
        return std::make_unique<FakeHold>(*this, std::this_thread::get_id());
    }

    Counts Snapshot() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    // Waits until the number of requests reaches n (they are made on the keep-awake thread).
    bool WaitForRequests(int n) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so a request made before this call is not
        // missed. After five seconds without one the result is false and the test fails instead of
        // hanging.
        return changed_.wait_for(lock, 5s, [&] { return counts_.requests >= n; });
    }
    bool WaitForWithdrawals(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return counts_.withdrawals >= n; });
    }
    // Call this before a WakeLock gets the backend: the flag is read outside the mutex.
    void FailRequests() { failRequests_ = true; }
    // While closed, withdrawals wait (a bus that does not answer).
    void CloseWithdrawGate() {
        std::lock_guard lock(mutex_);
        gateOpen_ = false;
    }
    void OpenWithdrawGate() {
        {
            std::lock_guard lock(mutex_);
            gateOpen_ = true;
        }
        // One condition variable serves both the counts and the gate, so all waiters are woken and
        // each checks its own predicate.
        changed_.notify_all();
    }
    bool WithdrawnOnRequestThread() const {
        std::lock_guard lock(mutex_);
        return withdrawnOnRequestThread_;
    }

private:
    class FakeHold final : public IWakeLockHold {
    public:
        FakeHold(FakeWakeLockBackend& owner, std::thread::id thread) : owner_(owner), thread_(thread) {}
        // Destroying the hold is the withdrawal. The wait for the gate has no time limit, so a
        // test that closes the gate must open it again; the mutex is free meanwhile, so Snapshot
        // still works.
        ~FakeHold() override {
            {
                std::unique_lock lock(owner_.mutex_);
                owner_.changed_.wait(lock, [&] { return owner_.gateOpen_; });
                ++owner_.counts_.withdrawals;
                // Once one hold is destroyed on a different thread the flag stays false, whatever
                // later holds do.
                owner_.withdrawnOnRequestThread_ = owner_.withdrawnOnRequestThread_ && thread_ == std::this_thread::get_id();
            }
            owner_.changed_.notify_all();
        }

    private:
        FakeWakeLockBackend& owner_;
        std::thread::id thread_;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Counts counts_;
    bool failRequests_ = false;
    // Starts true so that a run without any hold, such as ReleaseWithoutLockDoesNothing, passes
    // the thread check.
    bool withdrawnOnRequestThread_ = true;
    bool gateOpen_ = true;
};

enum class Step { Lock, Release, Dispose };

// The expected numbers describe the moment after the last step, before the WakeLock is destroyed.
struct WakeLockCase {
    const char* name;
    std::vector<Step> steps;
    int requests;
    int withdrawals;
    std::size_t preventedLines;
    std::size_t allowedLines;
    bool heldAtEnd;
};

TEST(WakeLockTests, HoldsFollowLockAndRelease) {
    const std::vector<WakeLockCase> cases{
        {"LockTwiceIsOneHold", {Step::Lock, Step::Lock}, 1, 0, 1, 0, true},
        {"ReleaseWithoutLockDoesNothing", {Step::Release}, 0, 0, 0, 0, false},
        {"LockReleaseLockIsANewHold", {Step::Lock, Step::Release, Step::Lock}, 2, 1, 2, 1, true},
        {"DisposeWhileHeldWithdraws", {Step::Lock, Step::Dispose}, 1, 1, 1, 1, false},
        {"DisposeTwice", {Step::Lock, Step::Dispose, Step::Dispose}, 1, 1, 1, 1, false},
        {"ReleaseTwice", {Step::Lock, Step::Release, Step::Release}, 1, 1, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        auto backend = std::make_shared<FakeWakeLockBackend>();
        {
            WakeLock wakeLock(backend);
            for (auto step : c.steps) {
                if (step == Step::Lock) wakeLock.Lock();
                else if (step == Step::Release) wakeLock.Release();
                else wakeLock.Dispose();
            }
            // A final Lock may return before its request is counted, so these cases wait for it.
            // The others end with no hold and need no wait.
            if (c.heldAtEnd) {
                ASSERT_TRUE(backend->WaitForRequests(c.requests));
            }
            const auto counts = backend->Snapshot();
            EXPECT_EQ(counts.requests, c.requests);
            // Release waits for the thread to withdraw its request.
            EXPECT_EQ(counts.withdrawals, c.withdrawals);
            EXPECT_EQ(wakeLock.IsHeld(), c.heldAtEnd);
            EXPECT_EQ(log->Count(Log::Level::Information, Prevented), c.preventedLines);
            EXPECT_EQ(log->Count(Log::Level::Information, Allowed), c.allowedLines);
        }
        // Destroying the wake lock lets any hold go.
        EXPECT_EQ(backend->Snapshot().withdrawals, backend->Snapshot().requests);
        EXPECT_TRUE(backend->WithdrawnOnRequestThread());
    }
}

TEST(WakeLockTests, FailingBackendIsLoggedAndTheLockCarriesOn) {
    ScopedLogCapture log;
    auto backend = std::make_shared<FakeWakeLockBackend>();
    backend->FailRequests();
    WakeLock wakeLock(backend);
    wakeLock.Lock();
    ASSERT_TRUE(backend->WaitForRequests(1));
    // IsHeld follows Lock and Release, not the backend's success, so it is true although the
    // request failed.
    EXPECT_TRUE(wakeLock.IsHeld());
    wakeLock.Release();
    EXPECT_FALSE(wakeLock.IsHeld());
    // Checked after Release because the request is counted before the exception is thrown: when
    // WaitForRequests returns, the warning may not be written yet.
    EXPECT_EQ(log->Count(Log::Level::Warning, "[WakeLock] Keep-awake request failed."), 1u);
    EXPECT_EQ(log->Count(Log::Level::Information, Allowed), 1u);
}

TEST(WakeLockTests, SlowWithdrawalIsNotWaitedForBeyondOneSecond) {
    ScopedLogCapture log;
    auto backend = std::make_shared<FakeWakeLockBackend>();
    backend->CloseWithdrawGate();
    WakeLock wakeLock(backend);
    wakeLock.Lock();
    ASSERT_TRUE(backend->WaitForRequests(1));
    const auto started = std::chrono::steady_clock::now();
    wakeLock.Release();
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound sits a little under one second to allow for timer tolerance, and the upper
    // one leaves room for a slow machine.
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 5s);
    EXPECT_FALSE(wakeLock.IsHeld());
    EXPECT_EQ(log->Count(Log::Level::Information, Allowed), 1u);
    // Still zero, so Release returned while the hold was blocked at the gate, yet the lock already
    // counts as released and the log says so.
    EXPECT_EQ(backend->Snapshot().withdrawals, 0);
    // The thread finishes by itself once the bus answers, with its own signal.
    backend->OpenWithdrawGate();
    EXPECT_TRUE(backend->WaitForWithdrawals(1));
}

} // namespace
} // namespace Merrowgate::Transfer
