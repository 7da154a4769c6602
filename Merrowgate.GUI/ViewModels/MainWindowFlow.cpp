/*
 * Ties a flow's coroutines to its own scope, which Dispose and the destructor both close, and
 * hands escaped errors to the surface.
 */
#include "ViewModels/MainWindowFlow.h"

#include "ViewModels/MainWindowSurface.h"

namespace Merrowgate::Gui {

MainWindowFlow::MainWindowFlow(MainWindowSurface& surface, const UiExecutor& like) : surface_(surface), scope_(like) {}

MainWindowFlow::~MainWindowFlow() { scope_.Close(); }

MainWindowViewModel& MainWindowFlow::Vm() const noexcept { return surface_.View(); }

void MainWindowFlow::Dispose() { scope_.Close(); }

void MainWindowFlow::Spawn(asio::awaitable<void> flow, std::string tag) {
    // The handler captures the surface, not the flow; the scope calls it while still open.
    auto* surface = &surface_;
    scope_.Spawn(std::move(flow), tag, [surface, tag](std::exception_ptr error) { surface->ReportError(tag, error); });
}

void MainWindowFlow::SpawnLogged(asio::awaitable<void> flow, std::string tag) { scope_.Spawn(std::move(flow), std::move(tag)); }

} // namespace Merrowgate::Gui
