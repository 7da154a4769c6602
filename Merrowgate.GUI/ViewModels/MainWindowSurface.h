#pragma once
// What the main view model shares with its flows (SessionFlow, SendFlow, ReceiveFlow, AccountFlow), and all
// that a flow reaches of it: the binding surface (the view model's public properties, state machine, toasts
// and banners), the bridge for core events, the dependencies, the settings record and its writer, and the
// few hand-overs between flows. No flow holds another: what one flow needs of another goes through here.
//
// UI thread only, like the flows.
#include <exception>
#include <memory>
#include <string>

#include <QString>

#include "Foundation/AsioFwd.h"
#include "Transfer/PeerTypes.h"

namespace Merrowgate::Gui {

class IPeerSession;
class MainWindowViewModel;
class SettingsWriter;
class UiBridge;
class AppConfig;
struct MainWindowDependencies;

class MainWindowSurface {
public:
    // The binding surface: property getters and setters, TryFire, ShowToast, ShowBanner, HideBanner.
    virtual MainWindowViewModel& View() noexcept = 0;
    virtual const MainWindowDependencies& Deps() const noexcept = 0;
    // Re-posts core events to the UI thread; detached (late events dropped) when the view model is disposed.
    virtual const std::shared_ptr<UiBridge>& Bridge() const noexcept = 0;
    // The settings record (written only through Writer) and its writer.
    virtual AppConfig& Config() noexcept = 0;
    virtual SettingsWriter& Writer() noexcept = 0;
    // Announces a change of a derived property of the binding surface (CanSend, CanResume, ...).
    virtual void NotifyChanged(const char* property) = 0;
    // Shows an error that escaped a flow (already logged) as an Error toast.
    virtual void ReportError(const std::string& tag, std::exception_ptr error) = 0;

    // ---- Hand-overs between flows ----
    // The session's current peer (none outside a session).
    virtual const std::shared_ptr<IPeerSession>& CurrentPeer() const noexcept = 0;
    // The transfer half of wiring a new peer: its scan, offer, outcome, progress and transition events.
    virtual void WireTransfers(const std::shared_ptr<IPeerSession>& peer) = 0;
    // Forgets the staged items, the pending batch id and the scan record (the session ended).
    virtual void ClearStaging() = 0;
    // Closes the incoming offer's dialog, not accepted (none open: nothing).
    virtual void CloseOfferDialog() = 0;
    // Queues one refresh of the pending-transfers list.
    virtual void QueuePendingTransfersRefresh() = 0;
    // Loads the pending-transfers list now (a coroutine of the receive flow: only a flow disposed before the
    // receive flow awaits it).
    virtual asio::awaitable<void> LoadPendingTransfersAsync() = 0;
    // Drops the pending row of a finished send at once.
    virtual void DropPendingSendRow(const QString& batchId) = 0;
    // Starts following the current peer's progress.
    virtual void TrackProgress() = 0;
    // Shows how a transfer ended (toast, banner or success line).
    virtual void ShowTransferOutcome(Transfer::FileTransferStatus status) = 0;

protected:
    ~MainWindowSurface() = default;
};

} // namespace Merrowgate::Gui
