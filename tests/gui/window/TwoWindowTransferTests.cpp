// Two desktop windows in one test process, each a real Application: its main view model over the production
// adapters (real peers, coordination client, stores), its own core threads and data folder, and its window
// built from the QML module. They meet through the development server on loopback, and the test drives the
// windows as a person does: Host, read the code from the waiting card, type it into the other lobby, Join,
// drop files on the drop zone, Send, Accept in the offer dialog, Pause, Resume, Cancel, and a restart of
// the receiving program in the middle of a batch.
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "App/Application.h"
#include "Shell/DataStore.h"
#include "Shell/EulaContent.h"
#include "Foundation/IpEndpoint.h"
#include "support/DevServerFixture.h"
#include "support/DropEvents.h"
#include "support/PeerPair.h"
#include "support/TempFolder.h"
#include "support/ViewModelHarness.h"

Q_IMPORT_QML_PLUGIN(TallowickPlugin)

namespace Merrowgate::Gui::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Merrowgate::Testing::TempFolder;

constexpr std::int64_t MiB = 1024 * 1024;

// Bytes that depend on their position: a piece written at a wrong offset or left out shows in the hash.
void WritePattern(const fs::path& path, std::int64_t length) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(MiB / 8);
    std::uint64_t word = path.filename().string().size();
    for (std::int64_t written = 0; written < length;) {
        for (auto& w : block) {
            ++word;
            w = (word * 0x9E3779B97F4A7C15ull) ^ (word >> 7);
        }
        const auto n = std::min<std::int64_t>(length - written, MiB);
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += n;
    }
}

// Every file under `source` (a file or a folder) has a twin under `copy` with the same bytes.
void ExpectSameBytes(const fs::path& source, const fs::path& copy) {
    std::vector<fs::path> files;
    if (fs::is_directory(source)) {
        for (const auto& entry : fs::recursive_directory_iterator(source))
            if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), source));
    } else {
        files.emplace_back();
    }
    ASSERT_FALSE(files.empty());
    for (const auto& relative : files) {
        const auto original = relative.empty() ? source : source / relative;
        const auto received = relative.empty() ? copy : copy / relative;
        SCOPED_TRACE(received.string());
        ASSERT_TRUE(fs::is_regular_file(received));
        EXPECT_EQ(fs::file_size(received), fs::file_size(original));
        EXPECT_EQ(Merrowgate::Testing::Sha256File(received.string()), Merrowgate::Testing::Sha256File(original.string()));
    }
}

// Every item below `root` (visual children and QObject children, so that delegates and dialogs count) whose
// objectName is `name`.
void Collect(QObject* root, const QString& name, QList<QObject*>& found) {
    if (!root) return;
    if (root->objectName() == name && !found.contains(root)) found.append(root);
    for (QObject* child : root->children()) Collect(child, name, found);
    if (auto* item = qobject_cast<QQuickItem*>(root))
        for (QQuickItem* child : item->childItems())
            if (child->parent() != root) Collect(child, name, found);
}

// The visible item of that name below `root`; else the first one found; else none.
QQuickItem* FindItem(QObject* root, const QString& name) {
    QList<QObject*> found;
    Collect(root, name, found);
    QQuickItem* any = nullptr;
    for (QObject* object : found) {
        auto* item = qobject_cast<QQuickItem*>(object);
        if (!item) continue;
        if (item->isVisible()) return item;
        if (!any) any = item;
    }
    return any;
}

bool IsShown(const QQuickItem* item) { return item && item->isVisible(); }
bool CanPress(const QQuickItem* item) { return item && item->isVisible() && item->isEnabled(); }

// A left click in the middle of the item, delivered to its window as the window system delivers it.
bool Press(QQuickItem* item) {
    if (!CanPress(item) || !item->window()) return false;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
}

QString Text(const QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

// Only the loopback address is offered to the peer (as an ordinary interface: loopback ones are left out).
Net::NetworkInterfaceProvider LoopbackOnly() {
    return [] { return std::vector<Net::NetworkInterfaceInfo>{{"test0", "test0", true, false, {IpAddress::LoopbackV4()}}}; };
}

// One desktop program: an Application over its own data folder, its main window shown.
class Program {
public:
    explicit Program(const fs::path& dataFolder)
        : app_(std::make_unique<Application>(ApplicationOptions{dataFolder, LoopbackOnly()})) {
        started_ = app_->Start({});
        if (auto* window = Quick()) started_ = started_ && QTest::qWaitForWindowExposed(window, 10'000);
    }
    ~Program() { Close(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Started() const { return started_; }
    MainWindowViewModel& Vm() const { return *app_->ViewModel(); }
    QQuickWindow* Quick() const { return app_ ? qobject_cast<QQuickWindow*>(app_->Window()) : nullptr; }
    // An item of the main window (or of a window it opened) by its objectName, within the named part when given.
    QQuickItem* Find(const QString& name, const QString& within = {}) const {
        QObject* root = Quick();
        if (!within.isEmpty()) root = FindItem(root, within);
        return FindItem(root, name);
    }
    // The incoming-offer dialog while it is open.
    QQuickWindow* OfferDialog() const {
        auto* window = Quick();
        if (!window) return nullptr;
        for (auto* dialog : window->findChildren<QQuickWindow*>(QStringLiteral("FileOfferDialog")))
            if (dialog->isVisible()) return dialog;
        return nullptr;
    }
    bool Activate() const {
        Quick()->requestActivate();
        return QTest::qWaitForWindowActive(Quick(), 5'000);
    }
    // Ends the program as closing its window does: dispose, let the core finish, delete, stop.
    // The view model goes within Shutdown, while the core's io_context still exists (deleted by QObject's
    // clean-up of the application's children, it would go after the io_context, holding core objects).
    void Close() {
        if (!app_) return;
        const QPointer<MainWindowViewModel> vm(app_->ViewModel());
        app_->Shutdown(0);
        EXPECT_TRUE(vm.isNull()) << "the view model outlived Shutdown";
        app_.reset();
    }

private:
    std::unique_ptr<Application> app_;
    bool started_ = false;
};

class TwoWindowTransferTest : public Merrowgate::Testing::DevServerFixture {
protected:
    void SetUp() override {
        setenv("TALLOWICK_SIGNALING_URL", Server().WebSocketBase().c_str(), 1);
        setenv("TALLOWICK_STUN_SERVER", "", 1);
        setenv("TALLOWICK_ACCOUNT_URL", (Server().HttpBase() + "/api/").c_str(), 1);
        setenv("TALLOWICK_UPDATE_URL", (Server().HttpBase() + "/updates/").c_str(), 1);
        Configure(senderData, 0);
        Configure(receiverData, 0);
    }
    void TearDown() override {
        receiver.reset();
        sender.reset();
    }

    // The settings a person has after accepting the terms; downloads limited to `limitMiBps` (0: none).
    void Configure(const TempFolder& data, double limitMiBps) {
        AppConfig config;
        config.AcceptedEulaHash = EulaContent::GetHash();
        config.ReceiverPath = (&data == &receiverData ? saveFolder : senderSaveFolder).Path().string();
        config.StunServer = "";
        config.IsDownloadLimitEnabled = limitMiBps > 0;
        config.DownloadLimitValue = limitMiBps;
        config.DownloadLimitUnit = AppConfig::MegabytesPerSecond;
        DataStore::Save(config, data.Path());
    }

    void OpenBoth() {
        sender = std::make_unique<Program>(senderData.Path());
        ASSERT_TRUE(sender->Started());
        ASSERT_NO_FATAL_FAILURE(OpenReceiver());
    }
    void OpenReceiver() {
        receiver = std::make_unique<Program>(receiverData.Path());
        ASSERT_TRUE(receiver->Started());
    }

    // Host in the sender's window, read the code from its waiting card, type it into the receiver's lobby
    // and press Join; both windows end in the room.
    void Meet() {
        ASSERT_TRUE(PumpUntil([&] { return CanPress(sender->Find("HostButton")) && CanPress(receiver->Find("JoinButton")); }, 15s));
        ASSERT_TRUE(Press(sender->Find("HostButton")));
        QString code;
        ASSERT_TRUE(PumpUntil([&] {
            code = Text(sender->Find("WaitingRoomCode", "WaitingCard"));
            return IsShown(sender->Find("WaitingCard")) && !code.isEmpty();
        }, 20s));
        QQuickItem* box = receiver->Find("RoomCodeBox");
        ASSERT_TRUE(CanPress(box));
        ASSERT_TRUE(receiver->Activate());
        box->forceActiveFocus();
        for (const QChar c : code) QTest::keyClick(receiver->Quick(), c.toLatin1());
        ASSERT_EQ(Text(box).toUpper(), code.toUpper());
        ASSERT_TRUE(Press(receiver->Find("JoinButton")));
        ASSERT_TRUE(PumpUntil([&] {
            return sender->Vm().State() == AppState::InRoom_Idle && receiver->Vm().State() == AppState::InRoom_Idle &&
                   IsShown(sender->Find("RoomView")) && IsShown(receiver->Find("RoomView"));
        }, 60s)) << ToString(sender->Vm().State()) << " / " << ToString(receiver->Vm().State()) << "; "
                 << sender->Vm().GlobalAlertText().toStdString() << receiver->Vm().GlobalAlertText().toStdString();
    }

    // Drops the paths on the sender's drop zone and presses Send.
    void DropAndSend(const std::vector<fs::path>& paths) {
        QList<QUrl> urls;
        for (const auto& path : paths) urls.append(QUrl::fromLocalFile(QString::fromStdString(path.string())));
        QQuickItem* zone = sender->Find("DropZone", "RoomView");
        ASSERT_TRUE(IsShown(zone));
        DropOnItem(zone, urls);
        ASSERT_TRUE(PumpUntil([&] { return sender->Vm().StagedItems().size() == static_cast<int>(paths.size()); }));
        ASSERT_TRUE(PumpUntil([&] { return CanPress(sender->Find("SendButton", "RoomView")); }));
        ASSERT_TRUE(Press(sender->Find("SendButton", "RoomView")));
    }

    // Waits for the receiver's offer dialog and presses Accept once the dialog allows it. Returns the
    // dialog's message.
    QString AcceptOffer() {
        QPointer<QQuickWindow> dialog;
        if (!PumpUntil([&] { return (dialog = receiver->OfferDialog()) != nullptr; }, 30s)) {
            ADD_FAILURE() << "no offer dialog";
            return {};
        }
        if (!QTest::qWaitForWindowExposed(dialog, 5'000)) ADD_FAILURE() << "the offer dialog is not shown";
        if (!PumpUntil([&] { return dialog && CanPress(FindItem(dialog, QStringLiteral("AcceptButton"))); }, 30s)) {
            ADD_FAILURE() << "Accept stays disabled: " << Text(FindItem(dialog, QStringLiteral("ErrorText"))).toStdString();
            return {};
        }
        const QString message = Text(FindItem(dialog, QStringLiteral("OfferMessage")));
        EXPECT_TRUE(Press(FindItem(dialog, QStringLiteral("AcceptButton"))));
        EXPECT_TRUE(PumpUntil([&] { return !dialog || !dialog->isVisible(); }));
        return message;
    }

    // What the receiver's window names as the received item.
    fs::path Received() const { return receiver->Vm().ReceivedOutputPath().toStdString(); }

    // Both transfer cards show the completed batch, and both windows rest in the room.
    static bool ShowsCompletion(const Program& program) {
        return IsShown(program.Find("CompleteBox", "TransferCard")) &&
               Text(program.Find("OutcomeText", "TransferCard")).startsWith(QStringLiteral("Transfer completed successfully."));
    }
    void WaitForCompletion(std::chrono::milliseconds deadline = 120s) {
        ASSERT_TRUE(PumpUntil([&] {
            return ShowsCompletion(*sender) && ShowsCompletion(*receiver) && !sender->Vm().SendFilesCommand()->IsRunning() &&
                   !sender->Vm().SendPendingTransferCommand()->IsRunning() && sender->Vm().State() == AppState::InRoom_Idle &&
                   receiver->Vm().State() == AppState::InRoom_Idle;
        }, deadline)) << ToString(sender->Vm().State()) << " / " << ToString(receiver->Vm().State()) << "; "
                      << sender->Vm().GlobalAlertText().toStdString() << receiver->Vm().GlobalAlertText().toStdString();
    }

    // The receiver's window shows a running transfer past `percent`.
    void WaitForProgress(double percent) {
        ASSERT_TRUE(PumpUntil([&] {
            return receiver->Vm().State() == AppState::InRoom_Transferring && IsShown(receiver->Find("ProgressGroup", "TransferCard")) &&
                   receiver->Vm().ProgressPercentage() > percent;
        }, 60s)) << ToString(receiver->Vm().State()) << " " << receiver->Vm().ProgressPercentage();
    }

    // A 96 MiB file sent from A to B with B's download limited to limitMiBps, until it is percent done.
    void StartLimitedTransfer(const fs::path& file, double limitMiBps, double percent) {
        WritePattern(file, 96 * MiB);
        Configure(receiverData, limitMiBps);
        ASSERT_NO_FATAL_FAILURE(OpenBoth());
        ASSERT_NO_FATAL_FAILURE(Meet());
        ASSERT_NO_FATAL_FAILURE(DropAndSend({file}));
        AcceptOffer();
        ASSERT_NO_FATAL_FAILURE(WaitForProgress(percent));
    }

    TempFolder senderData;
    TempFolder receiverData;
    TempFolder source;
    TempFolder saveFolder;
    TempFolder senderSaveFolder;
    std::unique_ptr<Program> sender;
    std::unique_ptr<Program> receiver;
};

TEST_F(TwoWindowTransferTest, DroppedFolderAndLargeFileArriveByteForByte) {
    const auto album = source / "album";
    WritePattern(album / "a.txt", 1000);
    WritePattern(album / "nested" / "deeper" / "b.bin", 300'000);
    WritePattern(album / "nested" / "c.bin", 70'000);
    WritePattern(album / "empty.dat", 0);
    const auto big = source / "big.bin";
    WritePattern(big, 200 * MiB);

    ASSERT_NO_FATAL_FAILURE(OpenBoth());
    ASSERT_NO_FATAL_FAILURE(Meet());
    ASSERT_NO_FATAL_FAILURE(DropAndSend({album, big}));
    const QString message = AcceptOffer();
    EXPECT_FALSE(message.startsWith(QStringLiteral("Resuming"))) << message.toStdString();
    ASSERT_NO_FATAL_FAILURE(WaitForCompletion());

    // Several items arrive together in one new folder inside the save folder.
    const fs::path received = Received();
    EXPECT_EQ(received.parent_path(), saveFolder.Path());
    ExpectSameBytes(album, received / "album");
    ExpectSameBytes(big, received / "big.bin");
    // A completed batch leaves nothing to resume on either side (the lists reload after the session went).
    EXPECT_TRUE(PumpUntil([&] { return IsShown(sender->Find("NoPendingNote", "TransferCard")); }));
    EXPECT_TRUE(PumpUntil([&] { return !receiver->Vm().HasPendingTransfers(); }));
}

TEST_F(TwoWindowTransferTest, PauseAndResumeOnTheReceiver) {
    const auto file = source / "paused.bin";
    ASSERT_NO_FATAL_FAILURE(StartLimitedTransfer(file, 24, 5));

    ASSERT_TRUE(Press(receiver->Find("PauseButton", "TransferCard")));
    ASSERT_TRUE(PumpUntil([&] {
        return receiver->Vm().State() == AppState::InRoom_Paused && sender->Vm().State() == AppState::InRoom_Paused;
    }, 20s));
    // Only the side that paused may resume.
    ASSERT_TRUE(PumpUntil([&] { return CanPress(receiver->Find("ResumeButton", "TransferCard")); }));
    EXPECT_FALSE(CanPress(sender->Find("ResumeButton", "TransferCard")));
    const double paused = receiver->Vm().ProgressPercentage();
    EXPECT_LT(paused, 100.0);

    ASSERT_TRUE(Press(receiver->Find("ResumeButton", "TransferCard")));
    ASSERT_NO_FATAL_FAILURE(WaitForCompletion());
    ExpectSameBytes(file, Received());
}

TEST_F(TwoWindowTransferTest, CancelOnTheSenderLeavesBothInTheRoom) {
    const auto file = source / "cancelled.bin";
    ASSERT_NO_FATAL_FAILURE(StartLimitedTransfer(file, 16, 5));

    ASSERT_TRUE(Press(sender->Find("CancelButton", "TransferCard")));
    ASSERT_TRUE(PumpUntil([&] {
        return sender->Vm().State() == AppState::InRoom_Idle && receiver->Vm().State() == AppState::InRoom_Idle &&
               !sender->Vm().SendFilesCommand()->IsRunning();
    }, 30s)) << ToString(sender->Vm().State()) << " / " << ToString(receiver->Vm().State());
    for (Program* program : {sender.get(), receiver.get()}) {
        EXPECT_TRUE(IsShown(program->Find("RoomView")));
        EXPECT_FALSE(IsShown(program->Find("ProgressGroup", "TransferCard")));
        EXPECT_FALSE(IsShown(program->Find("CompleteBox", "TransferCard")));
        EXPECT_TRUE(CanPress(program->Find("EndSessionButton", "RoomView")));
    }
    // The cancelled batch can be sent again: the staged file and the pending send are there.
    EXPECT_TRUE(PumpUntil([&] { return CanPress(sender->Find("SendButton", "RoomView")); }));
    EXPECT_TRUE(PumpUntil([&] { return IsShown(sender->Find("PendingSendRow", "TransferCard")); }));
    EXPECT_FALSE(fs::exists(saveFolder / "cancelled.bin"));
}

// The receiving program ends in the middle of a batch and starts again over the same data folder: its lobby
// lists the interrupted batch, the two meet again, the sender sends the pending batch, and the receiver
// resumes from the bytes it had staged.
TEST_F(TwoWindowTransferTest, TheReceiverRestartsMidTransferAndResumes) {
    const auto file = source / "resumed.bin";
    ASSERT_NO_FATAL_FAILURE(StartLimitedTransfer(file, 16, 20));

    receiver->Close();
    receiver.reset();
    ASSERT_TRUE(PumpUntil([&] {
        return sender->Vm().State() == AppState::Lobby && !sender->Vm().SendFilesCommand()->IsRunning();
    }, 30s)) << ToString(sender->Vm().State());
    ASSERT_TRUE(PumpUntil([&] { return IsShown(sender->Find("PendingRow", "LobbyPanel")); }));

    Configure(receiverData, 0); // the rest at full speed
    ASSERT_NO_FATAL_FAILURE(OpenReceiver());
    // The lobby lists the interrupted batch.
    ASSERT_TRUE(PumpUntil([&] { return IsShown(receiver->Find("PendingRow", "LobbyPanel")); }, 15s));
    EXPECT_TRUE(receiver->Vm().HasPendingTransfers());

    ASSERT_NO_FATAL_FAILURE(Meet());
    ASSERT_TRUE(PumpUntil([&] { return CanPress(sender->Find("PendingSendButton", "TransferCard")); }, 15s));
    ASSERT_TRUE(Press(sender->Find("PendingSendButton", "TransferCard")));
    const QString message = AcceptOffer();
    EXPECT_TRUE(message.startsWith(QStringLiteral("Resuming"))) << message.toStdString();
    ASSERT_NO_FATAL_FAILURE(WaitForCompletion());
    ExpectSameBytes(file, Received());
    EXPECT_TRUE(PumpUntil([&] { return IsShown(sender->Find("NoPendingNote", "TransferCard")); }));
    EXPECT_TRUE(PumpUntil([&] { return !receiver->Vm().HasPendingTransfers(); }));
}

} // namespace
} // namespace Merrowgate::Gui::Testing
