#include "App/Application.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Adapters/CoreConnectionAdapters.h"
#include "Adapters/QtUiServices.h"
#include "Adapters/ShellAdapters.h"
#include "App/CommandLine.h"
#include "App/DeepLink.h"
#include "App/UrlSchemeRegistration.h"
#include "Foundation/DataFolder.h"
#include "Foundation/Errors.h"
#include "Foundation/Log.h"
#include "Program.h"
#include "ViewModels/MainWindowViewModel.h"
#include "ViewModels/UiDispatcher.h"

namespace Merrowgate::Gui {

namespace {
// One thread serves the core: a transfer's connection, streams and chunk loops then run where their strand
// lives, without handing each piece between threads (over a 1,500-byte path one thread moved a big file about
// 2.8 times as fast as four, at under half the CPU per byte). The disk has its own pool.
constexpr int CoreThreads = 1;

// Ctrl+C and SIGTERM end the program like closing its window: the handler only writes to a pipe, the event
// loop reads it and quits, so the exit handling (Dispose, exit line, log flush) runs.
int quitPipe[2] = {-1, -1};

void OnQuitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(quitPipe[1], &byte, 1);
}

void QuitOnSignals(QObject* owner) {
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char byte = 0;
        while (::read(quitPipe[0], &byte, 1) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// A coroutine's arguments live in its frame (a lambda's captures would not).
asio::awaitable<void> CheckClipboardAsync(QPointer<MainWindowViewModel> vm, QtUiServices* ui) {
    try {
        const std::string text = co_await ui->GetClipboardTextAsync();
        auto code = DeepLink::ParseClipboardInvitation(QString::fromStdString(text));
        if (!code) co_return;
        Log::Information("Found tallowick:: code in clipboard. Processing join request.");
        co_await ui->ClearClipboardAsync();
        if (vm) co_await vm->HandleJoinDeepLink(*code);
    } catch (...) {
        Log::Debug(std::current_exception(), "Failed to check clipboard on startup");
    }
}
} // namespace

Application::Application(ApplicationOptions options) : options_(std::move(options)), core_(CoreThreads) {}

Application::~Application() { Shutdown(0); }

QObject* Application::Window() const { return engine_ && !engine_->rootObjects().isEmpty() ? engine_->rootObjects().front() : nullptr; }

bool Application::Start(const QStringList& arguments) {
    QElapsedTimer clock;
    clock.start();
    dispatcher_ = new UiDispatcher(this);
    ui_ = new QtUiServices(this);

    const auto executor = core_.Executor();
    MainWindowDependencies deps;
    // The view model's UI executor takes the io_context behind the runtime's executor as its context.
    deps.CoreContext = &static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    deps.Dispatcher = dispatcher_;
    deps.Settings = std::make_shared<DataStoreSettings>(options_.DataFolder);
    deps.Accounts = std::make_shared<SubscriptionAccountStore>(options_.DataFolder);
    deps.Account = std::make_shared<AuthManagerAccountClient>(executor);
    deps.Updater = std::make_shared<UpdateServiceUpdater>(executor);
    deps.WakeLock = std::make_shared<SystemWakeLock>();
    deps.Sessions = std::make_shared<CoreSessionStore>(options_.DataFolder);
    deps.Peers = std::make_shared<CorePeerFactory>(executor);
    deps.Coordination = std::make_shared<CoreCoordinationClientFactory>(executor);
    deps.OfferAnswer = std::make_shared<CoreOfferAnswerBuilderFactory>(executor, options_.Interfaces);
    deps.Ui = std::shared_ptr<IUiServices>(ui_, [](IUiServices*) {}); // owned by this object
    deps.QuicSupported = [] { return Program::CheckQuicSupport(); };

    Log::Debug("[App] Services ready after {Milliseconds} ms", clock.elapsed());
    viewModel_ = new MainWindowViewModel(std::move(deps), this);
    Log::Debug("[App] View model ready after {Milliseconds} ms", clock.elapsed());

    engine_ = std::make_unique<QQmlApplicationEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine_->setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue(viewModel_.data())},
                                   {QStringLiteral("ui"), QVariant::fromValue(ui_)},
                                   // The window shows before its content's types are loaded.
                                   {QStringLiteral("progressive"), true}});
    engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Tallowick/Views/MainWindow.qml")));
    if (engine_->rootObjects().isEmpty()) {
        Log::Error("[App] The main window could not be built");
        return false;
    }
    auto* window = qobject_cast<QQuickWindow*>(engine_->rootObjects().front());
    Log::Debug("[App] Window built after {Milliseconds} ms", clock.elapsed());
    ui_->SetMainWindow(window);

    if (auto link = DeepLink::FindLinkArgument(arguments); link && !link->isEmpty()) {
        Log::Information("App started with deep link: {Url}", link->toStdString());
        HandleDeepLink(*link);
    }
    // The start-up benchmark (bench/gui_startup) times the first frame shown and the first with the content.
    if (window && qEnvironmentVariableIsSet("TALLOWICK_REPORT_FIRST_FRAME")) {
        auto reported = std::make_shared<int>(0);
        connect(window, &QQuickWindow::frameSwapped, this, [window, reported] {
            const auto report = [](const char* line) {
                std::fputs(line, stdout);
                std::fflush(stdout);
            };
            if (*reported == 0) {
                report("first-frame\n");
                *reported = 1;
            }
            if (*reported == 1 && window->property("contentReady").toBool()) {
                report("content-frame\n");
                *reported = 2;
            }
        });
    }
    // The clipboard is examined once, when the window has shown its first frame.
    if (window) {
        connect(window, &QQuickWindow::frameSwapped, this, [this] { CheckClipboardForDeepLink(); },
                Qt::QueuedConnection);
    }
    return true;
}

void Application::HandleDeepLink(const QString& link) {
    if (auto* window = ui_ ? ui_->MainWindow() : nullptr) {
        window->show();
        if (window->windowStates() & Qt::WindowMinimized) window->setWindowStates(Qt::WindowNoState);
        window->requestActivate();
    }
    try {
        auto code = DeepLink::ParseJoinLink(link);
        if (!code) return;
        Log::Information("Processing join request for code: {Code}", code->toStdString());
        SpawnOnUi(viewModel_->Ui(), viewModel_->HandleJoinDeepLink(*code), "[App] Deep link");
    } catch (...) {
        Log::Error(std::current_exception(), "Failed to parse deep link: {Url}", link.toStdString());
    }
}

void Application::CheckClipboardForDeepLink() {
    if (clipboardChecked_ || !viewModel_ || !ui_) return;
    clipboardChecked_ = true;
    SpawnOnUi(viewModel_->Ui(), CheckClipboardAsync(viewModel_, ui_), "[App] Clipboard invitation");
}

void Application::Shutdown(int exitCode) {
    if (shutDown_) return;
    shutDown_ = true;
    if (viewModel_) viewModel_->Dispose();
    if (ui_) ui_->CancelAll();
    Log::Information("[App] Application exiting (ExitCode: {ExitCode})", exitCode);
    // The window binds to the view model: it goes first.
    engine_.reset();
    // Give the core's threads a moment to let a connected peer know that we leave, then stop them. The view
    // model and the UI work still queued hold core objects (timers, sessions): both are deleted while the
    // io_context still exists, never by QObject's clean-up after it is gone.
    const auto grace = viewModel_ ? viewModel_->Timings().LeaveOnShutdown : ViewModelTimings{}.LeaveOnShutdown;
    core_.Stop(std::chrono::duration_cast<std::chrono::milliseconds>(grace));
    delete viewModel_.data();
    delete std::exchange(dispatcher_, nullptr);
    Program::CloseAndFlush();
}

int Application::Main(int argc, char** argv) {
    // The command line first: help, version, a wrong option and the URL-scheme options end the process here,
    // before any window, data folder or log file exists.
    std::error_code cwdError;
    const auto line = CommandLine::Parse(std::vector<std::string>(argv + 1, argv + argc), std::filesystem::current_path(cwdError));
    switch (line.Action) {
    case CommandLineAction::Help:
        std::fputs(CommandLine::Usage().c_str(), stdout);
        return 0;
    case CommandLineAction::Version:
        std::fputs(CommandLine::VersionText().c_str(), stdout);
        return 0;
    case CommandLineAction::Error:
        std::fprintf(stderr, "tallowick: %s\n\n%s", line.Error.c_str(), CommandLine::Usage().c_str());
        return CommandLine::UsageErrorStatus;
    case CommandLineAction::RegisterUrlScheme:
    case CommandLineAction::UnregisterUrlScheme: {
        QCoreApplication app(argc, argv);
        const bool ok = line.Action == CommandLineAction::RegisterUrlScheme
                            ? UrlSchemeRegistration::Register(QCoreApplication::applicationFilePath())
                            : UrlSchemeRegistration::Unregister();
        return ok ? 0 : 1;
    }
    case CommandLineAction::Run:
        break;
    }
    // The options stand in for their environment variables, which every part of the program reads (no thread
    // runs yet); a restart by the updater inherits them.
    if (line.DataFolder) ::setenv(DataFolderEnvironmentVariable, line.DataFolder->c_str(), 1);
    if (line.SignalingUrl) ::setenv("TALLOWICK_SIGNALING_URL", line.SignalingUrl->c_str(), 1);
    // Qt sees its own options only; the link is handed to the application below.
    std::vector<std::string> qtArguments{argc > 0 ? argv[0] : "tallowick"};
    qtArguments.insert(qtArguments.end(), line.QtArguments.begin(), line.QtArguments.end());
    std::vector<char*> qtArgv;
    for (auto& argument : qtArguments) qtArgv.push_back(argument.data());
    qtArgv.push_back(nullptr);
    int qtArgc = static_cast<int>(qtArguments.size());
    QStringList appArguments;
    if (line.Link) appArguments.push_back(QString::fromLocal8Bit(line.Link->c_str()));

    Program::ConfigureLogging();
    Program::LogStartLines();
    Program::InstallErrorHandlers();
    int exitCode = 0;
    try {
        QGuiApplication app(qtArgc, qtArgv.data());
        QGuiApplication::setApplicationName(QStringLiteral("Tallowick"));
        QGuiApplication::setOrganizationName(QStringLiteral("Tallowick"));
        QGuiApplication::setDesktopFileName(QStringLiteral("tallowick"));
        QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/qt/qml/Tallowick/Assets/icon.png")));
        // The controls the style kit leaves to the toolkit use Universal in its dark theme.
        if (!qEnvironmentVariableIsSet("QT_QUICK_CONTROLS_UNIVERSAL_THEME"))
            qputenv("QT_QUICK_CONTROLS_UNIVERSAL_THEME", "Dark");
        QQuickStyle::setStyle(QStringLiteral("Universal"));

        QuitOnSignals(&app);
        Application application;
        if (!application.Start(appArguments)) {
            application.Shutdown(1);
            return 1;
        }
        exitCode = QGuiApplication::exec();
        application.Shutdown(exitCode);
    } catch (...) {
        Log::Fatal(std::current_exception(), "Application crashed");
    }
    Program::CloseAndFlush();
    return 0;
}

} // namespace Merrowgate::Gui
