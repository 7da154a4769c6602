// Toasts and the banner: posting order, dropped toasts before the window's host, colours by kind.
#include <gtest/gtest.h>

#include <thread>

#include "ViewModels/ToastQueue.h"
#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {
namespace {

// Draining before the host is attached makes the posted toast run while there is nowhere to show
// it. The second drain then proves that attaching a host does not replay it.
TEST(ToastBannerTests, ToastsBeforeTheHostIsSetAreDroppedNotKept) {
    ViewModelHarness h;
    auto& vm = h.Create();
    vm.ShowToast("Early", "before the window opened", NotificationType::Information);
    h.Drain();
    h.AttachToastHost();
    h.Drain();
    EXPECT_TRUE(h.toasts->toasts.empty());
    vm.ShowToast("Later", "after", NotificationType::Success);
    EXPECT_TRUE(h.toasts->toasts.empty()); // posted, even on the UI thread
    h.Drain();
    ASSERT_EQ(h.toasts->toasts.size(), 1u);
    EXPECT_EQ(h.toasts->toasts[0].Title, "Later");
    EXPECT_EQ(h.toasts->toasts[0].Kind, NotificationType::Success);
    EXPECT_EQ(h.toasts->toasts[0].Expiry, h.timings.ToastExpiry);
}

TEST(ToastBannerTests, AToastFromAWorkerThreadAppearsOnTheUiThread) {
    ViewModelHarness h;
    auto& vm = h.Create();
    ToastQueue queue;
    vm.SetNotificationManager(&queue);
    // The lambda captures by reference, so the join must come before the locals go. It also
    // guarantees that ShowToast has returned before the count is read.
    std::thread worker([&] { vm.ShowToast("From", "a worker", NotificationType::Warning); });
    worker.join();
    // Still zero after the join: the worker's call only posts, and the queue changes when the UI
    // thread drains.
    EXPECT_EQ(queue.Count(), 0);
    h.Drain();
    ASSERT_EQ(queue.Count(), 1);
    EXPECT_EQ(queue.data(queue.index(0), ToastQueue::TitleRole).toString(), "From");
    // It goes by itself after its expiry.
    EXPECT_TRUE(PumpUntil([&] { return queue.Count() == 0; }));
}

TEST(ToastBannerTests, BannerColourFollowsTheKind) {
    // Colours are in lower case because QColor::name() returns lower-case hex and the comparison
    // is exact. The value 42 checks that an unlisted kind falls back to the Information colour.
    const std::vector<std::pair<NotificationType, const char*>> rows = {
        {NotificationType::Success, "#22c55e"},
        {NotificationType::Warning, "#f2c94c"},
        {NotificationType::Error, "#ef4444"},
        {NotificationType::Information, "#3b82f6"},
        {static_cast<NotificationType>(42), "#3b82f6"},
    };
    ViewModelHarness h;
    auto& vm = h.Create();
    for (const auto& [kind, colour] : rows) {
        SCOPED_TRACE(colour);
        // The setter takes effect at once, so no drain is needed here, unlike with ShowBanner.
        vm.SetGlobalAlertType(kind);
        EXPECT_EQ(vm.GlobalAlertColor().name(), colour);
    }
}

TEST(ToastBannerTests, TheLastBannerWinsAndDismissingKeepsItsTexts) {
    ViewModelHarness h;
    auto& vm = h.Create();
    vm.ShowBanner("One", "first", NotificationType::Error);
    vm.ShowBanner("Two", "second", NotificationType::Success);
    // Both banners are still posted at this point. The drain runs them in order, so the second
    // overwrites the first.
    EXPECT_FALSE(vm.IsGlobalAlertVisible());
    h.Drain();
    EXPECT_TRUE(vm.IsGlobalAlertVisible());
    EXPECT_EQ(vm.GlobalAlertTitle(), "Two");
    EXPECT_EQ(vm.GlobalAlertText(), "second");
    EXPECT_EQ(vm.GlobalAlertColor().name(), "#22c55e");

    // Dismissing acts without a drain and clears only the visibility; title and kind keep their
    // last values.
    vm.DismissGlobalAlertCommand()->Execute();
    EXPECT_FALSE(vm.IsGlobalAlertVisible());
    EXPECT_EQ(vm.GlobalAlertTitle(), "Two");
    EXPECT_EQ(vm.GlobalAlertType(), NotificationType::Success);
}

TEST(ToastBannerTests, HidingRightAfterShowingLosesToThePostedBanner) {
    ViewModelHarness h;
    auto& vm = h.Create();
    vm.ShowBanner("Shown", "later", NotificationType::Warning);
    // The hide takes effect while the banner is still waiting in the queue, so it has nothing to
    // hide, and the drain then shows the banner.
    vm.HideBanner();
    h.Drain();
    EXPECT_TRUE(vm.IsGlobalAlertVisible());
}

TEST(ToastBannerTests, RelayGuidanceOnlyInRelayMode) {
    ViewModelHarness h;
    auto& vm = h.Create();
    vm.ShowRelayGuidanceCommand()->Execute();
    h.Drain();
    EXPECT_FALSE(vm.IsGlobalAlertVisible());
    EXPECT_EQ(vm.GlobalAlertTitle(), "");

    // The same command did nothing before this call; only the relay mode mark changes between the
    // two runs.
    vm.MarkRelayModeActive();
    vm.ShowRelayGuidanceCommand()->Execute();
    h.Drain();
    EXPECT_TRUE(vm.IsGlobalAlertVisible());
    EXPECT_EQ(vm.GlobalAlertTitle(), "Relay Mode Active");
    EXPECT_EQ(vm.GlobalAlertType(), NotificationType::Warning);
    EXPECT_TRUE(vm.GlobalAlertText().startsWith("For better speed, try:\n1. Ask your ISP/IT department"));
    EXPECT_TRUE(vm.GlobalAlertText().contains("\n5. If this seems like a bug, contact Tallowick support: "));
    EXPECT_FALSE(vm.GlobalAlertText().contains("https://"));
    EXPECT_TRUE(vm.GlobalAlertText().endsWith("/support."));
}

TEST(ToastBannerTests, TheToastQueueShowsAtMostFourAndTheFifthWaits) {
    ToastQueue queue;
    // Only T0 gets a short expiry, 30 ms against 60 s, so it alone can leave during the wait. T0
    // to T3 fill the four places and T4 waits.
    for (int i = 0; i < 5; ++i)
        queue.Show(Toast{"T" + std::to_string(i), "m", NotificationType::Information, std::chrono::milliseconds(i == 0 ? 30 : 60'000)});
    EXPECT_EQ(queue.Count(), 4);
    EXPECT_EQ(queue.WaitingCount(), 1);
    // The first expires, the fifth takes its place.
    ASSERT_TRUE(PumpUntil([&] { return queue.WaitingCount() == 0; }));
    // With T0 gone, T1 to T3 move up to rows 0 to 2 and T4 is appended at row 3.
    EXPECT_EQ(queue.Count(), 4);
    EXPECT_EQ(queue.data(queue.index(3), ToastQueue::TitleRole).toString(), "T4");
    // Close takes a toast's id, not its row. Nothing waits any more, so the freed place stays
    // empty and the count falls to 3.
    queue.Close(queue.data(queue.index(0), ToastQueue::IdRole).toInt());
    EXPECT_EQ(queue.Count(), 3);
}

} // namespace
} // namespace Merrowgate::Gui::Testing
