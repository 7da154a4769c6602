#pragma once
// The application object of the desktop program: runs the core's threads, creates the main view model and
// then the main window, hands invitations (a link on the command line, an invite code in the clipboard when
// the window has opened) to the view model, and at exit disposes the view model, lets the core finish what
// is in flight, deletes the view model while the core still exists, logs the exit code and flushes the log.
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <filesystem>
#include <memory>

#include "Foundation/AsioFwd.h"
#include "Foundation/IoRuntime.h"
#include "Net/NetworkInterfaces.h"
#include "ViewModels/MainWindowViewModel.h"

class QQmlApplicationEngine;

namespace Merrowgate::Gui {

class QtUiServices;
class UiDispatcher;

// Where the program keeps its files and which network interfaces it offers to peers. The program runs with the
// defaults; a test runs several windows in one process, each with a data folder of its own, on loopback.
struct ApplicationOptions {
    std::filesystem::path DataFolder;          // empty: the per-user data folder
    Net::NetworkInterfaceProvider Interfaces;  // empty: the system's interfaces
};

class Application final : public QObject {
    Q_OBJECT
public:
    // The process entry: the command line (help, version, a wrong option and the URL-scheme options end the
    // process there), logging, error handlers, then the desktop lifetime.
    static int Main(int argc, char** argv);

    explicit Application(ApplicationOptions options = {});
    ~Application() override;

    // Creates the view model and the window; false when the window could not be built.
    bool Start(const QStringList& arguments);
    // Disposes the view model, closes the window, lets the core finish its work in flight (a peer is told
    // that we leave) for at most the view model's LeaveOnShutdown, deletes the view model and stops the
    // core's threads. Idempotent.
    void Shutdown(int exitCode);

    MainWindowViewModel* ViewModel() const { return viewModel_; }
    // The main window (none before Start or after Shutdown).
    QObject* Window() const;

private:
    void HandleDeepLink(const QString& link);
    void CheckClipboardForDeepLink();

    ApplicationOptions options_;
    // First: everything below holds core objects and must be gone before the core's io_context is.
    IoRuntime core_;
    UiDispatcher* dispatcher_ = nullptr;
    QtUiServices* ui_ = nullptr;
    QPointer<MainWindowViewModel> viewModel_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    bool clipboardChecked_ = false;
    bool shutDown_ = false;
};

} // namespace Merrowgate::Gui
