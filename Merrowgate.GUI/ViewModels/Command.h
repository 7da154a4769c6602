#pragma once
// One command of a view model, bound by the views to a button or a key.
//
//   CanExecute  the can-execute rule (re-queried by RaiseCanExecuteChanged) and, for an asynchronous
//               command, "not running"
//   IsRunning   an asynchronous command's run is in progress
//   Execute(p)  runs the command when CanExecute allows it; a refused call does nothing
//
// A synchronous command runs its action inside Execute. An asynchronous command starts its flow as a
// coroutine on the UI thread and returns; while the flow runs the command refuses a second run. No error
// escapes either kind: whatever the action throws is logged under the command's name and handed to the
// error handler (the view model shows it).
#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/AsioFwd.h"
#include "ViewModels/UiDispatcher.h"

namespace Merrowgate::Gui {

class Command : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Commands belong to their view model")
    Q_PROPERTY(bool CanExecute READ CanExecute NOTIFY CanExecuteChanged)
    Q_PROPERTY(bool IsRunning READ IsRunning NOTIFY IsRunningChanged)

public:
    using Action = std::function<void(const QVariant&)>;
    using AsyncAction = std::function<asio::awaitable<void>(QVariant)>;
    using Predicate = std::function<bool(const QVariant&)>;
    using ErrorHandler = std::function<void(const std::string& command, std::exception_ptr error)>;

    // A synchronous command.
    static Command* Sync(QObject* owner, std::string name, Action action, Predicate canExecute = {},
                         ErrorHandler onError = {});
    // An asynchronous command whose flows run on the executor (the UI thread).
    static Command* Async(QObject* owner, std::string name, UiExecutor executor, AsyncAction action,
                          Predicate canExecute = {}, ErrorHandler onError = {});

    const std::string& Name() const noexcept { return name_; }
    bool IsAsync() const noexcept { return asyncAction_ != nullptr; }

    bool CanExecute() const { return CanExecute(QVariant()); }
    bool CanExecute(const QVariant& parameter) const;
    bool IsRunning() const noexcept { return running_; }

    // Runs the command when it may run; returns whether it started (or, synchronous, ran).
    Q_INVOKABLE bool Execute(const QVariant& parameter = QVariant());

    // The run itself as an awaitable (for flows that run a command and wait for its end, and for tests):
    // refused (false, nothing runs) when the command may not run now; otherwise true once the run has ended.
    asio::awaitable<bool> ExecuteAsync(QVariant parameter = QVariant());

    // Re-queries the can-execute rule: bound buttons read CanExecute again.
    void RaiseCanExecuteChanged();

signals:
    void CanExecuteChanged();
    void IsRunningChanged();
    // An asynchronous run has ended (successfully or not).
    void Completed();

private:
    Command(QObject* owner, std::string name);
    asio::awaitable<void> RunAsync(QVariant parameter);
    void SetRunning(bool running);
    void Report(std::exception_ptr error);

    std::string name_;
    Action action_;
    AsyncAction asyncAction_;
    Predicate canExecute_;
    ErrorHandler onError_;
    std::optional<UiExecutor> executor_;
    bool running_ = false;
};

} // namespace Merrowgate::Gui
