/*
 * Turns questions to the person into calls that a coroutine can await. A request takes an id from
 * one counter, parks a OneShot in the table of its kind and emits a signal carrying that id; the
 * flow then waits. The matching Complete* call takes the entry out of its table and completes the
 * OneShot, which hands the answer to the flow. A picker also ends when its owner hides or is
 * destroyed, and CancelAll ends whatever is still open. The clipboard, file manager and browser
 * calls go straight to the desktop and leave no pending entry.
 */
#include "Adapters/QtUiServices.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformtheme.h>

#include "Foundation/Log.h"
#include "Shell/FileUtils.h"
#include "Platform/TaskbarAttention.h"
#include "Shell/StaticUtils.h"
#include "ViewModels/LocalFolders.h"

namespace Merrowgate::Gui {

QtUiServices::QtUiServices(QObject* parent) : QObject(parent) {}

// Flows still waiting get a cancelled answer here, while the tables they are parked in still
// exist.
QtUiServices::~QtUiServices() { CancelAll(); }

// Registers the slot before the caller emits its signal, so an answer given inside the signal
// handler already finds its id. The slot is shared: the waiting coroutine keeps it alive after the
// Complete* call has removed the table's entry.
template <class T>
std::shared_ptr<OneShot<T>> QtUiServices::Open(std::map<int, std::shared_ptr<OneShot<T>>>& table, int& id) {
    // The counter serves all three tables: a message box with id 1 followed by a picker gives the
    // picker id 2, so an id never names two requests of different kinds.
    id = nextId_++;
    auto slot = std::make_shared<OneShot<T>>();
    table.emplace(id, slot);
    return slot;
}

asio::awaitable<MessageBoxResult> QtUiServices::ShowMessageBoxAsync(MessageBoxRequest request) {
    int id = 0;
    auto slot = Open(boxes_, id);
    emit MessageBoxRequested(id, QString::fromStdString(request.Title), QString::fromStdString(request.Text),
                             static_cast<int>(request.Icon), static_cast<int>(request.Buttons));
    co_return co_await slot->WaitAsync();
}

namespace {
// Entries that are not file URLs are dropped, so the result can be shorter than the input, or
// empty.
std::vector<std::string> LocalPaths(const QStringList& urls) {
    std::vector<std::string> paths;
    for (const QString& url : urls) {
        const QUrl parsed(url);
        const QString local = parsed.isLocalFile() ? parsed.toLocalFile() : QString();
        if (!local.isEmpty()) paths.push_back(local.toStdString());
    }
    return paths;
}
} // namespace

// The application attribute wins over the theme; without a platform theme the answer is false.
bool QtUiServices::NativePickers() const {
    if (QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs)) return false;
    const QPlatformTheme* theme = QGuiApplicationPrivate::platformTheme();
    return theme && theme->usePlatformNativeDialog(QPlatformTheme::FileDialog);
}

asio::awaitable<QStringList> QtUiServices::PickAsync(QString title, int mode, QString startFolder, QWindow* owner) {
    if (!owner) owner = window_;
    // An owner that is already hidden would send no further hide signal to withdraw the picker, so
    // the request ends here as cancelled and nothing is emitted.
    if (!owner || !owner->isVisible()) co_return QStringList();
    const int id = nextId_++;
    auto slot = std::make_shared<OneShot<QStringList>>();
    PendingPick pick;
    pick.Slot = slot;
    // Both connections are stored with the entry before the picker is requested, so an owner that
    // closes at any later moment finds the id in the table. They capture the id and not the slot,
    // which makes a late signal harmless once the entry is gone.
    pick.OwnerHidden = connect(owner, &QWindow::visibleChanged, this, [this, id](bool visible) {
        if (!visible) WithdrawPick(id);
    });
    pick.OwnerDestroyed = connect(owner, &QObject::destroyed, this, [this, id] { WithdrawPick(id); });
    picks_.emplace(id, std::move(pick));
    // Every picker opens in a folder of the person's: the given one, else home (never the working folder).
    emit PickRequested(id, title, mode, LocalFolders::StartFolder(startFolder).toString(), owner);
    co_return co_await slot->WaitAsync();
}

void QtUiServices::WithdrawPick(int id) {
    // Extracting first makes this run once per request: an owner that hides and is then destroyed
    // finds no entry the second time, and neither does a late CompletePick.
    auto node = picks_.extract(id);
    if (!node) return;
    disconnect(node.mapped().OwnerHidden);
    disconnect(node.mapped().OwnerDestroyed);
    node.mapped().Slot->TryComplete(QStringList());
    emit PickWithdrawn(id);
}

asio::awaitable<std::vector<std::string>> QtUiServices::PickFilesAsync(std::string title) {
    const QStringList urls = co_await PickAsync(QString::fromStdString(title), 0, QString(), nullptr);
    co_return LocalPaths(urls);
}

asio::awaitable<std::vector<std::string>> QtUiServices::PickFoldersAsync(std::string title) {
    const QStringList urls = co_await PickAsync(QString::fromStdString(title), 1, QString(), nullptr);
    co_return LocalPaths(urls);
}

asio::awaitable<std::optional<std::string>> QtUiServices::PickFolderAsync(std::string title, std::string startFolder,
                                                                          QObject* owner) {
    // A null owner, or one that is not a window, becomes null here, and PickAsync then falls back
    // to the main window.
    QWindow* ownerWindow = qobject_cast<QWindow*>(owner);
    const QStringList urls =
        co_await PickAsync(QString::fromStdString(title), 2, QString::fromStdString(startFolder), ownerWindow);
    if (urls.isEmpty()) co_return std::nullopt;
    // The first URL goes to ResolveFolderPath as text, without passing through LocalPaths.
    co_return FileUtils::ResolveFolderPath(urls.front().toStdString());
}

asio::awaitable<std::string> QtUiServices::GetClipboardTextAsync() {
    auto* clipboard = QGuiApplication::clipboard();
    co_return clipboard ? clipboard->text().toStdString() : std::string();
}

asio::awaitable<void> QtUiServices::SetClipboardTextAsync(std::string text) {
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(text));
    co_return;
}

asio::awaitable<void> QtUiServices::ClearClipboardAsync() {
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->clear();
    co_return;
}

// Only the pointer to viewModel is passed on, so it has to outlive the modal. The flow continues
// on CompleteModal or CancelAll and cannot tell which of them ended it.
asio::awaitable<void> QtUiServices::ShowModalAsync(ModalWindow window, QObject* viewModel) {
    int id = 0;
    auto slot = Open(modals_, id);
    emit ModalRequested(id, static_cast<int>(window), viewModel);
    co_await slot->WaitAsync();
}

void QtUiServices::CompleteMessageBox(int id, int result) {
    if (auto node = boxes_.extract(id)) node.mapped()->TryComplete(static_cast<MessageBoxResult>(result));
}

void QtUiServices::CompletePick(int id, const QStringList& urls) {
    auto node = picks_.extract(id);
    if (!node) return;
    disconnect(node.mapped().OwnerHidden);
    disconnect(node.mapped().OwnerDestroyed);
    node.mapped().Slot->TryComplete(urls);
}

void QtUiServices::CompleteModal(int id) {
    if (auto node = modals_.extract(id)) node.mapped()->TryComplete();
}

void QtUiServices::CancelAll() {
    // Each table is swapped for an empty one before its slots are completed, so a flow that reacts
    // by opening or answering a request cannot change the map being walked.
    for (auto& [id, slot] : std::exchange(boxes_, {})) slot->TryComplete(MessageBoxResult::None);
    for (auto& [id, pick] : std::exchange(picks_, {})) {
        disconnect(pick.OwnerHidden);
        disconnect(pick.OwnerDestroyed);
        pick.Slot->TryComplete(QStringList());
    }
    for (auto& [id, slot] : std::exchange(modals_, {})) slot->TryComplete();
}

void QtUiServices::CloseMainWindow() {
    if (window_) window_->close();
}

void QtUiServices::FlashMainWindow() { TaskbarAttention::Flash(window_); }

bool QtUiServices::ShowInFileManager(const std::string& path) { return StaticUtils::OpenInExplorer(path); }

bool QtUiServices::OpenUrl(const std::string& url) {
    // Strict parsing rejects malformed text instead of repairing it. The host test below also
    // refuses a web address that names no host.
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    // Only web addresses: a link never starts a local program or opens a local file.
    if (!parsed.isValid() || (parsed.scheme() != QLatin1String("https") && parsed.scheme() != QLatin1String("http")) ||
        parsed.host().isEmpty()) {
        Log::Warning("[UI] Refused to open the address {Url}", url);
        return false;
    }
    return QDesktopServices::openUrl(parsed);
}

} // namespace Merrowgate::Gui
