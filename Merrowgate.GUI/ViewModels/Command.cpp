/*
 * Runs a command's action with its bookkeeping: the can-execute test, the running flag, and the
 * logging and reporting of errors. Execute and ExecuteAsync share the same gate and differ only in
 * whether the caller can wait for an asynchronous run to end. Both hand that run to RunAsync,
 * which clears the flag set by its caller and then reports. A synchronous action never sets the
 * flag and does not emit Completed.
 */
#include "ViewModels/Command.h"

#include <QPointer>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/Errors.h"
#include "Foundation/Log.h"

namespace Merrowgate::Gui {

Command::Command(QObject* owner, std::string name) : QObject(owner), name_(std::move(name)) {}

// Leaves asyncAction_ and executor_ empty; IsAsync reads the former to choose the path in Execute.
// The command is a QObject child of its owner, which deletes it.
Command* Command::Sync(QObject* owner, std::string name, Action action, Predicate canExecute, ErrorHandler onError) {
    auto* command = new Command(owner, std::move(name));
    command->action_ = std::move(action);
    command->canExecute_ = std::move(canExecute);
    command->onError_ = std::move(onError);
    return command;
}

Command* Command::Async(QObject* owner, std::string name, UiExecutor executor, AsyncAction action,
                       Predicate canExecute, ErrorHandler onError) {
    auto* command = new Command(owner, std::move(name));
    command->asyncAction_ = std::move(action);
    command->executor_ = executor;
    command->canExecute_ = std::move(canExecute);
    command->onError_ = std::move(onError);
    return command;
}

bool Command::CanExecute(const QVariant& parameter) const {
    if (running_) return false;
    if (!canExecute_) return true;
    // A rule that throws counts as a refusal, so the action does not run on an undecided state.
    try {
        return canExecute_(parameter);
    } catch (...) {
        Log::Error(std::current_exception(), "[UI] Can-execute test of {Command} failed", name_);
        return false;
    }
}

bool Command::Execute(const QVariant& parameter) {
    if (!CanExecute(parameter)) {
        if (running_) Log::Debug("[UI] {Command} is still running; the request was dropped", name_);
        return false;
    }
    if (!IsAsync()) {
        try {
            action_(parameter);
        } catch (...) {
            Report(std::current_exception());
        }
        return true;
    }
    // Set before the spawn, so a second Execute is refused even if the coroutine has not begun
    // yet.
    SetRunning(true);
    SpawnOnUi(*executor_, RunAsync(parameter), "[UI] " + name_);
    return true;
}

asio::awaitable<bool> Command::ExecuteAsync(QVariant parameter) {
    if (!CanExecute(parameter)) {
        if (running_) Log::Debug("[UI] {Command} is still running; the request was dropped", name_);
        co_return false;
    }
    if (!IsAsync()) {
        try {
            action_(parameter);
        } catch (...) {
            Report(std::current_exception());
        }
        co_return true;
    }
    SetRunning(true);
    // RunAsync reports errors instead of rethrowing them, so the result is true even when the flow
    // failed.
    co_await RunAsync(std::move(parameter));
    co_return true;
}

asio::awaitable<void> Command::RunAsync(QVariant parameter) {
    // The command goes with its view model, which may be destroyed while the run waits (a dialog closed
    // while its picker was open): then nothing of it is touched afterwards.
    const QPointer<Command> self(this);
    std::exception_ptr error;
    try {
        co_await asyncAction_(std::move(parameter));
    } catch (...) {
        // Only stored here: reporting reads members, and the check that the command still exists
        // must come first.
        error = std::current_exception();
    }
    if (!self) co_return;
    // Cleared before Report and Completed, so their handlers may start the command again.
    SetRunning(false);
    if (error) Report(error);
    emit Completed();
}

void Command::RaiseCanExecuteChanged() { emit CanExecuteChanged(); }

void Command::SetRunning(bool running) {
    if (running_ == running) return;
    running_ = running;
    emit IsRunningChanged();
    // CanExecute also depends on running_, so both properties have changed.
    emit CanExecuteChanged();
}

void Command::Report(std::exception_ptr error) {
    // A cancellation is not a failure: the error handler is not called.
    if (IsCancellation(error)) {
        Log::Debug("[UI] {Command} cancelled", name_);
        return;
    }
    Log::Error(error, "[UI] {Command} failed. Reason: \"{Reason}\"", name_, ExceptionMessage(error));
    if (!onError_) return;
    try {
        onError_(name_, error);
    } catch (...) {
        Log::Error(std::current_exception(), "[UI] Error report of {Command} failed", name_);
    }
}

} // namespace Merrowgate::Gui
