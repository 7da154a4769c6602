#pragma once
// What the QML view tests reach as the context property `harness`: a main view model over the fakes, the
// window services, and helpers that drive the view model into any state.
#include <QObject>
#include <QString>

#include <QUrl>

#include <memory>
#include <vector>

#include "Adapters/QtUiServices.h"
#include "ViewModels/MainWindowViewModel.h"
#include "support/TempFolder.h"

namespace Merrowgate::Gui::Testing {

class ViewModelHarness;

class QmlTestHarness final : public QObject {
    Q_OBJECT
    Q_PROPERTY(Merrowgate::Gui::MainWindowViewModel* vm READ Vm NOTIFY VmChanged)
    Q_PROPERTY(Merrowgate::Gui::QtUiServices* ui READ Ui CONSTANT)

public:
    explicit QmlTestHarness(QObject* parent = nullptr);
    ~QmlTestHarness() override;

    MainWindowViewModel* Vm() const;
    QtUiServices* Ui() const { return ui_.get(); }
    // The fakes under the current view model.
    ViewModelHarness& Fakes() const { return *harness_; }

    // A fresh view model; eulaAccepted false starts it on the EULA card.
    // The program's own time-outs and delays (toasts stay 5 s) instead of the tests' short ones.
    Q_INVOKABLE void useProgramTimings(bool value) { programTimings_ = value; }
    Q_INVOKABLE void reset(bool eulaAccepted = true, const QString& eulaText = QStringLiteral("Terms of use."));
    // A fresh view model driven to the AppState value by its triggers.
    Q_INVOKABLE void goTo(int state);
    Q_INVOKABLE bool fire(int trigger);
    Q_INVOKABLE void showBanner(const QString& title, const QString& text, int kind);
    Q_INVOKABLE void setUpdateAvailable(bool value);
    // Runs the posted work of the view model (banners, toasts) now.
    Q_INVOKABLE void drain();
    Q_INVOKABLE int acceptedEulaSaves() const;
    // Asks the window services for a message box with an OK button, as a flow does; messageBoxAnswer() is
    // its answer (a MessageBoxResult number), -1 while it has none.
    Q_INVOKABLE void askMessageBox(const QString& title, const QString& text);
    Q_INVOKABLE int messageBoxAnswer() const { return messageBoxAnswer_; }
    // Every QML file of the module (qrc URLs of Views/ and Styles/).
    Q_INVOKABLE QStringList moduleFiles() const;
    // A text of many lines (a long agreement).
    Q_INVOKABLE QString longText(int lines) const;
    // A fresh folder (removed with the harness) holding the entries: a name ending in "/" is a folder,
    // any other a file holding its own name; "a/b" makes b inside a. Its file URL.
    Q_INVOKABLE QUrl makeFolder(const QStringList& entries);

signals:
    void VmChanged();

private:
    std::unique_ptr<ViewModelHarness> harness_;
    // Earlier view models stay alive until the end: a view may still be bound to one.
    std::vector<std::unique_ptr<ViewModelHarness>> retired_;
    std::unique_ptr<QtUiServices> ui_;
    std::vector<std::unique_ptr<Merrowgate::Testing::TempFolder>> folders_;
    bool stageUpdate_ = false;
    bool programTimings_ = false;
    int messageBoxAnswer_ = -1;
};

} // namespace Merrowgate::Gui::Testing
