/*
 * Plays the remote side of a transfer for QML tests, against a main view model that sits in a
 * room. The constructor enters the first room, and each later enterRoom replaces the view model's
 * harness and the scripted peer together. Calls that imitate peer events act on the peer or
 * straight on the view model, then drain the dispatcher so that the queued reactions have run
 * before the test looks. Staged files and the dialogs' save folder share one temporary folder.
 */
#include "support/TransferViewHarness.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <filesystem>
#include <fstream>

#include "support/DropEvents.h"
#include "support/TransferTestAccess.h"
#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {

TransferViewHarness::TransferViewHarness(QObject* parent)
    : QObject(parent), temp_(std::make_unique<Merrowgate::Testing::TempFolder>()) {
    enterRoom();
}

// Dialogs go first because they hold a raw pointer to a harness's UI services and an executor from
// its view model. The temporary folder is a member and outlives all of this.
TransferViewHarness::~TransferViewHarness() {
    dialogs_.clear();
    harness_.reset();
    retired_.clear();
}

// Null once the destructor has dropped harness_, so a binding read during teardown gets no
// dangling pointer.
MainWindowViewModel* TransferViewHarness::Vm() const { return harness_ ? &harness_->Vm() : nullptr; }

void TransferViewHarness::enterRoom() {
    // Views of the last test may still be bound to the old view model until their deferred deletion: it
    // stays alive until the harness goes.
    if (harness_) retired_.push_back(std::move(harness_));
    harness_ = std::make_unique<ViewModelHarness>();
    auto& vm = harness_->Create();
    vm.SetRoomCode(QStringLiteral("K7Q2XZ"));
    vm.TryFire(AppTrigger::EnterRoom);
    // A new peer for each room, so peerCalls counts only what the current room's peer has
    // recorded. Its state is set before Connect, so the view model finds it idle when it wires the
    // handlers.
    peer_ = std::make_shared<FakePeerSession>(Connection::Role::Server);
    peer_->state = Transfer::PeerState::Idle;
    TransferTestAccess::Connect(vm, peer_);
    harness_->Drain();
    // Raised last: bindings that read vm again find a view model already in the room with its
    // peer.
    emit VmChanged();
}

void TransferViewHarness::peerTransition(int destination, int trigger) {
    peer_->Transition(static_cast<Transfer::PeerState>(destination), static_cast<Transfer::PeerTrigger>(trigger));
    harness_->Drain();
}

// Changes the fake only, with no event and no drain, so set it before the transition that should
// find it.
void TransferViewHarness::setPauseInitiator(int initiator) { peer_->pauseInitiator = static_cast<Transfer::PauseInitiator>(initiator); }

void TransferViewHarness::progress(double done, double total, double bytesPerSecond) {
    // The handler is called directly below, so the view model must be tracking progress first; a
    // handler already in place is kept.
    if (!peer_->progress) TransferTestAccess::TrackProgress(harness_->Vm());
    peer_->progress(Transfer::ProgressInfo::Running(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total), bytesPerSecond));
    harness_->Drain();
}

// Goes straight to the view model's completion handling; the peer takes no part.
void TransferViewHarness::outcome(int status) {
    TransferTestAccess::HandleOutcome(harness_->Vm(), static_cast<Transfer::FileTransferStatus>(status));
    harness_->Drain();
}

void TransferViewHarness::received(const QString& path) {
    peer_->OnReceiveCompleted.Raise(path.toStdString());
    harness_->Drain();
}

// Puts the record in the fake store, then runs the view model's own loading flow to its end so
// that it reads the store again. The total is fixed and the paths are not opened, so they need not
// exist.
void TransferViewHarness::addPendingSend(const QString& batchId, const QStringList& paths) {
    Transfer::PendingSendTransfer session;
    session.BatchId = batchId.toStdString();
    session.TotalBytes = 3670016;
    std::vector<std::string> list;
    for (const auto& p : paths) list.push_back(p.toStdString());
    session.Paths = list;
    session.Timestamp = "2026-12-17 08:30:00";
    harness_->sessions->sends.push_back(session);
    RunOnUi(harness_->Vm().Ui(), TransferTestAccess::LoadPending(harness_->Vm()));
}

void TransferViewHarness::sendFilesNow() {
    harness_->Vm().SendFilesCommand()->Execute();
    // Pumps until the peer has recorded a call, since the send flow may need several rounds of
    // events to reach it.
    PumpUntil([&] { return !peer_->calls.empty(); });
}

// The name may contain folders: "a/b.txt" creates "a" first. The stream closes on return, so the
// caller finds all the bytes on disk.
QString TransferViewHarness::makeFile(const QString& name, int bytes) {
    const auto path = temp_->Path() / name.toStdString();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(static_cast<std::size_t>(bytes), 'x');
    return QString::fromStdString(path.string());
}

QString TransferViewHarness::makeFolder(const QString& name) {
    const auto path = temp_->Path() / name.toStdString();
    std::filesystem::create_directories(path);
    return QString::fromStdString(path.string());
}

void TransferViewHarness::drop(QQuickItem* target, const QList<QUrl>& urls, const QString& text) {
    DropOnItem(target, urls, text);
    harness_->Drain();
}

// Lays the files end to end in one virtual range with exclusive ends: two names give 0 to 10 and
// 10 to 20, and a total of 20. Names enter the JSON verbatim, so they must need no escaping.
QObject* TransferViewHarness::offerDialog(const QStringList& names, bool calculating) {
    std::string files;
    std::int64_t start = 0;
    for (const QString& name : names) {
        if (!files.empty()) files += ",";
        files += "{\"RelativePath\":\"" + name.toStdString() + "\",\"Length\":10,\"VirtualStartByte\":" + std::to_string(start) +
                 ",\"VirtualEndByte\":" + std::to_string(start + 10) + ",\"LastWriteTimeUtc\":\"2025-05-01T08:00:00+00:00\"}";
        start += 10;
    }
    FileOfferDialogViewModel::Options options;
    options.FileCount = static_cast<std::int32_t>(names.size());
    options.TotalBytes = start;
    options.SaveFolder = temp_->Path().string();
    options.ManifestJson = "{\"BatchId\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\"TotalVirtualBytes\":" +
                           std::to_string(start) + ",\"Files\":[" + files + "]}";
    options.IsCalculating = calculating;
    options.Ui = harness_->ui.get();
    options.Executor = harness_->Vm().Ui();
    dialogs_.push_back(std::make_unique<FileOfferDialogViewModel>(std::move(options)));
    // Owned here: the engine must not collect it.
    QQmlEngine::setObjectOwnership(dialogs_.back().get(), QQmlEngine::CppOwnership);
    return dialogs_.back().get();
}

void TransferViewHarness::drain() { harness_->Drain(); }

// Counts by prefix, case-sensitively: "Send" would match both "Send" and "SendBatch".
int TransferViewHarness::peerCalls(const QString& call) const {
    int n = 0;
    for (const auto& c : peer_->calls)
        if (QString::fromStdString(c).startsWith(call)) ++n;
    return n;
}

} // namespace Merrowgate::Gui::Testing
