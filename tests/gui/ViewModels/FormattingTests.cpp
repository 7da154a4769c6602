// Texts the view models format for display, under two locales.
#include <gtest/gtest.h>

#include "ViewModels/ViewModelBase.h"
#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {
namespace {

// Both locales must give the same number and unit, differing only in the decimal separator, so
// each row holds both texts and is formatted twice.
TEST(FormattingTests, FormatBytesUsesTheLocalesDecimalSeparator) {
    struct Row {
        std::int64_t Bytes;
        const char* English;
        const char* German;
    };
    // The rows pin the scaling by 1024 and the rounding to at most two decimals with trailing
    // zeros dropped: 1 MB + 10 KB is 1.0098 MB and reads 1.01, while 1 MB + 5 KB is 1.0049 MB and
    // reads 1. 1023 GB stays below the next step, and TB is the last unit, so 5 * 1024 TB reads
    // 5120 TB, without a group separator.
    const std::vector<Row> rows = {
        {0, "0 B", "0 B"},
        {1023, "1023 B", "1023 B"},
        {1024, "1 KB", "1 KB"},
        {1536, "1.5 KB", "1,5 KB"},
        {1024 * 1024 + 10 * 1024, "1.01 MB", "1,01 MB"},
        {1024 * 1024 + 5 * 1024, "1 MB", "1 MB"},
        {1073741824LL * 1023, "1023 GB", "1023 GB"},
        {5LL * 1024 * 1024 * 1024 * 1024 * 1024, "5120 TB", "5120 TB"},
    };
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Bytes);
        EXPECT_EQ(ViewModelBase::FormatBytes(row.Bytes, english), row.English);
        EXPECT_EQ(ViewModelBase::FormatBytes(row.Bytes, german), row.German);
    }
}

TEST(FormattingTests, LimitFieldsFollowTheCurrentLocale) {
    // A default-constructed QLocale takes the default of that moment, so it must be made before
    // the loop changes it. The last line of the test puts it back, because the default is shared
    // by the whole process.
    const QLocale saved;
    for (const auto& [locale, text] : {std::pair{QLocale(QLocale::English, QLocale::UnitedStates), "2.5"},
                                       std::pair{QLocale(QLocale::German, QLocale::Germany), "2,5"}}) {
        SCOPED_TRACE(text);
        // A new default reaches only QLocale objects made afterwards, so it is set before the
        // harness and its view model exist.
        QLocale::setDefault(locale);
        ViewModelHarness h;
        h.settings->stored.UploadLimitValue = 2.5;
        h.settings->stored.DownloadLimitValue = 0;
        h.settings->stored.DownloadLimitUnit = "Mbps";
        auto& vm = h.Create();
        EXPECT_EQ(vm.UploadLimitValueText(), text);
        EXPECT_EQ(vm.DownloadLimitValueText(), "");  // 0: empty
        EXPECT_EQ(vm.DownloadLimitUnitIndex(), 1);
        EXPECT_EQ(vm.UploadLimitUnitIndex(), 0);
    }
    QLocale::setDefault(saved);
}

TEST(FormattingTests, PlanNamesAndWorkspaceFlags) {
    struct Row {
        const char* Name;
        std::optional<std::string> Plan;
        bool Workspace;
        const char* Formatted;
        bool Paid;
    };
    // A plan name is shown with a capital and then small letters. Every name here but "free"
    // counts as paid, whatever its case, even the unknown "x"; an empty or absent plan reads as
    // Free. A workspace outranks the plan, so "free" becomes Team.
    const std::vector<Row> rows = {
        {"PRO", "PRO", false, "Pro", true},
        {"free", "free", false, "Free", false},
        {"FREE", "FREE", false, "Free", false},
        {"empty", "", false, "Free", false},
        {"none", std::nullopt, false, "Free", false},
        {"one letter", "x", false, "X", true},
        {"workspace", "free", true, "Team", true},
    };
    ViewModelHarness h;
    auto& vm = h.Create();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        SubscriptionInfo info;
        info.PlanType = row.Plan;
        if (row.Workspace) {
            info.Workspace = WorkspaceInfo{};
            info.Workspace->Settings = WorkspaceSettings{};
            info.Workspace->Settings->BlockUnknown = true;
        }
        vm.SetSubscriptionInfo(std::make_shared<const SubscriptionInfo>(info));
        EXPECT_EQ(vm.FormattedPlanType(), row.Formatted);
        EXPECT_EQ(vm.HasPaidPlan(), row.Paid);
        EXPECT_EQ(vm.BlockUnknownText(), row.Workspace ? "Enabled" : "Disabled");
        EXPECT_EQ(vm.TwoFactorText(), "Optional"); // not mandated by the workspace
    }
}

TEST(FormattingTests, TheInvitePreviewNamesTheDownloadPageWithoutItsScheme) {
    ViewModelHarness h;
    auto& vm = h.Create();
    vm.SetRoomCode("K7Q2XZ");
    // Only the text around the address is compared, so the host may change without breaking the
    // test.
    EXPECT_TRUE(vm.InvitePreview().startsWith("Join my Tallowick session! Download the app at "));
    EXPECT_TRUE(vm.InvitePreview().endsWith("/download and enter my code: K7Q2XZ"));
    EXPECT_FALSE(vm.InvitePreview().contains("://"));
}

} // namespace
} // namespace Merrowgate::Gui::Testing
