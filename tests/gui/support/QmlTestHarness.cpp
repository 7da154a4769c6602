/*
 * Builds a view model over fakes for each scenario, puts it in a wanted state and lets QML reach
 * it. Options such as the staged update and the timings are read once, when reset builds the next
 * view model, so they must be set before that call. goTo and setUpdateAvailable both go through
 * reset, then fire triggers or pump until the result shows. A replaced view model is retired
 * instead of destroyed, so references to it outlast the switch.
 */
#include "support/QmlTestHarness.h"

#include "support/ViewModelHarness.h"

#include <QDirIterator>
#include <QPointer>

#include <filesystem>
#include <fstream>

namespace Merrowgate::Gui::Testing {

// The reset here gives harness_ a value from the start, which is why the other methods use it
// without a null check.
QmlTestHarness::QmlTestHarness(QObject* parent) : QObject(parent), ui_(std::make_unique<QtUiServices>()) { reset(true); }

QmlTestHarness::~QmlTestHarness() = default;

MainWindowViewModel* QmlTestHarness::Vm() const { return harness_ ? &harness_->Vm() : nullptr; }

void QmlTestHarness::reset(bool eulaAccepted, const QString& eulaText) {
    auto next = std::make_unique<ViewModelHarness>();
    // The fakes are filled in before Create, so the view model starts out with these settings,
    // texts and timings.
    next->eulaText = eulaText.toStdString();
    next->updater->staged = stageUpdate_;
    if (programTimings_) next->timings = ViewModelTimings{};
    if (!eulaAccepted) next->settings->stored.AcceptedEulaHash.clear();
    next->Create();
    // After the swap next holds the previous harness, which is null on the constructor's call,
    // hence the test before retiring it. The signal comes last, so a binding that reads vm again
    // gets the new one.
    std::swap(harness_, next);
    if (next) retired_.push_back(std::move(next));
    emit VmChanged();
}

void QmlTestHarness::goTo(int state) {
    const auto s = static_cast<AppState>(state);
    // Cleared before reset copies it to the updater; otherwise an earlier setUpdateAvailable(true)
    // would carry over into this scenario.
    stageUpdate_ = false;
    reset(s != AppState::Eula);
    auto& vm = harness_->Vm();
    using T = AppTrigger;
    // Each path starts at the lobby and fires its triggers in order: InRoom_Paused takes
    // EnterRoom, StartNegotiation, AcceptOffer, then Pause. A number outside the cases leaves the
    // view model as reset made it.
    switch (s) {
    case AppState::Eula:
    case AppState::Lobby: break;
    case AppState::WaitingForConnection: vm.TryFire(T::Wait); break;
    case AppState::InRoom_Idle: vm.TryFire(T::EnterRoom); break;
    case AppState::InRoom_Gathering: vm.TryFire(T::EnterRoom); vm.TryFire(T::StartGathering); break;
    case AppState::InRoom_Negotiating: vm.TryFire(T::EnterRoom); vm.TryFire(T::StartNegotiation); break;
    case AppState::InRoom_Transferring:
        vm.TryFire(T::EnterRoom);
        vm.TryFire(T::StartNegotiation);
        vm.TryFire(T::AcceptOffer);
        break;
    case AppState::InRoom_Paused:
        vm.TryFire(T::EnterRoom);
        vm.TryFire(T::StartNegotiation);
        vm.TryFire(T::AcceptOffer);
        vm.TryFire(T::Pause);
        break;
    case AppState::Account: vm.TryFire(T::OpenAccount); break;
    case AppState::TwoFactorVerification: vm.TryFire(T::OpenAccount); vm.TryFire(T::Open2fa); break;
    case AppState::Settings: vm.TryFire(T::OpenSettings); break;
    case AppState::About: vm.TryFire(T::OpenSettings); vm.TryFire(T::OpenAbout); break;
    }
    drain();
}

bool QmlTestHarness::fire(int trigger) { return harness_->Vm().TryFire(static_cast<AppTrigger>(trigger)); }

void QmlTestHarness::showBanner(const QString& title, const QString& text, int kind) {
    harness_->Vm().ShowBanner(title, text, static_cast<NotificationType>(kind));
    drain();
}

void QmlTestHarness::setUpdateAvailable(bool value) {
    // Stays set for later resets too, until goTo clears it or this is called again.
    stageUpdate_ = value;
    // Only the update check sets the flag: run a fresh view model's check.
    reset(true);
    // Waiting for the flag alone is not enough when value is false, since it can be false before
    // the check has run. The count of one shows that this updater was really asked.
    PumpUntil([&] { return harness_->updater->checks == 1 && harness_->Vm().IsUpdateAvailable() == value; });
}

void QmlTestHarness::drain() { harness_->Drain(); }

int QmlTestHarness::acceptedEulaSaves() const { return harness_->settings->saves; }

namespace {
// A coroutine's arguments live in its frame (a lambda's captures would not).
asio::awaitable<void> AskAsync(QtUiServices* ui, MessageBoxRequest request, QPointer<QmlTestHarness> harness, int* answer) {
    const auto result = co_await ui->ShowMessageBoxAsync(std::move(request));
    // answer points into the harness, so it is written only while the harness lives; the QPointer
    // turns null if the harness is destroyed while the box is open.
    if (harness) *answer = static_cast<int>(result);
}
} // namespace

void QmlTestHarness::askMessageBox(const QString& title, const QString& text) {
    // Drops the previous answer, so a test cannot take it for the reply to this question.
    messageBoxAnswer_ = -1;
    SpawnOnUi(harness_->Vm().Ui(), AskAsync(ui_.get(), {title.toStdString(), text.toStdString()}, this, &messageBoxAnswer_),
              "[Test] Message box");
    drain();
}

QStringList QmlTestHarness::moduleFiles() const {
    QStringList files;
    QDirIterator it(QStringLiteral(":/qt/qml/Tallowick"), {QStringLiteral("*.qml")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) files.append(QStringLiteral("qrc") + it.next());
    // QDirIterator promises no order; sorting keeps the list the same from run to run.
    files.sort();
    return files;
}

QString QmlTestHarness::longText(int lines) const {
    QStringList parts;
    // Clauses count from 1: three lines give clauses 1 to 3 joined by two line breaks, while zero
    // or a negative count gives an empty text.
    for (int i = 1; i <= lines; ++i) parts.append(QStringLiteral("Clause %1: the licensee agrees to the terms of this agreement.").arg(i));
    return parts.join(QLatin1Char('\n'));
}

QUrl QmlTestHarness::makeFolder(const QStringList& entries) {
    // The vector holds pointers, so this reference stays valid when the vector grows later.
    auto& folder = *folders_.emplace_back(std::make_unique<Merrowgate::Testing::TempFolder>());
    for (const QString& entry : entries) {
        const std::filesystem::path path = folder / entry.toStdString();
        if (entry.endsWith(QLatin1Char('/'))) {
            std::filesystem::create_directories(path);
        } else {
            // ofstream does not create missing folders, so the parents come first. For "a/b" this
            // makes a, then writes the whole entry text "a/b" into b.
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << entry.toStdString();
        }
    }
    return QUrl::fromLocalFile(QString::fromStdString(folder.Path().string()));
}

} // namespace Merrowgate::Gui::Testing
