// The incoming-offer dialog's view model: paging, the headline, the folder check, the one-shot decision,
// and file names from the peer shown with their invisible characters escaped.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>

#include "ViewModels/FileOfferDialogViewModel.h"
#include "ViewModels/TransferTestData.h"
#include "support/GuiFakes.h"
#include "support/TempFolder.h"
#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {
namespace {

// Builds the view model of an incoming offer from options and drives it through its commands, as
// the dialog's window would. An offer may start without its rows or without a resume count; both
// can arrive later and change the pages, the headline and what the folder check asks for.
// Accepting depends on that check, and the first decision settles the offer for good. A spy
// replaces the check where a test needs to choose its answer or see the bytes it was asked about,
// and a held picker keeps a folder choice open while the offer changes underneath it.
struct FolderCheckSpy {
    bool answer = true;
    std::vector<std::int64_t> required;
    // The returned function keeps a pointer to this spy, so the spy must outlive the dialog that
    // uses it. In return, a test can change the answer after the dialog is built.
    FileOfferDialogViewModel::FolderCheck Check() {
        return [this](const std::string&, std::int64_t bytes) {
            required.push_back(bytes);
            return answer;
        };
    }
};

// The optional file list is left unset, so the dialog reads its rows from the JSON itself. The
// file count and total are passed on their own and need not agree with that JSON, which the tests
// of odd manifests rely on.
std::unique_ptr<FileOfferDialogViewModel> MakeDialog(std::int32_t fileCount, std::int64_t total, std::string json,
                                                     std::int64_t offset = 0, bool calculating = false,
                                                     FileOfferDialogViewModel::FolderCheck check = {},
                                                     std::string folder = "/tmp") {
    FileOfferDialogViewModel::Options o;
    o.FileCount = fileCount;
    o.TotalBytes = total;
    o.SaveFolder = std::move(folder);
    o.ManifestJson = std::move(json);
    o.ResumeOffset = offset;
    o.IsCalculating = calculating;
    o.CanWriteToFolder = std::move(check); // empty: the real check
    return std::make_unique<FileOfferDialogViewModel>(std::move(o));
}

TEST(FileOfferDialogTests, PagesOfFifty) {
    struct Case {
        const char* name;
        int files;
        int pages;
        std::vector<int> rowsPerPage;
    };
    // An offer without files still has one page, with no rows. A full page does not open another:
    // 50 files fit on one page, 51 need a second one with a single row, and 120 split into 50, 50
    // and 20.
    const std::vector<Case> cases = {
        {"None", 0, 1, {0}},
        {"One", 1, 1, {1}},
        {"Fifty", 50, 1, {50}},
        {"FiftyOne", 51, 2, {50, 1}},
        {"HundredTwenty", 120, 3, {50, 50, 20}},
    };
    // The rows are read by the dialog itself, or handed to it after it opened (as the receive flow does: the
    // dialog shows no rows and can be decided until then).
    for (const auto& c : cases) for (const bool later : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (later ? ", rows handed over later" : ""));
        const std::string json = ManifestJson(NumberedFiles(c.files));
        std::unique_ptr<FileOfferDialogViewModel> vm;
        if (later) {
            FileOfferDialogViewModel::Options o;
            o.FileCount = c.files;
            o.TotalBytes = c.files * 10;
            o.SaveFolder = "/tmp";
            o.ManifestJson = json;
            // A list that is present but empty tells the dialog that its rows will be handed over
            // later. The manifest is set too, yet no rows are shown until ShowFiles is called.
            o.Files.emplace();
            // The check always agrees, so whether the offer can be accepted depends here only on
            // the missing rows, and they must not block it.
            o.CanWriteToFolder = [](const std::string&, std::int64_t) { return true; };
            vm = std::make_unique<FileOfferDialogViewModel>(std::move(o));
            EXPECT_FALSE(vm->HasFiles());
            EXPECT_EQ(vm->DisplayedFiles()->Count(), 0);
            EXPECT_TRUE(vm->AcceptCommand()->CanExecute());
            vm->ShowFiles(FileOfferDialogViewModel::ReadManifestFiles(json));
            // The second call brings three other rows and has to be ignored, or the counts below
            // would not fit. The case without files is left out, as its first call brought no rows
            // that could be kept.
            if (c.files > 0) vm->ShowFiles(FileOfferDialogViewModel::ReadManifestFiles(ManifestJson(NumberedFiles(3)))); // kept
        } else {
            vm = MakeDialog(c.files, c.files * 10, json);
        }
        EXPECT_EQ(vm->HasFiles(), c.files > 0);
        EXPECT_EQ(vm->TotalPages(), c.pages);
        // Attached after the rows are in place, so that only page changes are counted.
        QSignalSpy scrolls(vm.get(), &FileOfferDialogViewModel::ScrollToTopRequested);
        for (int page = 1; page <= c.pages; ++page) {
            EXPECT_EQ(vm->CurrentPage(), page);
            EXPECT_EQ(vm->DisplayedFiles()->Count(), c.rowsPerPage[static_cast<std::size_t>(page - 1)]);
            EXPECT_EQ(vm->CanGoPrevious(), page > 1);
            EXPECT_EQ(vm->CanGoNext(), page < c.pages);
            if (c.files > 0) {
                // The first row of each page is the file at (page - 1) * 50.
                EXPECT_EQ(vm->DisplayedFiles()->At(0).RelativePath,
                          QString::fromStdString(NumberedFiles(c.files)[static_cast<std::size_t>((page - 1) * 50)].first));
            }
            // This also runs on the last page, where it must do nothing: with three pages it is
            // executed three times and moves twice.
            vm->NextPageCommand()->Execute();
        }
        // Past the last page nothing moves; back to the first page one step at a time.
        EXPECT_EQ(vm->CurrentPage(), c.pages);
        // Two steps more than are needed, so the lower end is tried as well. Three pages give four
        // steps, of which two move.
        for (int i = 0; i < c.pages + 1; ++i) vm->PreviousPageCommand()->Execute();
        EXPECT_EQ(vm->CurrentPage(), 1);
        // For 120 files that is two changes forward and two back, so four requests. With a single
        // page there are none, which shows that steps beyond either end do not scroll.
        EXPECT_EQ(scrolls.count(), 2 * (c.pages - 1)); // one per page change
    }
}

TEST(FileOfferDialogTests, HeadlineTexts) {
    // The LL suffix makes the whole product 64-bit, so that 5 * gb / 2 below does not overflow an
    // int.
    const std::int64_t gb = 1024LL * 1024 * 1024;
    struct Case {
        const char* name;
        std::int32_t files;
        std::int64_t total;
        std::int64_t offset;
        bool calculating;
        QString message;
    };
    // With 5 * gb / 2 as the total, an offset of one gb is 1 / 2.5 of the batch, which gives the
    // 40.0% in the resume row. The file count also decides between "file" and "files", and zero
    // takes the plural.
    const std::vector<Case> cases = {
        {"Fresh", 3, 5 * gb / 2, 0, false, QStringLiteral("Incoming batch: 3 files (2.5 GB)")},
        {"OneFile", 1, 1024, 0, false, QStringLiteral("Incoming batch: 1 file (1 KB)")},
        {"NoFiles", 0, 0, 0, false, QStringLiteral("Incoming batch: 0 files (0 B)")},
        {"Calculating", 3, 5 * gb / 2, 0, true,
         QStringLiteral("Incoming batch: 3 files (2.5 GB)\nCalculating existing files...")},
        {"Resuming", 3, 5 * gb / 2, gb, false,
         QStringLiteral("Resuming batch: 3 files (2.5 GB)\nResuming from 40.0% (1 GB)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto vm = MakeDialog(c.files, c.total, ManifestJson(NumberedFiles(c.files)), c.offset, c.calculating);
        EXPECT_EQ(vm->Message(), c.message);
    }
    // The count arrives: the calculating headline turns into the resume headline.
    auto vm = MakeDialog(3, 5 * gb / 2, ManifestJson(NumberedFiles(3)), 0, true);
    // The dialog stays the same object; the offset alone ends the calculating state and must lead
    // to the text a dialog opened with that offset would show.
    vm->UpdateResumeOffset(gb);
    EXPECT_EQ(vm->Message(), QStringLiteral("Resuming batch: 3 files (2.5 GB)\nResuming from 40.0% (1 GB)"));
}

TEST(FileOfferDialogTests, FolderValidation) {
    Merrowgate::Testing::TempFolder temp;
    // Builds the expected text around the path. With an empty path it reads "Cannot write to .
    // Make sure", which is what the case without a folder expects.
    const auto error = [](const QString& path) {
        return QStringLiteral("Cannot write to ") + path +
               QStringLiteral(". Make sure permissions are correct and you have enough space.");
    };
    const std::string json = ManifestJson(NumberedFiles(1));
    {
        SCOPED_TRACE("WritableFolder");
        // The empty function selects the real check, which here meets a folder that exists.
        auto vm = MakeDialog(1, 10, json, 0, false, {}, temp.Path().string());
        EXPECT_TRUE(vm->CanAccept());
        EXPECT_EQ(vm->ErrorText(), QString());
        EXPECT_TRUE(vm->AcceptCommand()->CanExecute());
    }
    {
        SCOPED_TRACE("MissingFolder");
        // Only the path is made up; the folder is not created, so the real check has something to
        // refuse.
        const std::string missing = (temp / "missing").string();
        auto vm = MakeDialog(1, 10, json, 0, false, {}, missing);
        EXPECT_FALSE(vm->CanAccept());
        EXPECT_EQ(vm->ErrorText(), error(QString::fromStdString(missing)));
        EXPECT_FALSE(vm->AcceptCommand()->CanExecute());
    }
    {
        SCOPED_TRACE("NoFolderYet");
        auto vm = MakeDialog(1, 10, json, 0, false, {}, "");
        EXPECT_FALSE(vm->CanAccept());
        EXPECT_EQ(vm->ErrorText(), error(QString()));
    }
    {
        SCOPED_TRACE("UnwritableOrTooSmall");
        FolderCheckSpy spy;
        spy.answer = false;
        auto vm = MakeDialog(1, 10, json, 0, false, spy.Check(), temp.Path().string());
        EXPECT_FALSE(vm->CanAccept());
        EXPECT_EQ(vm->ErrorText(), error(QString::fromStdString(temp.Path().string())));
        // Choosing another folder checks again.
        spy.answer = true;
        // This path is not created by the test. It is accepted because the spy now agrees, which
        // shows that a new path is put to the same check and that the old error is cleared.
        vm->SetSavePath(QStringLiteral("/elsewhere"));
        EXPECT_TRUE(vm->CanAccept());
        EXPECT_EQ(vm->ErrorText(), QString());
    }
    {
        SCOPED_TRACE("Calculating");
        FolderCheckSpy spy;
        spy.answer = false;
        // The folder is missing and the spy would refuse, so there are two grounds for an error.
        // None may show, because the check is not asked until the resume count is known.
        auto vm = MakeDialog(3, 3000, json, 0, true, spy.Check(), (temp / "missing").string());
        EXPECT_FALSE(vm->CanAccept());
        EXPECT_EQ(vm->ErrorText(), QString()); // no folder error while counting
        EXPECT_FALSE(vm->CanChangePath());
        EXPECT_TRUE(spy.required.empty());
        // Executing a command that cannot run must leave the decision open, so the offer can still
        // be answered once the count is there.
        vm->AcceptCommand()->Execute();
        EXPECT_FALSE(vm->Decision()->IsCompleted());
    }
}

// A resume needs free space only for the bytes still to come: a resume that fits can be accepted.
TEST(FileOfferDialogTests, ResumeAsksForTheRemainingBytesOnly) {
    FolderCheckSpy spy;
    auto vm = MakeDialog(3, 3000, ManifestJson(NumberedFiles(3, 1000)), 0, true, spy.Check());
    // The count reports 1200 of 3000 bytes as present, so the check has to be asked for 3000 -
    // 1200 = 1800.
    vm->UpdateResumeOffset(1200);
    // Stops the test before back() is called on an empty vector, which would be undefined.
    ASSERT_FALSE(spy.required.empty());
    EXPECT_EQ(spy.required.back(), 1800);
    EXPECT_TRUE(vm->CanAccept());
    EXPECT_FALSE(vm->CanChangePath()); // locked to the folder the bytes were counted in
    // The second dialog shares the spy, so its requests are added to the same list and back()
    // gives the latest one.
    auto fresh = MakeDialog(3, 3000, ManifestJson(NumberedFiles(3, 1000)), 0, true, spy.Check());
    // An offset of zero means that nothing was found to resume. The check then covers all 3000
    // bytes, and the folder is free to change because no counted bytes tie the offer to it.
    fresh->UpdateResumeOffset(0);
    EXPECT_EQ(spy.required.back(), 3000);
    EXPECT_TRUE(fresh->CanChangePath());
}

TEST(FileOfferDialogTests, DecisionIsOneShot) {
    struct Case {
        const char* name;
        std::function<void(FileOfferDialogViewModel&)> first;
        std::function<void(FileOfferDialogViewModel&)> second;
        bool accepted;
    };
    // The action that comes first decides, and the second must change nothing. Closing the window
    // counts as a refusal, so an accept that follows it is too late.
    const std::vector<Case> cases = {
        {"AcceptThenClose", [](auto& vm) { vm.AcceptCommand()->Execute(); }, [](auto& vm) { vm.OnClosed(); }, true},
        {"CloseThenAccept", [](auto& vm) { vm.OnClosed(); }, [](auto& vm) { vm.AcceptCommand()->Execute(); }, false},
        {"RejectThenAccept", [](auto& vm) { vm.RejectCommand()->Execute(); }, [](auto& vm) { vm.AcceptCommand()->Execute(); }, false},
    };
    Merrowgate::Testing::TempFolder temp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto vm = MakeDialog(1, 10, ManifestJson(NumberedFiles(1)), 0, false, {}, temp.Path().string());
        QSignalSpy closes(vm.get(), &FileOfferDialogViewModel::CloseRequested);
        c.first(*vm);
        c.second(*vm);
        // TryGet does not wait, so the decision has to be in place as soon as the two actions
        // return.
        const auto decision = vm->Decision()->TryGet();
        ASSERT_TRUE(decision.has_value());
        EXPECT_EQ(decision->Accepted, c.accepted);
        // A folder is handed over only with an acceptance; a refusal carries none.
        EXPECT_EQ(decision->Folder, c.accepted ? std::optional<std::string>(temp.Path().string()) : std::nullopt);
        // The bound is one and not exactly one, because a dialog that is already closed may have
        // no need to ask for closing. What must not happen is a second request from the second
        // action.
        EXPECT_LE(closes.count(), 1);
    }
}

// A folder picker that stays open until the test answers it.
class HeldFolderPicker final : public IUiServices {
public:
    // Apart from the folder picker, the asynchronous calls finish at once with an empty result, so
    // none of them can hold up a flow.
    asio::awaitable<MessageBoxResult> ShowMessageBoxAsync(MessageBoxRequest) override { co_return MessageBoxResult::None; }
    asio::awaitable<std::vector<std::string>> PickFilesAsync(std::string) override { co_return std::vector<std::string>{}; }
    asio::awaitable<std::vector<std::string>> PickFoldersAsync(std::string) override { co_return std::vector<std::string>{}; }
    asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string, std::string, QObject* owner) override {
        // The owner is recorded before the wait begins. A filled list therefore tells the test
        // that the picker is open and its flow is about to wait.
        owners.push_back(owner);
        co_return co_await answer->WaitAsync();
    }
    asio::awaitable<std::string> GetClipboardTextAsync() override { co_return std::string(); }
    asio::awaitable<void> SetClipboardTextAsync(std::string) override { co_return; }
    asio::awaitable<void> ClearClipboardAsync() override { co_return; }
    asio::awaitable<void> ShowModalAsync(ModalWindow, QObject*) override { co_return; }
    void CloseMainWindow() override {}
    void FlashMainWindow() override {}
    bool ShowInFileManager(const std::string&) override { return false; }
    bool OpenUrl(const std::string&) override { return false; }

    // The answer can be given once, and each call of the picker waits on this same object, so
    // every case needs a fresh picker.
    std::shared_ptr<OneShot<std::optional<std::string>>> answer = std::make_shared<OneShot<std::optional<std::string>>>();
    std::vector<QObject*> owners;
};

// "Change Folder": the picker opens over the window given as the command's parameter; its answer counts
// only while the offer is undecided and the dialog's view model exists.
TEST(FileOfferDialogTests, ChangeFolderTakesThePickedFolderOnlyWhileUndecided) {
    // What happens to the offer between the opening of the picker and its answer.
    enum class Before { Nothing, Reject, Destroy };
    struct Case {
        const char* name;
        Before before;
        bool picked;
        bool taken;
    };
    const Case cases[] = {
        {"Picked", Before::Nothing, true, true},
        {"Cancelled", Before::Nothing, false, false},
        {"PickedAfterReject", Before::Reject, true, false},
        {"PickedAfterTheDialogWentAway", Before::Destroy, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewModelHarness h;
        Merrowgate::Testing::TempFolder start;
        Merrowgate::Testing::TempFolder chosen;
        HeldFolderPicker picker;
        QObject owner;
        FileOfferDialogViewModel::Options o;
        o.FileCount = 1;
        o.TotalBytes = 10;
        o.SaveFolder = start.Path().string();
        o.ManifestJson = ManifestJson({{"a.bin", 10}});
        o.Ui = &picker;
        // The folder command is a coroutine, so unlike the other dialogs in these tests this one
        // needs an executor that ties it to the harness's dispatcher and core.
        o.Executor = UiExecutor(&h.Dispatcher(), h.Core());
        // The check always agrees, so a folder that is not taken was turned down because of the
        // decision and not because of the folder.
        o.CanWriteToFolder = [](const std::string&, std::int64_t) { return true; };
        auto vm = std::make_unique<FileOfferDialogViewModel>(std::move(o));
        // A QPointer turns null when the command is deleted, so it does not dangle in the case
        // that destroys the view model.
        QPointer<Command> command = vm->SelectFolderCommand();

        ASSERT_TRUE(command->Execute(QVariant::fromValue(&owner)));
        // The offer may be rejected or destroyed only once the picker is open; done earlier, it
        // would not test an answer that arrives late.
        ASSERT_TRUE(PumpUntil([&] { return !picker.owners.empty(); }));
        EXPECT_EQ(picker.owners.front(), &owner);
        if (c.before == Before::Reject) vm->RejectCommand()->Execute();
        if (c.before == Before::Destroy) vm.reset();
        // An empty optional stands for a cancelled picker. In the destroy case this wakes a flow
        // whose view model no longer exists.
        picker.answer->TryComplete(c.picked ? std::optional<std::string>(chosen.Path().string()) : std::nullopt);
        // The woken flow has to run before anything is checked, above all in the destroy case,
        // which ends right after this.
        h.Drain();
        if (!vm) continue; // nothing touched the destroyed view model (the sanitizers see it)
        ASSERT_TRUE(PumpUntil([&] { return !command->IsRunning(); }));
        EXPECT_EQ(vm->SavePath().toStdString(), c.taken ? chosen.Path().string() : start.Path().string());
    }
}

TEST(FileOfferDialogTests, UnreadableManifestLeavesAnEmptyList) {
    // The options announce two files, but the rows come from the JSON alone. Text that cannot be
    // parsed has to give an empty first page and must not throw out of the constructor.
    auto vm = MakeDialog(2, 20, "{not json");
    EXPECT_FALSE(vm->HasFiles());
    EXPECT_EQ(vm->TotalPages(), 1);
    EXPECT_EQ(vm->DisplayedFiles()->Count(), 0);
}

// File names come from the peer: format and control characters are shown, not obeyed.
TEST(FileOfferDialogTests, InvisibleCharactersAreShownEscaped) {
    struct Case {
        const char* name;
        QString raw;
        QString shown;
    };
    // Each escaped character becomes its code in four hex digits, so a newline, which is 10, is
    // shown as <U+000A>. Hebrew letters stay as they are: they are visible text, and only the
    // characters that steer direction are replaced. The four raw bytes in the accents row form one
    // character that takes two units in a QString, and both must pass unchanged.
    const std::vector<Case> cases = {
        {"Plain", QStringLiteral("Photos/a.jpg"), QStringLiteral("Photos/a.jpg")},
        {"Accents", QString::fromUtf8("Fotos/\u00dcbersicht \xf0\x9f\x98\x80.txt"), QString::fromUtf8("Fotos/\u00dcbersicht \xf0\x9f\x98\x80.txt")},
        {"RightToLeftOverride", QString::fromUtf8("invoice\u202efdp.exe"), QStringLiteral("invoice<U+202E>fdp.exe")},
        {"Isolates", QString::fromUtf8("a\u2066b\u2069c"), QStringLiteral("a<U+2066>b<U+2069>c")},
        {"Marks", QString::fromUtf8("x\u200ey\u200f"), QStringLiteral("x<U+200E>y<U+200F>")},
        {"ZeroWidth", QString::fromUtf8("a\u200bb"), QStringLiteral("a<U+200B>b")},
        {"Control", QStringLiteral("a\nb"), QStringLiteral("a<U+000A>b")},
        {"Hebrew", QString::fromUtf8("\u05e9\u05dc\u05d5\u05dd.txt"), QString::fromUtf8("\u05e9\u05dc\u05d5\u05dd.txt")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VisibleFileName(c.raw), c.shown);
    }
    // The list model hands the escaped form to the view.
    auto vm = MakeDialog(1, 10, ManifestJson({{"invoice\u202efdp.exe", 10}}));
    ASSERT_EQ(vm->DisplayedFiles()->Count(), 1);
    // The value is read through the model's role, the way a view asks for it, so the escaping is
    // checked on the path from the manifest to the screen and not only in the helper.
    const auto shown = vm->DisplayedFiles()->data(vm->DisplayedFiles()->index(0), DisplayedFilesModel::RelativePathRole);
    EXPECT_EQ(shown.toString(), QStringLiteral("invoice<U+202E>fdp.exe"));
}

} // namespace
} // namespace Merrowgate::Gui::Testing
