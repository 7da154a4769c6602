#pragma once
// What the transfer view tests reach as the context property `transfers`: a main view model of its own in
// the room with a scripted peer, files to stage, drops sent as real drag-and-drop events, and offer
// dialogs' view models.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <vector>

#include "ViewModels/FileOfferDialogViewModel.h"
#include "ViewModels/MainWindowViewModel.h"
#include "support/GuiFakes.h"
#include "support/TempFolder.h"

class QQuickItem;

namespace Merrowgate::Gui::Testing {

class ViewModelHarness;

class TransferViewHarness final : public QObject {
    Q_OBJECT
    Q_PROPERTY(Merrowgate::Gui::MainWindowViewModel* vm READ Vm NOTIFY VmChanged)

public:
    explicit TransferViewHarness(QObject* parent = nullptr);
    ~TransferViewHarness() override;

    MainWindowViewModel* Vm() const;

    // A fresh view model in the room (InRoom_Idle) with an idle scripted peer.
    Q_INVOKABLE void enterRoom();
    // The peer's transition (PeerState, PeerTrigger as numbers), as the engine raises it.
    Q_INVOKABLE void peerTransition(int destination, int trigger);
    Q_INVOKABLE void setPauseInitiator(int initiator);
    Q_INVOKABLE void progress(double done, double total, double bytesPerSecond);
    Q_INVOKABLE void outcome(int status);
    Q_INVOKABLE void received(const QString& path);
    Q_INVOKABLE void addPendingSend(const QString& batchId, const QStringList& paths);
    Q_INVOKABLE void sendFilesNow();
    // A file of that many bytes in the harness's temporary folder; its absolute path.
    Q_INVOKABLE QString makeFile(const QString& name, int bytes);
    Q_INVOKABLE QString makeFolder(const QString& name);
    // Drags data over the item and drops it there (urls and/or text), as a window system does.
    Q_INVOKABLE void drop(QQuickItem* target, const QList<QUrl>& urls, const QString& text);
    // An offer dialog's view model for the given file names (10 bytes each); owned by the harness.
    Q_INVOKABLE QObject* offerDialog(const QStringList& names, bool calculating);
    Q_INVOKABLE void drain();
    Q_INVOKABLE int peerCalls(const QString& call) const;

signals:
    void VmChanged();

private:
    std::unique_ptr<ViewModelHarness> harness_;
    std::vector<std::unique_ptr<ViewModelHarness>> retired_;
    std::shared_ptr<FakePeerSession> peer_;
    std::unique_ptr<Merrowgate::Testing::TempFolder> temp_;
    std::vector<std::unique_ptr<FileOfferDialogViewModel>> dialogs_;
};

} // namespace Merrowgate::Gui::Testing
