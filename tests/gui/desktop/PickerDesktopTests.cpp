// The pickers and the incoming-offer dialog as a person meets them: real top-level windows under a virtual
// X server with a window manager, driven by real clicks and keys (xdotool). The program's main window runs
// over fakes of the core in a room; the pickers are Qt's own dialogs (no platform theme), each in a window
// of its own over the window that opened it.
//
// The test starts its own Xvfb (on a free display it picks itself) and openbox, and ends them; it reports
// itself skipped (exit code 77) when one of Xvfb, openbox and xdotool is missing.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Adapters/QtUiServices.h"
#include "Foundation/Log.h"
#include "ViewModels/FileOfferDialogViewModel.h"
#include "ViewModels/MainWindowViewModel.h"
#include "support/ChildProcess.h"
#include "support/GuiFakes.h"
#include "support/TempFolder.h"
#include "support/TransferTestAccess.h"
#include "support/ViewModelHarness.h"

Q_IMPORT_QML_PLUGIN(TallowickPlugin)

namespace Merrowgate::Gui::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using PS = Transfer::PeerState;
using PT = Transfer::PeerTrigger;

constexpr auto WindowTimeout = 20s;

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

// The fixture every test shares: the display, the window manager, the program's main window in a room.
struct Desktop {
    Merrowgate::Testing::TempFolder temp;
    std::unique_ptr<Merrowgate::Testing::ChildProcess> xvfb;
    std::unique_ptr<Merrowgate::Testing::ChildProcess> wm;
    std::unique_ptr<ViewModelHarness> harness;
    std::shared_ptr<QtUiServices> ui;
    std::unique_ptr<MainWindowViewModel> vm;
    std::shared_ptr<FakePeerSession> peer;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
    fs::path files;    // what the pickers pick from
    fs::path shots;    // screenshots, when TALLOWICK_DESKTOP_SHOTS names a folder
};
Desktop* desktop = nullptr;

// Runs xdotool with the arguments while the program's event loop keeps running; its standard output, or
// nothing when it failed or did not end within the time-out (it is then killed).
std::optional<QString> Xdotool(const QStringList& arguments, std::chrono::milliseconds timeout = WindowTimeout) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForStarted(5000)) return std::nullopt;
    if (!PumpUntil([&] { return process.state() == QProcess::NotRunning; }, timeout)) {
        process.kill();
        process.waitForFinished(2000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The id of the visible top-level window with exactly that title, once it is shown.
std::optional<QString> WaitForWindow(const QString& title) {
    auto ids = Xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                        QStringLiteral("--name"), QStringLiteral("^") + title + QStringLiteral("$")});
    if (!ids || ids->isEmpty()) return std::nullopt;
    return ids->split(QLatin1Char('\n')).first();
}

// True once no visible window has that title.
bool WaitForNoWindow(const QString& title) {
    return PumpUntil([&] {
        return !Xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                         QStringLiteral("^") + title + QStringLiteral("$")},
                        5s);
    }, WindowTimeout);
}

// Keys typed into the focused window (xdotool's key names, e.g. "ctrl+l", "Return").
bool Keys(const QString& windowId, const QStringList& keys) {
    if (!Xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), windowId})) return false;
    QStringList arguments{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("60")};
    arguments.append(keys);
    return Xdotool(arguments).has_value();
}

bool Type(const QString& text) {
    return Xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text}).has_value();
}

// A real click at the centre of the item, on the screen.
bool Click(QQuickItem* item) {
    if (!item) return false;
    const QPointF centre = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2));
    return Xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(qRound(centre.x())),
                    QString::number(qRound(centre.y())), QStringLiteral("click"), QStringLiteral("1")})
        .has_value();
}

void Shot(const char* name) {
    if (desktop->shots.empty()) return;
    PumpUntil([] { return false; }, 300ms); // let the windows paint; only for the pictures
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString((desktop->shots / name).string() + ".png"));
}

QStringList Staged() { return desktop->vm->StagedItems(); }

// Picks through Qt's own dialog: the path typed into its location field (ctrl+l), then Return to open it.
bool PickByPath(const QString& pickerTitle, const fs::path& path) {
    auto id = WaitForWindow(pickerTitle);
    if (!id) return false;
    Shot("picker-open");
    return Keys(*id, {QStringLiteral("ctrl+l")}) && Type(QString::fromStdString(path.string())) &&
           Keys(*id, {QStringLiteral("Return")});
}

class PickerDesktopTest : public testing::Test {
protected:
    void SetUp() override {
        desktop->vm->ClearStagedItemsCommand()->Execute();
        ASSERT_TRUE(Staged().isEmpty());
    }
};

TEST_F(PickerDesktopTest, BrowseFilesStagesWhatIsPicked) {
    ASSERT_TRUE(desktop->vm->BrowseFilesCommand()->Execute());
    ASSERT_TRUE(PickByPath(QStringLiteral("Select files to send"), desktop->files / "notes.txt"));
    ASSERT_TRUE(PumpUntil([] { return !Staged().isEmpty(); }, WindowTimeout));
    EXPECT_EQ(Staged(), QStringList{QString::fromStdString((desktop->files / "notes.txt").string())});
    EXPECT_TRUE(WaitForNoWindow(QStringLiteral("Select files to send")));
}

} // namespace
} // namespace Merrowgate::Gui::Testing

using namespace Merrowgate::Gui;
using namespace Merrowgate::Gui::Testing;

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (const char* tool : {"Xvfb", "openbox", "xdotool"}) {
        if (FindProgram(tool).empty()) {
            std::printf("SKIPPED: %s is not installed (the picker tests need Xvfb, openbox and xdotool)\n", tool);
            return 77;
        }
    }
    Desktop fixture;
    desktop = &fixture;
    const fs::path home = fixture.temp / "home";
    fs::create_directories(home / "Desktop");
    fixture.files = fixture.temp / "files";
    fs::create_directories(fixture.files / "album");
    fs::create_directories(fixture.files / "receive");
    std::ofstream(fixture.files / "notes.txt") << "notes";
    std::ofstream(fixture.files / "plan.txt") << "plan";
    if (const char* shots = std::getenv("TALLOWICK_DESKTOP_SHOTS"); shots && *shots) {
        fixture.shots = shots;
        fs::create_directories(fixture.shots);
    }

    // A display of its own (Xvfb picks a free number and writes it), the window manager on it.
    fixture.xvfb = std::make_unique<Merrowgate::Testing::ChildProcess>(
        FindProgram("Xvfb"), std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"},
        fixture.temp / "xvfb.log");
    const auto display = fixture.xvfb->ReadLine(20s);
    if (!display || display->empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ::setenv("DISPLAY", (":" + *display).c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No platform theme: Qt's own dialogs, never a desktop chooser.
    ::setenv("QT_QPA_PLATFORMTHEME", "none", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("QT_QUICK_BACKEND");
    fixture.wm = std::make_unique<Merrowgate::Testing::ChildProcess>(FindProgram("openbox"), std::vector<std::string>{"--sm-disable"},
                                                                    fixture.temp / "openbox.log");

    QGuiApplication app(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    qputenv("QT_QUICK_CONTROLS_UNIVERSAL_THEME", "Dark");
    QQuickStyle::setStyle(QStringLiteral("Universal"));
    Merrowgate::Log::SetMinimumLevel(Merrowgate::Log::Level::Verbose);
    // The window manager is up once it has named its desktops.
    if (!PumpUntil([] { return Xdotool({QStringLiteral("get_num_desktops")}, 2s).has_value(); }, 20s)) {
        std::fprintf(stderr, "openbox did not start\n");
        return 1;
    }

    fixture.harness = std::make_unique<ViewModelHarness>();
    fixture.ui = std::make_shared<QtUiServices>();
    auto deps = fixture.harness->Dependencies();
    deps.Ui = fixture.ui;
    fixture.vm = std::make_unique<MainWindowViewModel>(std::move(deps));
    fixture.harness->Drain();
    fixture.vm->SetRoomCode(QStringLiteral("K7Q2XZ"));
    fixture.vm->TryFire(AppTrigger::EnterRoom);
    fixture.peer = std::make_shared<FakePeerSession>(Merrowgate::Connection::Role::Server);
    fixture.peer->state = Merrowgate::Transfer::PeerState::Idle;
    TransferTestAccess::Connect(*fixture.vm, fixture.peer);
    fixture.harness->Drain();

    fixture.engine = std::make_unique<QQmlApplicationEngine>();
    fixture.engine->setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue(fixture.vm.get())},
                                          {QStringLiteral("ui"), QVariant::fromValue(fixture.ui.get())}});
    fixture.engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Tallowick/Views/MainWindow.qml")));
    fixture.window = fixture.engine->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(fixture.engine->rootObjects().first());
    if (!fixture.window) {
        std::fprintf(stderr, "the main window did not load\n");
        return 1;
    }
    fixture.ui->SetMainWindow(fixture.window);
    if (!WaitForWindow(QStringLiteral("Tallowick"))) {
        std::fprintf(stderr, "the main window did not show\n");
        return 1;
    }

    const int result = RUN_ALL_TESTS();

    fixture.vm->Dispose();
    fixture.ui->CancelAll();
    fixture.engine.reset();
    fixture.harness->Drain();
    fixture.vm.reset();
    fixture.wm->Stop();
    fixture.xvfb->Stop();
    desktop = nullptr;
    return result;
}
