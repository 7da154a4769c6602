#pragma once
// Base of the main view model's flows: one concern's coroutines, owned by the flow that starts them.
//
// A flow holds its own FlowScope (on the view model's dispatcher and context) and reaches the view model only
// through MainWindowSurface. Every coroutine it starts runs in its scope, and so does every run of the commands
// that the view model binds to it (they are made with Executor()). Dispose() (idempotent, UI thread) closes the
// scope: from then on none of them resumes, whichever core wait it was parked on, and nothing new starts.
// A derived flow's Dispose closes the scope first, then lets go of what it holds.
//
// The view model disposes its flows before any of them is destroyed and destroys them before the members they
// use. A coroutine frame dropped after its flow is gone may still run destructors: a local that touches the flow
// checks Alive() first.
#include <memory>
#include <string>

#include "Foundation/AsioFwd.h"
#include "Foundation/Cancellation.h"
#include "ViewModels/FlowScope.h"
#include "ViewModels/UiDispatcher.h"

namespace Merrowgate::Gui {

class MainWindowSurface;
class MainWindowViewModel;

class MainWindowFlow {
public:
    MainWindowFlow(MainWindowSurface& surface, const UiExecutor& like);
    virtual ~MainWindowFlow();
    MainWindowFlow(const MainWindowFlow&) = delete;
    MainWindowFlow& operator=(const MainWindowFlow&) = delete;

    // The executor of the flow's coroutines and of its commands' runs.
    const UiExecutor& Executor() const noexcept { return scope_.Executor(); }
    bool IsDisposed() const noexcept { return scope_.IsClosed(); }
    virtual void Dispose();

    // Expires when the flow is destroyed (for handlers and frame locals that may outlive it).
    std::weak_ptr<const char> Alive() const noexcept { return alive_; }

protected:
    // Starts a coroutine in the flow's scope (not awaited); what escapes it is logged and toasted.
    void Spawn(asio::awaitable<void> flow, std::string tag);
    // The same for a helper of a flow whose failure is only logged (a dialog's rows, a count, a forwarding).
    void SpawnLogged(asio::awaitable<void> flow, std::string tag);
    // Cancelled when the flow is disposed.
    CancellationToken Token() const { return scope_.Token(); }
    // The view model's binding surface.
    MainWindowViewModel& Vm() const noexcept;

    MainWindowSurface& surface_;

private:
    FlowScope scope_;
    std::shared_ptr<const char> alive_ = std::make_shared<const char>('\0');
};

} // namespace Merrowgate::Gui
