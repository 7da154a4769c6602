// The texts of sending and receiving (outcomes, progress, send failures, pending rows) and the resume
// count over real staged files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "Foundation/Errors.h"
#include "Transfer/TransferErrors.h"
#include "ViewModels/ResumeCount.h"
#include "ViewModels/TransferTestData.h"
#include "ViewModels/TransferTexts.h"
#include "support/TempFolder.h"

namespace Merrowgate::Gui::Testing {
namespace {

using K = OutcomeNotice::Kind;
using FS = Transfer::FileTransferStatus;

// Each row feeds a status, detail and summary to DescribeOutcome and compares the notice it
// returns. A new status needs a row here that fixes both its wording and how it is shown.
TEST(TransferTextsTests, OutcomeTable) {
    struct Case {
        const char* name;
        FS status;
        // Absent and empty are different inputs. For changed files, nullopt brings in a fallback
        // sentence, while an empty string leaves nothing after "Files changed: ".
        std::optional<std::string> detail;
        // Matters for a completed transfer, where a summary is appended in parentheses and an
        // empty one adds no parentheses at all.
        QString summary;
        K kind;
        NotificationType type;
        QString title;
        QString text;
    };
    const auto info = NotificationType::Information;
    const auto error = NotificationType::Error;
    const std::vector<Case> cases = {
        {"CancelledOffer", FS::CancelledOffer, {}, {}, K::Toast, info, "Offer Cancelled", "Batch offer was cancelled."},
        {"Cancelled", FS::Cancelled, {}, {}, K::Toast, info, "Transfer Cancelled", "Transfer was cancelled."},
        {"FilesChanged", FS::CancelledFilesChanged, "a/b.txt: file size changed after manifest creation.", {}, K::Banner, error,
         "Transfer Cancelled", "Files changed: a/b.txt: file size changed after manifest creation."},
        {"FilesChangedNoDetail", FS::CancelledFilesChanged, std::nullopt, {}, K::Banner, error, "Transfer Cancelled",
         "Files changed: Transfer cancelled because files changed"},
        {"FilesChangedEmptyDetail", FS::CancelledFilesChanged, "", {}, K::Banner, error, "Transfer Cancelled", "Files changed: "},
        {"SenderLocked", FS::CancelledSenderFileLocked, "x.doc", {}, K::Banner, error, "Transfer Cancelled",
         "A source file is locked by another application: x.doc. Close the app using the file and retry/resume."},
        {"SenderLockedNoDetail", FS::CancelledSenderFileLocked, std::nullopt, {}, K::Banner, error, "Transfer Cancelled",
         "A source file is locked by another application: . Close the app using the file and retry/resume."},
        {"ReceiverLocked", FS::CancelledReceiverFileLocked, {}, {}, K::Banner, error, "Transfer Cancelled",
         "The destination file/folder is locked by another application. Close the app using it and retry/resume."},
        {"Completed", FS::Completed, {}, {}, K::Success, NotificationType::Success, "", "Transfer completed successfully."},
        {"CompletedWithSummary", FS::Completed, {}, "1 MB transferred in 2s (512 KB/s average)", K::Success,
         NotificationType::Success, "", "Transfer completed successfully. (1 MB transferred in 2s (512 KB/s average))"},
        {"AlreadySending", FS::RejectedAlreadySending, {}, {}, K::Toast, error, "Transfer Rejected", "Your peer is already sending."},
        {"AlreadyReceiving", FS::RejectedAlreadyReceiving, {}, {}, K::Toast, error, "Transfer Rejected", "Your peer is already receiving."},
        {"Unwanted", FS::RejectedUnwanted, {}, {}, K::Toast, error, "Transfer Rejected", "Your peer declined the transfer."},
        {"Malformed", FS::RejectedMalformed, {}, {}, K::Banner, error, "Transfer Failed", "The file manifest was malformed or malicious."},
        {"Etc", FS::Etc, {}, {}, K::None, info, "", ""},
        {"EtcAfterALocalFailure", FS::Etc, "There is not enough space on the disk: '/save/.tk_part_x/a.bin'.", {}, K::Banner, error,
         "Transfer Failed", "There is not enough space on the disk: '/save/.tk_part_x/a.bin'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto notice = DescribeOutcome(c.status, c.detail, c.summary);
        EXPECT_EQ(notice.Shown, c.kind);
        // Etc without a detail shows nothing, so its remaining fields are not part of the
        // contract. The same status with a detail becomes an error banner carrying that detail
        // unchanged.
        if (c.kind == K::None) continue;
        // For a success only the kind and the text are compared, so the type and title in those
        // rows are just fillers.
        if (c.kind != K::Success) {
            EXPECT_EQ(notice.Type, c.type);
            EXPECT_EQ(notice.Title, c.title);
        }
        EXPECT_EQ(notice.Text, c.text);
    }
}

TEST(TransferTextsTests, ProgressLines) {
    using namespace std::chrono;
    const std::int64_t mb = 1024 * 1024;
    // 1 MB of 4 MB is 25.0%. With a speed of zero the line must leave out both the rate and the
    // remaining time, which could not be worked out without dividing by zero.
    const auto running = Transfer::ProgressInfo::Running(mb, 4 * mb, 0);
    EXPECT_EQ(BuildProgressLine(running).Text, QString::fromUtf8("25.0% \u2014 1 MB / 4 MB"));
    EXPECT_FALSE(BuildProgressLine(running).Summary);
    // 3 MB are left at 1 MB/s, hence the expected 3 seconds.
    const auto withSpeed = Transfer::ProgressInfo::Running(mb, 4 * mb, static_cast<double>(mb));
    EXPECT_EQ(BuildProgressLine(withSpeed).Text, QString::fromUtf8("25.0% \u2014 1 MB / 4 MB (1 MB/s) (3s remaining)"));
    const auto final = Transfer::ProgressInfo::Final(4 * mb, 4 * mb, 2.0 * mb, seconds(2), 4 * mb);
    const auto line = BuildProgressLine(final);
    // This has to be an ASSERT, because the next line dereferences the optional and the test must
    // stop if it is empty.
    ASSERT_TRUE(line.Summary);
    EXPECT_EQ(*line.Summary, QStringLiteral("4 MB transferred in 2s (2 MB/s average)"));
    // Once finished, the summary replaces the percentage line instead of being added to it.
    EXPECT_EQ(line.Text, *line.Summary);
}

TEST(TransferTextsTests, SendFailureTexts) {
    // Builds the exception pointer without throwing. The relative and absolute paths differ, so
    // the expected banners prove that the relative one is shown, with its backslashes turned into
    // forward slashes.
    const auto locked = [](const std::string& relative) {
        return std::make_exception_ptr(Transfer::SenderFileLockedException(
            relative, "/abs/" + relative, std::make_exception_ptr(std::runtime_error("busy"))));
    };
    // A locked file found deep in the chain of causes.
    std::exception_ptr nestedLocked;
    try {
        try {
            std::rethrow_exception(locked("dir\\sub\\a.txt"));
        } catch (...) {
            // throw_with_nested captures the exception being handled at that moment, so it must
            // run inside this catch block. The outer error is a plain runtime_error, which means
            // the locked file is found only by walking the nested causes.
            std::throw_with_nested(std::runtime_error("scan failed"));
        }
    } catch (...) {
        // The pointer keeps the exception alive after the handler ends, so the table below can use
        // it.
        nestedLocked = std::current_exception();
    }
    struct Case {
        const char* name;
        std::exception_ptr error;
        SendFailureKind kind;
        QString banner;
    };
    // The rows pin down how errors are recognised. "No files found" matches regardless of case, in
    // mid-message and for different exception types. A blank locked path becomes "(unknown file)",
    // which explains the doubled parentheses, and an unrecognised message reaches the banner as it
    // is.
    const std::vector<Case> cases = {
        {"Cancelled", std::make_exception_ptr(OperationCanceledException()), SendFailureKind::Cancelled, {}},
        {"BatchMismatch",
         std::make_exception_ptr(InvalidOperationException(
             "BATCH_ID_MISMATCH: The files have been modified since the transfer was created. The pending transfer is no longer valid.")),
         SendFailureKind::BatchMismatch,
         "Files have been modified since the transfer was created. The pending transfer is no longer valid."},
        {"LockedFile", locked("dir\\a.txt"), SendFailureKind::Other, "Source file is locked (dir/a.txt). Close the app using it and retry."},
        {"LockedFileNested", nestedLocked, SendFailureKind::Other, "Source file is locked (dir/sub/a.txt). Close the app using it and retry."},
        {"LockedBlankPath", locked(" "), SendFailureKind::Other, "Source file is locked ((unknown file)). Close the app using it and retry."},
        {"NoFiles", std::make_exception_ptr(InvalidOperationException("No files found in the selected paths.")),
         SendFailureKind::Other, "No files were found in your selection."},
        {"NoFilesOtherCase", std::make_exception_ptr(std::runtime_error("scan: NO FILES FOUND")), SendFailureKind::Other,
         "No files were found in your selection."},
        {"Other", std::make_exception_ptr(std::runtime_error("Disk on fire")), SendFailureKind::Other, "Disk on fire"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = ClassifySendFailure(c.error);
        EXPECT_EQ(failure.Kind, c.kind);
        // A cancelled send is checked by kind alone; its banner text is left open.
        if (c.kind != SendFailureKind::Cancelled) {
            EXPECT_EQ(failure.BannerText, c.banner);
        }
    }
}

TEST(TransferTextsTests, PendingRowSummaries) {
    Transfer::PendingSendTransfer two;
    two.TotalBytes = 3670016; // 3.5 MB
    // Names are the last path component, split at backslashes as well as slashes on whichever
    // platform the test runs. The trailing separator of a folder is dropped, so the second path
    // gives "photos".
    two.Paths = std::vector<std::string>{"C:\\data\\report.pdf", "C:\\data\\photos\\"};
    EXPECT_EQ(PendingSendSummary(two), QString::fromUtf8("3.5 MB \u2022 2 items \u2022 report.pdf, photos"));
    Transfer::PendingSendTransfer five;
    five.TotalBytes = 10;
    // At most three names are listed and the rest are counted: 5 - 3 gives "(+2 more)".
    five.Paths = std::vector<std::string>{"/a/1", "/a/2/", "/a/3", "/a/4", "/a/5"};
    EXPECT_EQ(PendingSendSummary(five), QString::fromUtf8("10 B \u2022 5 items \u2022 1, 2, 3 (+2 more)"));
    Transfer::PendingReceiveTransfer one;
    one.TotalBytes = 1024;
    // A count of one must read "1 item", and a receive row ends there without any names.
    one.FileCount = 1;
    EXPECT_EQ(PendingReceiveSummary(one), QString::fromUtf8("1 KB \u2022 1 item"));
}

// The count comes from the engine's checked map and looks only inside the batch's staging folder.
TEST(TransferTextsTests, ResumeCount) {
    struct Case {
        const char* name;
        // Order matters, because the count is an unbroken run from the start that ends at the
        // first missing or short file. With b.bin staged but a.bin missing, the result is 0, not
        // 200.
        std::vector<std::pair<std::string, std::int64_t>> files;   // the manifest
        std::vector<std::pair<std::string, std::int64_t>> staged;  // present in the staging folder
        std::vector<std::pair<std::string, std::int64_t>> outside; // present next to the staging folder
        // Staged 100, 200 and half of 300 give 100 + 200 + 150 = 450. A 150-byte file listed as
        // 100 counts as 100. Zero-length entries need not exist on disk and do not end the run, so
        // 0 + 100 + 0 + 10 gives 110.
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"TwoOfThreePlusHalf", {{"a.bin", 100}, {"b.bin", 200}, {"c.bin", 300}}, {{"a.bin", 100}, {"b.bin", 200}, {"c.bin", 150}}, {}, 450},
        {"AllPresent", {{"a.bin", 100}, {"d/b.bin", 200}}, {{"a.bin", 100}, {"d/b.bin", 200}}, {}, 300},
        {"FirstMissing", {{"a.bin", 100}, {"b.bin", 200}}, {{"b.bin", 200}}, {}, 0},
        {"LongerFileCountsItsLength", {{"a.bin", 100}, {"b.bin", 50}}, {{"a.bin", 150}}, {}, 100},
        {"ZeroLengthFilesNeverStop", {{"empty", 0}, {"a.bin", 100}, {"gone", 0}, {"b.bin", 10}}, {{"a.bin", 100}, {"b.bin", 10}}, {}, 110},
        {"DotDotRefused", {{"../secret.bin", 100}}, {}, {{"secret.bin", 100}}, 0},
        {"RootedRefused", {{"/etc/hostname", 100}}, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows use the same batch ID, so with one shared save folder the files staged by an
        // earlier row would count towards later ones.
        Merrowgate::Testing::TempFolder save;
        // CountStagedBytes receives only the save folder and the manifest, so this path must be
        // built from the same folder and the batch ID that ManifestJson writes by default.
        const std::filesystem::path staging = StagingFolderPath(save.Path().string(), TestBatchId);
        // Made even when a row stages nothing, so a result of 0 there does not come from a missing
        // staging folder.
        std::filesystem::create_directories(staging);
        for (const auto& [path, length] : c.staged) WriteBytes(staging / path, length);
        // Gives the "../secret.bin" entry a real 100-byte file outside staging, so the expected 0
        // shows that the entry is refused and not merely absent.
        for (const auto& [path, length] : c.outside) WriteBytes(save / path, length);
        EXPECT_EQ(CountStagedBytes(save.Path().string(), ManifestJson(c.files)), c.expected);
    }
    // An empty save folder yields 0 even though the manifest is valid.
    EXPECT_EQ(CountStagedBytes("", ManifestJson({{"a", 1}})), 0);
    // Unreadable manifest text must also give 0 and not let an exception out, which would fail the
    // test.
    EXPECT_EQ(CountStagedBytes("/tmp", "{not json"), 0);
}

} // namespace
} // namespace Merrowgate::Gui::Testing
