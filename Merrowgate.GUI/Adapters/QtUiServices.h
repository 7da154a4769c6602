#pragma once
// The window-system services of the desktop program. The message box, the pickers and the modal windows
// are QML parts of the main window: this object asks for them by signal (with a request id) and the window
// answers through the Complete* calls; the awaiting flow resumes on the UI thread. The clipboard is Qt's.
//
// A picker is a top-level window over its owner (the main window or a dialog) and modal to it: the
// desktop's own chooser where the platform theme offers one (GTK, the desktop portal), else Qt's own
// dialog in a window of its own. When its owner closes first, the request is answered as cancelled at
// once and the window told to close the picker (PickWithdrawn); an answer that still comes is ignored.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>

#include "Foundation/OneShot.h"
#include "Ports/IUiServices.h"

namespace Merrowgate::Gui {

class QtUiServices : public QObject, public IUiServices {
    Q_OBJECT
    QML_NAMED_ELEMENT(UiServices)
    QML_UNCREATABLE("Created by the application object")
    // Whether the platform theme offers its own file chooser (else Qt's own dialog is used).
    Q_PROPERTY(bool NativePickers READ NativePickers CONSTANT)

public:
    explicit QtUiServices(QObject* parent = nullptr);
    ~QtUiServices() override;

    void SetMainWindow(QWindow* window) { window_ = window; }
    QWindow* MainWindow() const { return window_; }

    asio::awaitable<MessageBoxResult> ShowMessageBoxAsync(MessageBoxRequest request) override;
    asio::awaitable<std::vector<std::string>> PickFilesAsync(std::string title) override;
    asio::awaitable<std::vector<std::string>> PickFoldersAsync(std::string title) override;
    asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string title, std::string startFolder,
                                                                QObject* owner) override;
    bool NativePickers() const;
    asio::awaitable<std::string> GetClipboardTextAsync() override;
    asio::awaitable<void> SetClipboardTextAsync(std::string text) override;
    asio::awaitable<void> ClearClipboardAsync() override;
    asio::awaitable<void> ShowModalAsync(ModalWindow window, QObject* viewModel) override;
    void CloseMainWindow() override;
    void FlashMainWindow() override;
    bool ShowInFileManager(const std::string& path) override;
    bool OpenUrl(const std::string& url) override;

    // Answers from the window. An unknown or already answered id is ignored.
    Q_INVOKABLE void CompleteMessageBox(int id, int result);
    Q_INVOKABLE void CompletePick(int id, const QStringList& urls);
    Q_INVOKABLE void CompleteModal(int id);

    // Answers every open request as cancelled (the window is closing).
    void CancelAll();

signals:
    // icon: MessageBoxIcon, buttons: MessageBoxButtons, as numbers.
    void MessageBoxRequested(int id, const QString& title, const QString& text, int icon, int buttons);
    // mode: 0 files, 1 folders, 2 one folder; startFolder: the file URL of the folder it opens in (the
    // given folder when it exists, else home); owner: the window the picker opens over.
    void PickRequested(int id, const QString& title, int mode, const QString& startFolder, QWindow* owner);
    // The owner of that picker has closed: the request is answered (cancelled); its window closes.
    void PickWithdrawn(int id);
    // window: ModalWindow as a number.
    void ModalRequested(int id, int window, QObject* viewModel);

private:
    template <class T>
    std::shared_ptr<OneShot<T>> Open(std::map<int, std::shared_ptr<OneShot<T>>>& table, int& id);
    // Opens a picker over the owner (the main window when null); empty without an owner window.
    asio::awaitable<QStringList> PickAsync(QString title, int mode, QString startFolder, QWindow* owner);
    void WithdrawPick(int id);

    struct PendingPick {
        std::shared_ptr<OneShot<QStringList>> Slot;
        QMetaObject::Connection OwnerHidden;
        QMetaObject::Connection OwnerDestroyed;
    };

    QPointer<QWindow> window_;
    int nextId_ = 1;
    std::map<int, std::shared_ptr<OneShot<MessageBoxResult>>> boxes_;
    std::map<int, PendingPick> picks_;
    std::map<int, std::shared_ptr<OneShot<void>>> modals_;
};

} // namespace Merrowgate::Gui
