#pragma once
// The incoming-offer dialog's view model: the headline, the offered files page by page, the save folder
// with its write and free-space check, and one decision (save folder, accepted).
//
// The decision is a one-shot: the first completion wins (Accept, Reject, the window closing, the receive
// flow withdrawing the dialog); CloseRequested then tells the window to close. All members are used on
// the UI thread.
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/OneShot.h"
#include "ViewModels/Command.h"
#include "ViewModels/DisplayedFilesModel.h"
#include "ViewModels/FlowScope.h"
#include "ViewModels/UiDispatcher.h"
#include "ViewModels/ViewModelBase.h"

namespace Merrowgate::Gui {

class IUiServices;

struct OfferDialogDecision {
    std::optional<std::string> Folder;
    bool Accepted = false;
};

class FileOfferDialogViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the receive flow")
    Q_PROPERTY(QString Message READ Message NOTIFY MessageChanged)
    Q_PROPERTY(QString SavePath READ SavePath NOTIFY SavePathChanged)
    Q_PROPERTY(QString ErrorText READ ErrorText NOTIFY ErrorTextChanged)
    Q_PROPERTY(bool CanChangePath READ CanChangePath NOTIFY CanChangePathChanged)
    Q_PROPERTY(bool CanAccept READ CanAccept NOTIFY CanAcceptChanged)
    Q_PROPERTY(bool IsCalculating READ IsCalculating NOTIFY IsCalculatingChanged)
    Q_PROPERTY(bool HasFiles READ HasFiles NOTIFY HasFilesChanged)
    Q_PROPERTY(int CurrentPage READ CurrentPage NOTIFY CurrentPageChanged)
    Q_PROPERTY(int TotalPages READ TotalPages NOTIFY TotalPagesChanged)
    Q_PROPERTY(bool CanGoNext READ CanGoNext NOTIFY CanGoNextChanged)
    Q_PROPERTY(bool CanGoPrevious READ CanGoPrevious NOTIFY CanGoPreviousChanged)
    Q_PROPERTY(Merrowgate::Gui::DisplayedFilesModel* DisplayedFiles READ DisplayedFiles NOTIFY DisplayedFilesChanged)
    Q_PROPERTY(Merrowgate::Gui::Command* NextPageCommand READ NextPageCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* PreviousPageCommand READ PreviousPageCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* SelectFolderCommand READ SelectFolderCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* AcceptCommand READ AcceptCommand CONSTANT)
    Q_PROPERTY(Merrowgate::Gui::Command* RejectCommand READ RejectCommand CONSTANT)

public:
    static constexpr int PageSize = 50;
    // (folder, required bytes) -> whether the folder exists, is writable and has that much free space.
    using FolderCheck = std::function<bool(const std::string& folder, std::int64_t requiredBytes)>;

    struct Options {
        std::int32_t FileCount = 0;
        std::int64_t TotalBytes = 0;
        std::string SaveFolder;
        std::string ManifestJson;
        // The manifest's files already read (ReadManifestFiles, off the UI thread); when absent they are
        // read from ManifestJson here. An empty list shows no rows until ShowFiles.
        std::optional<std::vector<ManifestFileItem>> Files;
        std::int64_t ResumeOffset = 0;
        bool IsCalculating = false;
        IUiServices* Ui = nullptr;
        std::optional<UiExecutor> Executor;
        FolderCheck CanWriteToFolder; // FileUtils::CanWriteToFolder when empty
    };

    explicit FileOfferDialogViewModel(Options options, QObject* parent = nullptr);

    // The rows of the offered files (name and size): empty when the text is not a manifest. Parsing the
    // manifest of a large batch takes long, so the receive flow calls it on the file pool; any thread.
    static std::vector<ManifestFileItem> ReadManifestFiles(const std::string& json);
    // The rows, when they are read after the dialog opened (the receive flow opens it at once and reads a
    // large manifest meanwhile): the first page is shown. Rows already shown are kept.
    void ShowFiles(std::vector<ManifestFileItem> files);
    ~FileOfferDialogViewModel() override;

    const QString& Message() const noexcept { return message_; }
    const QString& SavePath() const noexcept { return savePath_; }
    const QString& ErrorText() const noexcept { return errorText_; }
    bool CanChangePath() const noexcept { return canChangePath_; }
    bool CanAccept() const noexcept { return canAccept_; }
    bool IsCalculating() const noexcept { return isCalculating_; }
    bool HasFiles() const noexcept { return hasFiles_; }
    int CurrentPage() const noexcept { return currentPage_; }
    int TotalPages() const noexcept { return totalPages_; }
    bool CanGoNext() const noexcept { return canGoNext_; }
    bool CanGoPrevious() const noexcept { return canGoPrevious_; }
    DisplayedFilesModel* DisplayedFiles() noexcept { return displayedFiles_; }
    // Every offered file, in manifest order.
    const std::vector<ManifestFileItem>& AllFiles() const noexcept { return allFiles_; }

    Command* NextPageCommand();
    Command* PreviousPageCommand();
    Command* SelectFolderCommand();
    Command* AcceptCommand();
    Command* RejectCommand();

    // The count of bytes already staged is known: ends the calculating state.
    void UpdateResumeOffset(std::int64_t offset);
    void UpdateMessage(std::int64_t offset);
    void ValidatePath(const QString& path);
    void SetSavePath(const QString& value);
    void SetIsCalculating(bool value);
    void SetCanChangePath(bool value);

    std::shared_ptr<OneShot<OfferDialogDecision>> Decision() const noexcept { return decision_; }
    // Completes the decision (first completion wins) and asks the window to close.
    bool Decide(OfferDialogDecision decision);
    // The window has closed, however: a missing decision becomes a rejection.
    Q_INVOKABLE void OnClosed();

signals:
    void MessageChanged();
    void SavePathChanged();
    void ErrorTextChanged();
    void CanChangePathChanged();
    void CanAcceptChanged();
    void IsCalculatingChanged();
    void HasFilesChanged();
    void CurrentPageChanged();
    void TotalPagesChanged();
    void CanGoNextChanged();
    void CanGoPreviousChanged();
    void DisplayedFilesChanged();
    // After every page fill: the view scrolls its file list to the top.
    void ScrollToTopRequested();
    // The decision is made: the window closes itself.
    void CloseRequested();

private:
    void SetFiles(std::vector<ManifestFileItem> files);
    void FillPage();
    asio::awaitable<void> SelectFolder(QObject* owner);
    void SetMessage(const QString& value) { SetProperty(message_, value, "Message"); }
    void SetErrorText(const QString& value) { SetProperty(errorText_, value, "ErrorText"); }
    void SetCanAccept(bool value) { SetProperty(canAccept_, value, "CanAccept", {}, {acceptCommand_}); }

    std::int32_t fileCount_ = 0;
    std::int64_t totalBytes_ = 0;
    std::int64_t resumeOffset_ = 0;
    IUiServices* ui_ = nullptr;
    // The dialog's own coroutines (the folder picker's wait): closed with the dialog, so that a picker answering
    // after the dialog has gone changes nothing.
    std::unique_ptr<FlowScope> scope_;
    FolderCheck canWrite_;

    QString message_{QStringLiteral("")};
    QString savePath_{QStringLiteral("")};
    QString errorText_{QStringLiteral("")};
    bool canChangePath_ = true;
    bool canAccept_ = true;
    bool isCalculating_ = false;
    bool hasFiles_ = false;
    int currentPage_ = 1;
    int totalPages_ = 1;
    bool canGoNext_ = false;
    bool canGoPrevious_ = false;
    DisplayedFilesModel* displayedFiles_ = nullptr;
    std::vector<ManifestFileItem> allFiles_;
    std::shared_ptr<OneShot<OfferDialogDecision>> decision_ = std::make_shared<OneShot<OfferDialogDecision>>();

    Command* nextPageCommand_ = nullptr;
    Command* previousPageCommand_ = nullptr;
    Command* selectFolderCommand_ = nullptr;
    Command* acceptCommand_ = nullptr;
    Command* rejectCommand_ = nullptr;
};

} // namespace Merrowgate::Gui
