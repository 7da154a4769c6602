// The pickers and the incoming-offer dialog as a person meets them: real top-level windows under a virtual
// X server with a window manager, driven by real clicks and keys (xdotool). The program's main window runs
// over fakes of the core in a room; without a platform theme files and folders are picked in the program's
// own chooser, in a window of its own over the window that opened it.
//
// The test starts its own Xvfb (on a free display it picks itself) and openbox, and ends them; it reports
// itself skipped (exit code 77) when one of Xvfb, openbox and xdotool is missing.
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QtQml/qqmlextensionplugin.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Adapters/QtUiServices.h"
#include "Foundation/Log.h"
#include "ViewModels/FileOfferDialogViewModel.h"
#include "ViewModels/MainWindowViewModel.h"
#include "support/ChildProcess.h"
#include "support/GuiFakes.h"
#include "support/TempFolder.h"
#include "support/TransferTestAccess.h"
#include "support/ViewModelHarness.h"
#include "ViewModels/TransferTestData.h"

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
    fs::path home;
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
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QByteArray error = process.readAllStandardError().trimmed();
        if (!error.isEmpty()) std::fprintf(stderr, "xdotool %s: %s\n", qPrintable(arguments.join(QLatin1Char(' '))), error.constData());
        return std::nullopt;
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The id of the visible top-level window with exactly that title, once it is shown. A search that fails
// (a window went away while xdotool looked at it) is repeated until the time-out.
std::optional<QString> WaitForWindow(const QString& title) {
    std::optional<QString> found;
    PumpUntil([&] {
        auto ids = Xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                            QStringLiteral("--name"), QStringLiteral("^") + title + QStringLiteral("$")});
        if (ids && !ids->isEmpty()) found = ids->split(QLatin1Char('\n')).first();
        return found.has_value();
    }, WindowTimeout);
    return found;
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

// A real click at the centre of the item, on the screen; with a modifier key held ("ctrl", "shift") when
// one is named.
bool Click(QQuickItem* item, const QString& modifier = {}) {
    if (!item) return false;
    const QPointF centre = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2));
    QStringList arguments{QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(qRound(centre.x())),
                          QString::number(qRound(centre.y()))};
    if (!modifier.isEmpty()) arguments << QStringLiteral("keydown") << modifier;
    arguments << QStringLiteral("click") << QStringLiteral("1");
    if (!modifier.isEmpty()) arguments << QStringLiteral("keyup") << modifier;
    return Xdotool(arguments).has_value();
}

void Shot(const char* name) {
    if (desktop->shots.empty()) return;
    PumpUntil([] { return false; }, 300ms); // let the windows paint; only for the pictures
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString((desktop->shots / name).string() + ".png"));
}

QStringList Staged() { return desktop->vm->StagedItems(); }

// Picks by the path typed into the picker's location field (ctrl+l), then Return to open it.
bool PickByPath(const QString& pickerTitle, const fs::path& path) {
    auto id = WaitForWindow(pickerTitle);
    if (!id) return false;
    Shot("picker-open");
    return Keys(*id, {QStringLiteral("ctrl+l")}) && Type(QString::fromStdString(path.string())) &&
           Keys(*id, {QStringLiteral("Return")});
}

// The visible item under the object (items and their QObject children, so popups too) with that
// objectName, or with that text when the name is empty.
QQuickItem* FindItem(QObject* root, const QString& name, const QString& text = {}) {
    if (auto* item = qobject_cast<QQuickItem*>(root); item && item->isVisible()) {
        if (!name.isEmpty() ? item->objectName() == name : item->property("text").toString() == text) return item;
        for (QQuickItem* child : item->childItems())
            if (auto* found = FindItem(child, name, text)) return found;
    }
    for (QObject* child : root->children())
        if (auto* found = FindItem(child, name, text)) return found;
    return nullptr;
}

QQuickWindow* VisibleWindow(const QString& objectName, const QString& title = {}) {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->objectName() == objectName && window->isVisible() && (title.isEmpty() || window->title() == title))
            return qobject_cast<QQuickWindow*>(window);
    }
    return nullptr;
}

// Picks a folder: the location field opens the parent folder, a click selects the folder in the list, and
// "Open" takes it.
bool PickFolder(const QString& pickerTitle, const fs::path& folder) {
    auto id = WaitForWindow(pickerTitle);
    if (!id) return false;
    Shot("folder-picker-open");
    if (!Keys(*id, {QStringLiteral("ctrl+l")}) || !Type(QString::fromStdString(folder.parent_path().string())) ||
        !Keys(*id, {QStringLiteral("Return")}))
        return false;
    QQuickWindow* picker = VisibleWindow(QStringLiteral("PickerWindow"), pickerTitle);
    if (!picker) return false;
    const QString name = QString::fromStdString(folder.filename().string());
    if (!PumpUntil([&] { return FindItem(picker, {}, name) != nullptr; }, WindowTimeout)) return false;
    if (!Click(FindItem(picker, {}, name))) return false;
    Shot("folder-picker-selected");
    return Click(FindItem(picker, {}, QStringLiteral("Open")));
}

// Closes what a failed test may have left open: pickers, and an offer (withdrawn by the peer).
void CloseLeftovers() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->objectName() == QLatin1String("PickerWindow") && window->isVisible()) window->close();
    }
}

void EndOffer();

class PickerDesktopTest : public testing::Test {
protected:
    void TearDown() override {
        CloseLeftovers();
        EndOffer();
    }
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

// The files chooser opens in the home folder (the program runs in another folder), and its typed path
// takes it to the folder of files. Its window, with the rows of that folder shown.
QQuickWindow* OpenFilesChooserAt(const fs::path& folder) {
    const QString title = QStringLiteral("Select files to send");
    auto id = WaitForWindow(title);
    if (!id) return nullptr;
    QQuickWindow* picker = VisibleWindow(QStringLiteral("PickerWindow"), title);
    if (!picker) return nullptr;
    auto* path = FindItem(picker, QStringLiteral("FolderPathField"));
    EXPECT_TRUE(path);
    if (!path) return nullptr;
    EXPECT_EQ(path->property("text").toString().toStdString(), desktop->home.string());
    Shot("files-chooser-home");
    if (!Keys(*id, {QStringLiteral("ctrl+l")}) || !Type(QString::fromStdString(folder.string())) ||
        !Keys(*id, {QStringLiteral("Return")}))
        return nullptr;
    if (!PumpUntil([&] { return FindItem(picker, {}, QStringLiteral("notes.txt")) != nullptr; }, WindowTimeout))
        return nullptr;
    return picker;
}

// Several files picked at once with real clicks: each step a click on a file's row with a modifier key
// held or none; then "Open" or the Return key takes the selection. (One test over a table: the last test of
// the suite closes the main window, and parameterised suites would run after it.)
struct MultiPickCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> clicks; // file name, modifier
    bool byReturn;
    std::vector<const char*> staged;
};

TEST_F(PickerDesktopTest, BrowseFilesStagesEveryPickedFile) {
    const MultiPickCase cases[] = {
        {"ctrl-click", {{"notes.txt", ""}, {"plan.txt", "ctrl"}, {"photo-2.jpg", "ctrl"}}, false,
         {"notes.txt", "photo-2.jpg", "plan.txt"}},
        {"shift-click", {{"photo-1.jpg", ""}, {"photo-3.jpg", "shift"}}, true,
         {"photo-1.jpg", "photo-2.jpg", "photo-3.jpg"}},
        {"ctrl-click-off-again", {{"notes.txt", ""}, {"plan.txt", "ctrl"}, {"notes.txt", "ctrl"}}, false, {"plan.txt"}},
    };
    for (const MultiPickCase& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->vm->ClearStagedItemsCommand()->Execute();
        ASSERT_TRUE(desktop->vm->BrowseFilesCommand()->Execute());
        QQuickWindow* picker = OpenFilesChooserAt(desktop->files);
        ASSERT_TRUE(picker);
        for (const auto& [file, modifier] : c.clicks)
            ASSERT_TRUE(Click(FindItem(picker, {}, QString::fromLatin1(file)), QString::fromLatin1(modifier))) << file;
        Shot((std::string("files-chooser-") + c.name).c_str());
        EXPECT_TRUE(Staged().isEmpty());
        if (c.byReturn) {
            auto id = WaitForWindow(QStringLiteral("Select files to send"));
            ASSERT_TRUE(id);
            ASSERT_TRUE(Keys(*id, {QStringLiteral("Return")}));
        } else {
            ASSERT_TRUE(Click(FindItem(picker, QStringLiteral("ChooserOpenButton"))));
        }
        ASSERT_TRUE(PumpUntil([] { return !Staged().isEmpty(); }, WindowTimeout));
        QStringList expected;
        for (const char* file : c.staged) expected << QString::fromStdString((desktop->files / file).string());
        QStringList staged = Staged();
        staged.sort();
        EXPECT_EQ(staged, expected);
        EXPECT_TRUE(WaitForNoWindow(QStringLiteral("Select files to send")));
    }
}

TEST_F(PickerDesktopTest, BrowseFoldersStagesThePickedFolder) {
    ASSERT_TRUE(desktop->vm->BrowseFoldersCommand()->Execute());
    ASSERT_TRUE(PickFolder(QStringLiteral("Select folders to send"), desktop->files / "album"));
    ASSERT_TRUE(PumpUntil([] { return !Staged().isEmpty(); }, WindowTimeout));
    EXPECT_EQ(Staged(), QStringList{QString::fromStdString((desktop->files / "album").string())});
    EXPECT_TRUE(WaitForNoWindow(QStringLiteral("Select folders to send")));
}

// An incoming offer with its dialog open (two files, or that many more); the dialog's view model.
FileOfferDialogViewModel* Offer(int moreFiles = 0) {
    auto& peer = *desktop->peer;
    peer.completed = std::make_shared<OneShot<Transfer::FileTransferStatus>>();
    peer.decisions.clear();
    peer.Transition(PS::Negotiating, PT::OfferReceived);
    std::vector<std::pair<std::string, std::int64_t>> files{{"写真/さくら.jpg", 10}, {"notes 🙂.txt", 10}};
    for (int i = 0; i < moreFiles; ++i) files.emplace_back("photos/IMG_" + std::to_string(4000 + i) + ".jpg", 2400000);
    peer.OnBatchOffered.Raise(TestBatchId, static_cast<std::int32_t>(files.size()), 20 + moreFiles * 2400000LL,
                              ManifestJson(files));
    if (!PumpUntil([] { return TransferTestAccess::Dialog(*desktop->vm) != nullptr; }, WindowTimeout)) return nullptr;
    if (!WaitForWindow(QStringLiteral("Incoming Transfer"))) return nullptr;
    return TransferTestAccess::Dialog(*desktop->vm);
}

QQuickWindow* OfferWindow() { return VisibleWindow(QStringLiteral("FileOfferDialog")); }

QQuickItem* OfferItem(const char* name) {
    auto* window = OfferWindow();
    return window ? FindItem(window->contentItem(), QString::fromLatin1(name)) : nullptr;
}

// The peer withdraws the offer: the dialog closes (rejected) and the room is idle again.
void EndOffer() {
    if (OfferWindow()) {
        desktop->peer->Transition(PS::Idle, PT::Cancel);
        desktop->harness->Drain();
    }
    WaitForNoWindow(QStringLiteral("Incoming Transfer"));
}

TEST_F(PickerDesktopTest, ChangeFolderPicksTheReceiveFolderOverTheDialog) {
    TransferTestAccess::SetReceiverPath(*desktop->vm, (desktop->files / "missing").string());
    auto* dialog = Offer();
    ASSERT_NE(dialog, nullptr);
    // A missing stored folder falls back to the desktop folder: accepting is possible at once.
    EXPECT_EQ(dialog->SavePath().toStdString(), (desktop->home / "Desktop").string());
    EXPECT_TRUE(dialog->CanAccept());
    Shot("offer-dialog");

    ASSERT_TRUE(Click(OfferItem("ChangeFolderButton")));
    ASSERT_TRUE(PickFolder(QStringLiteral("Select folder to save files"), desktop->files / "receive"));
    ASSERT_TRUE(PumpUntil([&] { return dialog->SavePath() == QString::fromStdString((desktop->files / "receive").string()); },
                          WindowTimeout));
    EXPECT_TRUE(dialog->CanAccept());
    EXPECT_TRUE(WaitForNoWindow(QStringLiteral("Select folder to save files")));

    ASSERT_TRUE(Click(OfferItem("AcceptButton")));
    ASSERT_TRUE(PumpUntil([] { return !desktop->peer->decisions.empty(); }, WindowTimeout));
    EXPECT_TRUE(desktop->peer->decisions.front().Accepted);
    EXPECT_EQ(desktop->peer->decisions.front().SaveFolder, (desktop->files / "receive").string());
    EXPECT_TRUE(WaitForNoWindow(QStringLiteral("Incoming Transfer")));
    desktop->peer->completed->TryComplete(Transfer::FileTransferStatus::CancelledOffer);
    desktop->peer->Transition(PS::Idle, PT::Cancel);
    desktop->harness->Drain();
}

TEST_F(PickerDesktopTest, TheOfferedFilesKeepRowsBesideTheScrollBar) {
    ASSERT_NE(Offer(60), nullptr);
    QQuickItem* list = OfferItem("FilesScrollViewer");
    QQuickItem* bar = OfferItem("FilesScrollBar");
    QQuickItem* row = OfferItem("FileRow");
    ASSERT_TRUE(list && bar && row);
    // The window manager can map the dialog at a smaller size first: wait for the size it gives the window.
    PumpUntil([&] { return list->height() >= 5 * row->height(); }, WindowTimeout);
    Shot("offer-dialog-60-files");
    EXPECT_GE(list->height(), 5 * row->height());
    // The size column ends where the bar begins.
    EXPECT_LE(row->mapToItem(list, QPointF(row->width(), 0)).x(), bar->mapToItem(list, QPointF(0, 0)).x());
}

TEST_F(PickerDesktopTest, APickerClosesWithItsDialogAndGivesNothing) {
    TransferTestAccess::SetReceiverPath(*desktop->vm, (desktop->files / "receive").string());
    auto* dialog = Offer();
    ASSERT_NE(dialog, nullptr);
    const QPointer<FileOfferDialogViewModel> watched(dialog);
    int pickId = 0;
    const auto requested = QObject::connect(desktop->ui.get(), &QtUiServices::PickRequested,
                                            [&](int id, const QString&, int, const QString&, QWindow*) { pickId = id; });
    ASSERT_TRUE(Click(OfferItem("ChangeFolderButton")));
    QObject::disconnect(requested);
    auto picker = WaitForWindow(QStringLiteral("Select folder to save files"));
    ASSERT_TRUE(picker);
    Shot("picker-over-dialog");

    // The sender withdraws while the picker is open: dialog and picker close, the offer stays rejected.
    EndOffer();
    EXPECT_TRUE(WaitForNoWindow(QStringLiteral("Select folder to save files")));
    EXPECT_TRUE(PumpUntil([&] { return watched.isNull(); }, WindowTimeout));
    // Nothing the closed picker could still answer reaches anything.
    ASSERT_NE(pickId, 0);
    desktop->ui->CompletePick(pickId, {QUrl::fromLocalFile(QString::fromStdString(desktop->files.string())).toString()});
    desktop->harness->Drain();
    EXPECT_TRUE(desktop->peer->decisions.empty() || !desktop->peer->decisions.front().Accepted);
    EXPECT_TRUE(desktop->window->isVisible());
}

// Last: closing the main window while the offer waits rejects it and closes the program's windows.
TEST_F(PickerDesktopTest, ZClosingTheMainWindowRejectsTheWaitingOffer) {
    auto* dialog = Offer();
    ASSERT_NE(dialog, nullptr);
    auto main = WaitForWindow(QStringLiteral("Tallowick"));
    ASSERT_TRUE(main);
    // The rejection reaches the peer within the close itself: the program ends right after it, before any
    // work still queued would run.
    std::optional<std::size_t> decisionsAtClose;
    const auto hidden = QObject::connect(desktop->window, &QWindow::visibleChanged, [&](bool visible) {
        if (!visible && !decisionsAtClose) decisionsAtClose = desktop->peer->decisions.size();
    });
    // The window manager's close (alt+F4 in openbox) on the main window, not on the dialog.
    ASSERT_TRUE(Keys(*main, {QStringLiteral("alt+F4")}));
    ASSERT_TRUE(PumpUntil([] { return !desktop->window->isVisible(); }, WindowTimeout));
    QObject::disconnect(hidden);
    EXPECT_EQ(decisionsAtClose, std::optional<std::size_t>(1));
    EXPECT_TRUE(WaitForNoWindow(QStringLiteral("Incoming Transfer")));
    ASSERT_FALSE(desktop->peer->decisions.empty());
    EXPECT_FALSE(desktop->peer->decisions.front().Accepted);
    desktop->harness->Drain();
    EXPECT_GE(desktop->peer->leaves + desktop->peer->disposals, 1);
}

} // namespace
} // namespace Merrowgate::Gui::Testing

using namespace Merrowgate::Gui;
using namespace Merrowgate::Gui::Testing;

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (const char* tool : {"Xvfb", "openbox", "xdotool"}) {
        if (FindProgram(tool).empty()) {
            // In the form of a skipped GoogleTest, for scripts/skipped-reasons.sh.
            std::printf("PickerDesktopTests.cpp: Skipped\n%s is not installed (the picker tests need Xvfb, openbox and "
                        "xdotool: scripts/install-deps.sh)\n[  SKIPPED ] gui_desktop_tests (0 ms)\n", tool);
            return 77;
        }
    }
    Desktop fixture;
    desktop = &fixture;
    const fs::path home = fixture.home = fixture.temp / "home";
    fs::create_directories(home / "Desktop");
    fixture.files = fixture.temp / "files";
    fs::create_directories(fixture.files / "album");
    fs::create_directories(fixture.files / "receive");
    std::ofstream(fixture.files / "notes.txt") << "notes";
    std::ofstream(fixture.files / "plan.txt") << "plan";
    for (const char* photo : {"photo-1.jpg", "photo-2.jpg", "photo-3.jpg"}) std::ofstream(fixture.files / photo) << photo;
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
    // No platform theme: Qt's own dialogs, never a desktop chooser. (TALLOWICK_DESKTOP_THEME=gtk3 shows the
    // GTK chooser instead, to look at by hand with the screenshots; the tests then do not pass.)
    const char* theme = std::getenv("TALLOWICK_DESKTOP_THEME");
    ::setenv("QT_QPA_PLATFORMTHEME", theme && *theme ? theme : "none", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("QT_QUICK_BACKEND");
    fixture.wm = std::make_unique<Merrowgate::Testing::ChildProcess>(FindProgram("openbox"), std::vector<std::string>{"--sm-disable"},
                                                                    fixture.temp / "openbox.log");

    QGuiApplication app(argc, argv);
    // Everything made on the way goes before the application object, also on an early return.
    struct Cleanup {
        Desktop& fixture;
        ~Cleanup() {
            if (fixture.vm) fixture.vm->Dispose();
            if (fixture.ui) fixture.ui->CancelAll();
            fixture.engine.reset();
            if (fixture.harness) fixture.harness->Drain();
            fixture.vm.reset();
            fixture.ui.reset();
            fixture.harness.reset();
            if (fixture.wm) fixture.wm->Stop();
            if (fixture.xvfb) fixture.xvfb->Stop();
            desktop = nullptr;
        }
    } cleanup{fixture};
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
    fixture.engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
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

    return RUN_ALL_TESTS();
}
