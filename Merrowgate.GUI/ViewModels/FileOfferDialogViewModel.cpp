/*
 * Drives the offer dialog: it shows the batch, pages through its files, checks the save folder and
 * yields one decision. The decision is a one-shot that accepting, rejecting, closing or destroying
 * the view model tries to complete, and the first one wins. The resume offset and the calculating
 * flag feed the message, the space needed and whether the folder may change, so they are set
 * before UpdateMessage and ValidatePath run. The file list may come with the options or later
 * through ShowFiles.
 */
#include "ViewModels/FileOfferDialogViewModel.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>

#include "Shell/FileUtils.h"
#include "Foundation/Log.h"
#include "Shell/GuiJsonContext.h"
#include "Ports/IUiServices.h"

namespace Merrowgate::Gui {

FileOfferDialogViewModel::FileOfferDialogViewModel(Options options, QObject* parent)
    : ViewModelBase(parent),
      fileCount_(options.FileCount),
      totalBytes_(options.TotalBytes),
      ui_(options.Ui),
      scope_(options.Executor ? std::make_unique<FlowScope>(*options.Executor) : nullptr),
      canWrite_(std::move(options.CanWriteToFolder)) {
    if (!canWrite_) {
        canWrite_ = [](const std::string& folder, std::int64_t required) {
            return FileUtils::CanWriteToFolder(folder, required);
        };
    }
    displayedFiles_ = new DisplayedFilesModel(this);
    resumeOffset_ = std::max<std::int64_t>(0, options.ResumeOffset);
    SetIsCalculating(options.IsCalculating);
    UpdateMessage(resumeOffset_);
    SetSavePath(QString::fromStdString(options.SaveFolder));
    SetCanChangePath(resumeOffset_ == 0 && !options.IsCalculating);
    // SetSavePath returns early for an unchanged value, so the first validation is made here in
    // any case.
    ValidatePath(savePath_);
    // A ready list takes precedence; the manifest is parsed only without one.
    SetFiles(options.Files ? std::move(*options.Files) : ReadManifestFiles(options.ManifestJson));
}

FileOfferDialogViewModel::~FileOfferDialogViewModel() {
    // Whoever awaits the decision gets a rejection instead of waiting forever; a decision already
    // made stays.
    decision_->TryComplete(OfferDialogDecision{});
}

Command* FileOfferDialogViewModel::NextPageCommand() {
    if (!nextPageCommand_) {
        nextPageCommand_ = Command::Sync(this, "NextPageCommand", [this](const QVariant&) {
            // The command has no can-execute rule, so the page limit is enforced here.
            if (currentPage_ >= totalPages_) return;
            SetProperty(currentPage_, currentPage_ + 1, "CurrentPage");
            FillPage();
        });
    }
    return nextPageCommand_;
}

Command* FileOfferDialogViewModel::PreviousPageCommand() {
    if (!previousPageCommand_) {
        previousPageCommand_ = Command::Sync(this, "PreviousPageCommand", [this](const QVariant&) {
            if (currentPage_ <= 1) return;
            SetProperty(currentPage_, currentPage_ - 1, "CurrentPage");
            FillPage();
        });
    }
    return previousPageCommand_;
}

Command* FileOfferDialogViewModel::SelectFolderCommand() {
    if (!selectFolderCommand_) {
        // Without an executor no coroutine can be started, so the command exists for the view but
        // does nothing.
        if (scope_) {
            selectFolderCommand_ = Command::Async(this, "SelectFolderCommand", scope_->Executor(),
                                                  [this](QVariant owner) { return SelectFolder(owner.value<QObject*>()); });
        } else {
            selectFolderCommand_ = Command::Sync(this, "SelectFolderCommand", [](const QVariant&) {});
        }
    }
    return selectFolderCommand_;
}

Command* FileOfferDialogViewModel::AcceptCommand() {
    if (!acceptCommand_) {
        // The rule reads canAccept_ and isCalculating_; whatever changes either must have the
        // command re-queried, or the button shows a stale state.
        acceptCommand_ = Command::Sync(
            this, "AcceptCommand",
            [this](const QVariant&) { Decide(OfferDialogDecision{savePath_.toStdString(), true}); },
            [this](const QVariant&) { return canAccept_ && !isCalculating_; });
    }
    return acceptCommand_;
}

Command* FileOfferDialogViewModel::RejectCommand() {
    if (!rejectCommand_) {
        rejectCommand_ = Command::Sync(this, "RejectCommand", [this](const QVariant&) { Decide(OfferDialogDecision{}); });
    }
    return rejectCommand_;
}

bool FileOfferDialogViewModel::Decide(OfferDialogDecision decision) {
    // A second click, or one after the dialog has closed, finds the decision made and does not
    // request closing again.
    if (!decision_->TryComplete(std::move(decision))) return false;
    emit CloseRequested();
    return true;
}

// Closing the window without a button counts as a rejection; after Decide this changes nothing.
void FileOfferDialogViewModel::OnClosed() { decision_->TryComplete(OfferDialogDecision{}); }

void FileOfferDialogViewModel::SetSavePath(const QString& value) {
    if (AreEqual(savePath_, value)) return;
    emit PropertyChanging(QStringLiteral("SavePath"));
    savePath_ = value;
    // Validated before the notification, so a listener to SavePath already finds the error text
    // and CanAccept of the new folder.
    ValidatePath(savePath_);
    Notify("SavePath");
}

void FileOfferDialogViewModel::SetIsCalculating(bool value) {
    // The accept command's rule reads this flag. The command is created on first use, so it is
    // still null when the constructor calls this.
    SetProperty(isCalculating_, value, "IsCalculating", {}, {acceptCommand_});
}

void FileOfferDialogViewModel::SetCanChangePath(bool value) { SetProperty(canChangePath_, value, "CanChangePath"); }

void FileOfferDialogViewModel::UpdateResumeOffset(std::int64_t offset) {
    // Kept within the batch: with 1000 bytes in total, an offset of 1500 becomes 1000 and a
    // negative one 0.
    resumeOffset_ = std::clamp<std::int64_t>(offset, 0, std::max<std::int64_t>(0, totalBytes_));
    // Must come before ValidatePath and UpdateMessage: while the flag is set, the first refuses
    // acceptance and the second shows the calculating text.
    SetIsCalculating(false);
    // The staged bytes lie in the current folder's drive, so a resumed batch keeps its folder.
    SetCanChangePath(resumeOffset_ == 0);
    ValidatePath(savePath_);
    UpdateMessage(resumeOffset_);
}

void FileOfferDialogViewModel::UpdateMessage(std::int64_t offset) {
    const QString count = fileCount_ == 1 ? QStringLiteral("1 file") : QString::number(fileCount_) + QStringLiteral(" files");
    const QString size = FormatBytes(totalBytes_);
    if (isCalculating_) {
        SetMessage(QStringLiteral("Incoming batch: ") + count + QStringLiteral(" (") + size + QStringLiteral(")\n") +
                   QStringLiteral("Calculating existing files..."));
    } else if (offset > 0) {
        // For example, 512 of 2048 bytes gives 25.0%; the test avoids a division by zero for an
        // empty batch.
        const double percent = totalBytes_ > 0 ? static_cast<double>(offset) / static_cast<double>(totalBytes_) * 100.0 : 0.0;
        SetMessage(QStringLiteral("Resuming batch: ") + count + QStringLiteral(" (") + size + QStringLiteral(")\n") +
                   QStringLiteral("Resuming from ") + QString::number(percent, 'f', 1) + QStringLiteral("% (") +
                   FormatBytes(offset) + QStringLiteral(")"));
    } else {
        SetMessage(QStringLiteral("Incoming batch: ") + count + QStringLiteral(" (") + size + QStringLiteral(")"));
    }
}

// A resumed batch needs room only for the bytes still to come (the staged part is already on that drive).
void FileOfferDialogViewModel::ValidatePath(const QString& path) {
    // The space needed is not settled until the offset is known, so there is neither an error nor
    // permission to accept yet.
    if (isCalculating_) {
        SetErrorText(QStringLiteral(""));
        SetCanAccept(false);
        return;
    }
    // With 1000 bytes in total and 400 staged, the folder must have room for 600.
    const std::int64_t required = std::max<std::int64_t>(0, totalBytes_ - resumeOffset_);
    if (!path.trimmed().isEmpty() && canWrite_(path.toStdString(), required)) {
        SetErrorText(QStringLiteral(""));
        SetCanAccept(true);
    } else {
        SetErrorText(QStringLiteral("Cannot write to ") + path +
                     QStringLiteral(". Make sure permissions are correct and you have enough space."));
        SetCanAccept(false);
    }
}

std::vector<ManifestFileItem> FileOfferDialogViewModel::ReadManifestFiles(const std::string& json) {
    std::vector<ManifestFileItem> files;
    try {
        const auto manifest = GuiJsonContext::Read<Transfer::NetworkManifest>(json);
        // A manifest without a file list gives an empty result, which SetFiles ignores.
        if (!manifest || !manifest->Files) return files;
        files.reserve(manifest->Files->size());
        for (const auto& file : *manifest->Files)
            files.push_back(ManifestFileItem{QString::fromStdString(file.RelativePath.value_or("")), FormatBytes(file.Length)});
    } catch (...) {
        Log::Error(std::current_exception(), "[UI] Failed to parse manifest json for offer dialog");
        // Drops the entries read before the failure, so a partial list is not shown as the whole
        // batch.
        files.clear();
    }
    return files;
}

void FileOfferDialogViewModel::ShowFiles(std::vector<ManifestFileItem> files) {
    // Only the first non-empty list counts; a later one would replace the pages while currentPage_
    // stays where it is.
    if (hasFiles_) return;
    SetFiles(std::move(files));
}

void FileOfferDialogViewModel::SetFiles(std::vector<ManifestFileItem> files) {
    // Leaves hasFiles_ false, so ShowFiles can still supply the list later.
    if (files.empty()) return;
    allFiles_ = std::move(files);
    SetProperty(hasFiles_, true, "HasFiles");
    // Rounds up: if PageSize were 50, 101 files would give 150 / 50 = 3 pages.
    const auto pages = static_cast<int>((allFiles_.size() + PageSize - 1) / PageSize);
    SetProperty(totalPages_, std::max(1, pages), "TotalPages");
    FillPage();
}

void FileOfferDialogViewModel::FillPage() {
    // Pages count from 1, so page 1 starts at index 0; the loop's bounds make the last page
    // shorter when needed.
    const auto first = static_cast<std::size_t>(currentPage_ - 1) * PageSize;
    std::vector<ManifestFileItem> page;
    for (std::size_t i = first; i < allFiles_.size() && i < first + PageSize; ++i) page.push_back(allFiles_[i]);
    displayedFiles_->Replace(std::move(page));
    SetProperty(canGoPrevious_, currentPage_ > 1, "CanGoPrevious");
    SetProperty(canGoNext_, currentPage_ < totalPages_, "CanGoNext");
    Notify("DisplayedFiles");
    // Sent after the rows are replaced, so the view scrolls within the new page.
    emit ScrollToTopRequested();
}

// The picker opens over the dialog window (the command's parameter). It closes with the dialog; a view
// model already gone when the picker answers takes nothing from it.
asio::awaitable<void> FileOfferDialogViewModel::SelectFolder(QObject* owner) {
    SetErrorText(QStringLiteral(""));
    if (!ui_) co_return;
    std::string start;
    // The picker starts in the current path only if that is an existing folder; otherwise the
    // start is left empty.
    if (!savePath_.trimmed().isEmpty() && QFileInfo(savePath_).isDir()) start = savePath_.toStdString();
    const QPointer<FileOfferDialogViewModel> self(this);
    auto picked = co_await ui_->PickFolderAsync("Select folder to save files", start, owner);
    // A dialog decided while the picker was open keeps its path, and a picker that returned
    // nothing changes no path.
    if (!self || decision_->IsCompleted() || !picked) co_return;
    if (auto resolved = FileUtils::ResolveFolderPath(*picked)) {
        SetSavePath(QString::fromStdString(*resolved));
    } else {
        SetErrorText(QStringLiteral("Could not resolve path."));
    }
}

} // namespace Merrowgate::Gui
