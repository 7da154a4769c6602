// Renders the main window in every state at the default and the minimum size and writes PNG files
// (scripts/screenshots.sh runs it under a virtual X server). Not a test: the pictures are for people.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <functional>

#include "ViewModels/FileOfferDialogViewModel.h"
#include "ViewModels/MainWindowViewModel.h"
#include "support/QmlTestHarness.h"
#include "support/TransferTestAccess.h"
#include "support/ViewModelHarness.h"

// The QML module's plugin is linked statically, so it has to be named here; otherwise the linker
// may drop its registration code and loading the views by their module would fail.
Q_IMPORT_QML_PLUGIN(TallowickPlugin)

using namespace Merrowgate::Gui;
using namespace Merrowgate::Gui::Testing;

namespace {

// One picture of the main window. Name is the stem of the PNG file and also the key by which main
// picks out the shots that need special steps, so renaming an entry can switch those steps off.
// State is the screen the harness goes to first.
struct Shot {
    const char* Name;
    AppState State;
    // May be empty. It runs before the window is created, so the QML sees the prepared state from
    // its first binding. It may reset the harness, as 01-eula does, so main fetches the view model
    // again after the call.
    std::function<void(MainWindowViewModel&, QmlTestHarness&)> Extra;
};

// Suspends until the message box is answered, which nobody does here: main starts it without
// waiting and calls CancelAll once the picture is saved. The services object must outlive the
// coroutine, which holds only a raw pointer to it.
asio::awaitable<void> ShowBox(QtUiServices* ui) {
    MessageBoxRequest request{"Unsupported Feature", "QUIC is not supported on this system.\nThe application will now close.",
                              MessageBoxButtons::Ok, MessageBoxIcon::Error};
    co_await ui->ShowMessageBoxAsync(std::move(request));
}

// Builds an account record whose long e-mail and workspace name strain the card's layout. The
// result is const and shared, so a changed account needs a new record.
std::shared_ptr<const SubscriptionInfo> LongAccount(const char* plan, bool active, const char* workspace) {
    SubscriptionInfo info;
    info.CachedEmail = "maximilian.alexander.von-hohenberg@a-rather-long-company-domain.example";
    info.PlanType = plan;
    info.HasActiveAccess = active;
    // Looks at the first character: "" leaves the optional workspace unset, so the card has none
    // to show. The pointer itself must not be null.
    if (*workspace) {
        info.Workspace = WorkspaceInfo{};
        info.Workspace->Name = workspace;
        info.Workspace->Settings = WorkspaceSettings{true, false, true, false, std::nullopt};
    }
    return std::make_shared<const SubscriptionInfo>(std::move(info));
}

// Returns once the window has presented the given number of frames, or after five seconds without
// telling the caller which of the two happened.
void WaitFrames(QQuickWindow* window, int frames) {
    int swapped = 0;
    auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { ++swapped; });
    PumpUntil([&] {
        // A scene in which nothing changes draws no new frames, so each poll requests one; without
        // this an idle screen would run into the time limit.
        window->update();
        return swapped >= frames;
    }, std::chrono::seconds(5));
    // The connected lambda refers to the local counter, so the connection must end before this
    // function returns.
    QObject::disconnect(connection);
}

// Files to stage (staging keeps existing paths only).
QStringList StagedSamples() {
    // Static, so the directory and its files last until the program ends and each call gives the
    // same paths. A local directory would be deleted on return, and staging would then find
    // nothing.
    static QTemporaryDir dir;
    QStringList paths;
    for (const char* name : {"quarterly-report-2026-final.pdf", "photos", "a-very-long-folder-name-for-the-design-review-assets"}) {
        const QString path = dir.path() + QLatin1Char('/') + QString::fromLatin1(name);
        // A dot in the name decides the kind: "quarterly-report-2026-final.pdf" becomes a file,
        // "photos" a folder.
        if (QString::fromLatin1(name).contains(QLatin1Char('.'))) {
            QFile file(path);
            // Opening for writing is enough to create the file; it stays empty and is closed when
            // the object goes out of scope.
            file.open(QIODevice::WriteOnly);
        } else {
            QDir().mkpath(path);
        }
        paths.append(path);
    }
    return paths;
}

// The incoming-transfer dialog on its own: 120 offered files, one with a direction override in its name.
int RenderOfferDialog(QQmlEngine& engine, const QString& out) {
    // The manifest is put together as text because the dialog's view model takes it as JSON. The
    // function returns 0 when the picture was saved and 1 otherwise, which main turns into the
    // exit code.
    std::string files;
    for (int i = 0; i < 120; ++i) {
        if (!files.empty()) files += ",";
        // U+202E makes the text after it run right to left: shown raw, this name would read
        // "invoiceexe.pdf" although the file ends in .exe. The other entries run from IMG_4000.jpg
        // to IMG_4119.jpg.
        const std::string name = i == 1 ? "invoice\u202Efdp.exe" : "photos/2026/IMG_" + std::to_string(4000 + i) + ".jpg";
        // The files lie end to end in one virtual byte range: entry 1 runs from 2400000 to
        // 4800000, and entry 119 ends at 288000000, which equals TotalVirtualBytes. A change to
        // the count or the length has to be made in the totals below too.
        files += "{\"RelativePath\":\"" + name + "\",\"Length\":2400000,\"VirtualStartByte\":" + std::to_string(i * 2400000LL) +
                 ",\"VirtualEndByte\":" + std::to_string((i + 1) * 2400000LL) + ",\"LastWriteTimeUtc\":\"2025-05-01T08:00:00+00:00\"}";
    }
    FileOfferDialogViewModel::Options options;
    options.FileCount = 120;
    options.TotalBytes = 120 * 2400000LL;
    options.SaveFolder = QDir::tempPath().toStdString();
    options.ManifestJson = "{\"BatchId\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\"TotalVirtualBytes\":" +
                           std::to_string(120 * 2400000LL) + ",\"Files\":[" + files + "]}";
    // The window gets a raw pointer to this object, so it has to outlive the window, which is
    // deleted before the function returns.
    FileOfferDialogViewModel dialogVm(std::move(options));
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Tallowick/Views/FileOfferDialog.qml")));
    QVariantMap properties{{QStringLiteral("dialogVm"), QVariant::fromValue(static_cast<QObject*>(&dialogVm))}};
    QObject* object = component.createWithInitialProperties(properties);
    auto* window = qobject_cast<QQuickWindow*>(object);
    // A load error gives a null object and a root that is not a window fails the cast, so one
    // check covers both.
    if (!window) {
        std::fprintf(stderr, "offer dialog: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    window->show();
    WaitFrames(window, 4);
    const QString file = QStringLiteral("%1/19-offer-dialog-550x450.png").arg(out);
    const bool saved = window->grabWindow().save(file);
    window->close();
    delete object;
    return saved ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // Qt Quick Controls fixes its style when the controls are first loaded, so this has to come
    // before any QML is created.
    QQuickStyle::setStyle(QStringLiteral("Universal"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(out);

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QmlTestHarness harness;
    harness.useProgramTimings(true);

    const std::vector<Shot> shots = {
        {"01-eula", AppState::Eula, [](auto&, auto& h) { h.reset(false, h.longText(60)); }},
        {"02-eula-updated", AppState::Eula, nullptr},
        {"03-lobby", AppState::Lobby, nullptr},
        {"03a-lobby-pending", AppState::Lobby, [](auto& vm, auto& h) {
             const QStringList samples = StagedSamples();
             Merrowgate::Transfer::PendingSendTransfer send;
             send.BatchId = "send1";
             // 3.5 MiB; the pending receive below is 2700 MiB, or about 2.64 GiB.
             send.TotalBytes = 3670016;
             send.Paths = std::vector<std::string>{samples[0].toStdString(), samples[1].toStdString()};
             send.Timestamp = "2026-12-17 08:30:00";
             h.Fakes().sessions->sends.push_back(send);
             Merrowgate::Transfer::PendingReceiveTransfer receive;
             receive.BatchId = "receive1";
             receive.TotalBytes = 2831155200;
             receive.FileCount = 120;
             receive.Timestamp = "2026-12-16 17:05:12";
             h.Fakes().sessions->receives.push_back(receive);
             // The load comes last because the fake store returns copies of the lists as they
             // stand when asked.
             RunOnUi(vm.Ui(), TransferTestAccess::LoadPending(vm));
         }},
        {"04-lobby-update-banner", AppState::Lobby, [](auto&, auto& h) { h.setUpdateAvailable(true); }},
        {"05-lobby-alert-error", AppState::Lobby,
         [](auto&, auto& h) { h.showBanner("Connection Error", "The room has expired. Host a new session to get a new code.", 3); }},
        {"06-lobby-alert-success", AppState::Lobby, [](auto&, auto& h) { h.showBanner("Done", "Everything went well.", 1); }},
        {"07-lobby-toasts", AppState::Lobby, nullptr},
        {"08-waiting", AppState::WaitingForConnection, [](auto& vm, auto&) {
             vm.SetRoomCode("K7Q2XZ");
             vm.SetRoomExpiryCountdown("9:58");
         }},
        {"09-room-idle", AppState::InRoom_Idle, nullptr},
        {"10-room-gathering", AppState::InRoom_Gathering, nullptr},
        {"11-room-negotiating", AppState::InRoom_Negotiating, nullptr},
        {"12-room-transferring", AppState::InRoom_Transferring, [](auto& vm, auto&) { vm.SetProgressPercentage(42); }},
        {"13-room-paused", AppState::InRoom_Paused, [](auto& vm, auto&) { vm.SetProgressPercentage(42); }},
        {"13a-room-staged", AppState::InRoom_Idle, [](auto& vm, auto&) {
             vm.SetRoomCode("K7Q2XZ");
             vm.AddStagedItems(StagedSamples());
         }},
        {"13b-room-offer-waiting", AppState::InRoom_Negotiating, [](auto& vm, auto&) {
             vm.SetRoomCode("K7Q2XZ");
             vm.AddStagedItems(StagedSamples());
             vm.SetIsSending(true);
             vm.SetStatusMessage("Waiting for peer to accept transfer...");
         }},
        {"13c-room-progress", AppState::InRoom_Transferring, [](auto& vm, auto&) {
             vm.SetRoomCode("K7Q2XZ");
             vm.SetProgressPercentage(42.5);
             // The text is not computed from the percentage, so the two are kept in step by hand:
             // 42.5% of 2.83 GB is 1.2 GB, and the remaining 1.63 GB at 11.4 MB/s takes a little
             // under two and a half minutes.
             vm.SetProgressText(QString::fromUtf8("42.5% \u2014 1.2 GB / 2.83 GB (11.4 MB/s) (2m 25s remaining)"));
         }},
        {"13d-room-paused-by-peer", AppState::InRoom_Paused, [](auto& vm, auto&) {
             vm.SetRoomCode("K7Q2XZ");
             vm.SetProgressPercentage(42.5);
             vm.SetProgressText(QString::fromUtf8("42.5% \u2014 1.2 GB / 2.83 GB"));
             vm.SetStatusMessage("Transfer paused by peer.");
         }},
        {"13e-room-complete", AppState::InRoom_Idle, [](auto& vm, auto&) {
             vm.SetRoomCode("K7Q2XZ");
             vm.SetReceivedOutputPath("/home/user/Desktop/photos");
             // The numbers agree when 1 GB is 1024 MB: 2.83 GB is about 2898 MB, which over 250
             // seconds gives 11.59 MB/s.
             vm.SetSuccessMessage("Transfer completed successfully. (2.83 GB transferred in 4m 10s (11.59 MB/s average))");
         }},
        {"14-account", AppState::Account, nullptr},
        {"15-two-factor", AppState::TwoFactorVerification, nullptr},
        {"16-settings", AppState::Settings, nullptr},
        {"17-about", AppState::About, nullptr},
        {"18-lobby-message-box", AppState::Lobby, nullptr},
        // The account card's signed-in faces with long texts, and the speed-limits window over the room.
        {"19-account-paid", AppState::Account, [](auto& vm, auto&) { vm.SetSubscriptionInfo(LongAccount("pro", true, "")); }},
        {"20-account-free", AppState::Account, [](auto& vm, auto&) { vm.SetSubscriptionInfo(LongAccount("free", false, "")); }},
        {"21-account-workspace", AppState::Account, [](auto& vm, auto&) {
             vm.SetSubscriptionInfo(LongAccount("pro", true, "Research and Development Department of the Northern Division"));
         }},
        {"22-speed-limits-window", AppState::InRoom_Idle, nullptr},
    };
    const std::vector<QSize> sizes = {{1000, 580}, {820, 520}};

    int written = 0;
    for (const auto& shot : shots) {
        // Each size gets its own prepared state and a new window, so nothing from the first
        // picture's window carries over into the second.
        for (const QSize& size : sizes) {
            if (std::string(shot.Name) == "02-eula-updated") {
                harness.reset(false);
            } else {
                harness.goTo(static_cast<int>(shot.State));
            }
            // Set after the reset above, so that it lands on the view model the harness holds from
            // then on.
            if (std::string(shot.Name) == "02-eula-updated") harness.Vm()->SetIsEulaUpdate(true);
            MainWindowViewModel* vm = harness.Vm();
            if (shot.Extra) shot.Extra(*vm, harness);
            vm = harness.Vm();

            QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Tallowick/Views/MainWindow.qml")));
            QVariantMap properties{{QStringLiteral("vm"), QVariant::fromValue(vm)},
                                   {QStringLiteral("ui"), QVariant::fromValue(harness.Ui())}};
            QObject* object = component.createWithInitialProperties(properties);
            auto* window = qobject_cast<QQuickWindow*>(object);
            if (!window) {
                std::fprintf(stderr, "%s: %s\n", shot.Name, qPrintable(component.errorString()));
                return 1;
            }
            // Sized before it is shown, so the first frame is already laid out at the size being
            // pictured.
            window->resize(size);
            window->show();
            WaitFrames(window, 3);
            if (std::string(shot.Name) == "07-lobby-toasts") {
                vm->ShowToast("Success", "Invite code copied to clipboard.", NotificationType::Success);
                vm->ShowToast("Transfer Paused", "The file transfer has been paused.", NotificationType::Warning);
                vm->ShowToast("Error", "Please enter an invite code.", NotificationType::Error);
                vm->ShowToast("Transfer Started", "File transfer in progress.", NotificationType::Information);
                vm->ShowToast("Fifth", "waits for a place", NotificationType::Information);
                harness.drain();
            }
            if (std::string(shot.Name) == "18-lobby-message-box") {
                // Spawned rather than awaited: the coroutine does not finish while the box is
                // open, and the box has to be open for the picture.
                SpawnOnUi(vm->Ui(), ShowBox(harness.Ui()), "[Screenshots] Message box");
            }
            WaitFrames(window, 4);
            QImage image = window->grabWindow();
            if (std::string(shot.Name) == "22-speed-limits-window") {
                QQmlComponent limits(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Tallowick/Views/SpeedLimitsWindow.qml")));
                // Destroyed at the end of this block, before the main window it is tied to is
                // closed. The grabbed image is independent of the window and remains valid.
                std::unique_ptr<QObject> limitsObject(limits.createWithInitialProperties({{QStringLiteral("vm"), QVariant::fromValue(vm)}}));
                auto* limitsWindow = qobject_cast<QQuickWindow*>(limitsObject.get());
                if (!limitsWindow) {
                    std::fprintf(stderr, "%s: %s\n", shot.Name, qPrintable(limits.errorString()));
                    return 1;
                }
                limitsWindow->setTransientParent(window);
                limitsWindow->show();
                WaitFrames(limitsWindow, 4);
                image = limitsWindow->grabWindow();
            }
            // For example, shot 03-lobby at the first size gives
            // "screenshots/03-lobby-1000x580.png" when no folder was passed.
            const QString file = QStringLiteral("%1/%2-%3x%4.png").arg(out, QString::fromLatin1(shot.Name)).arg(size.width()).arg(size.height());
            if (!image.save(file)) {
                std::fprintf(stderr, "could not write %s\n", qPrintable(file));
                return 1;
            }
            ++written;
            // Ends what is still open in the window services, such as the message box of shot 18,
            // while the window still exists.
            harness.Ui()->CancelAll();
            window->close();
            // Deleted at once rather than with deleteLater, so that no binding of this window is
            // left when the next round changes or replaces the view model.
            delete object;
        }
    }
    // Rendered once, at its own size. With 28 shots at two sizes, a full run counts 57 pictures.
    if (RenderOfferDialog(engine, out) != 0) return 1;
    ++written;
    std::printf("%d screenshots written to %s\n", written, qPrintable(out));
    return 0;
}
