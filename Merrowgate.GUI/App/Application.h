#pragma once
// The application object of the desktop program: runs the core's threads, creates the main view model and
// then the main window, hands invitations (a link on the command line, an invite code in the clipboard when
// the window has opened) to the view model, and at exit disposes the view model, logs the exit code and
// flushes the log.
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "Foundation/AsioFwd.h"
#include "ViewModels/MainWindowViewModel.h"

class QQmlApplicationEngine;

namespace Merrowgate::Gui {

class QtUiServices;
class UiDispatcher;

class Application final : public QObject {
    Q_OBJECT
public:
    // The process entry: installer-style options, logging, error handlers, then the desktop lifetime.
    static int Main(int argc, char** argv);

    Application();
    ~Application() override;

    // Creates the view model and the window; false when the window could not be built.
    bool Start(const QStringList& arguments);
    // Disposes the view model (again) and stops the core's threads. Idempotent.
    void Shutdown(int exitCode);

    MainWindowViewModel* ViewModel() const { return viewModel_; }

private:
    void HandleDeepLink(const QString& link);
    void CheckClipboardForDeepLink();

    asio::io_context core_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    UiDispatcher* dispatcher_ = nullptr;
    QtUiServices* ui_ = nullptr;
    QPointer<MainWindowViewModel> viewModel_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    bool clipboardChecked_ = false;
    bool shutDown_ = false;
};

} // namespace Merrowgate::Gui
