#pragma once
// Helpers of the settings and account tests: a default locale for the length of a scope, and a view model
// over the harness's dependencies that can be handed a peer (as the session flows do when one connects).
#include <QLocale>

#include <memory>
#include <utility>

#include "Ports/IPeerSession.h"
#include "ViewModels/MainWindowViewModel.h"
#include "ViewModels/SessionFlow.h"
#include "support/ViewModelHarness.h"

namespace Merrowgate::Gui::Testing {

class ScopedDefaultLocale {
public:
    explicit ScopedDefaultLocale(const QLocale& locale) : previous_(QLocale()) { QLocale::setDefault(locale); }
    ~ScopedDefaultLocale() { QLocale::setDefault(previous_); }
    ScopedDefaultLocale(const ScopedDefaultLocale&) = delete;
    ScopedDefaultLocale& operator=(const ScopedDefaultLocale&) = delete;

private:
    QLocale previous_;
};

class PeerHoldingViewModel final : public MainWindowViewModel {
public:
    using MainWindowViewModel::MainWindowViewModel;
    // The peer of a session, without wiring anything else.
    void HoldPeer(std::shared_ptr<IPeerSession> peer) { session_->HoldPeer(std::move(peer)); }
    const AppConfig& StoredConfig() const { return config_; }
};

// The view model over the harness's fakes, built the way ViewModelHarness::Create builds its own.
inline std::unique_ptr<PeerHoldingViewModel> CreatePeerHoldingViewModel(ViewModelHarness& harness) {
    auto vm = std::make_unique<PeerHoldingViewModel>(harness.Dependencies());
    harness.Drain();
    return vm;
}

} // namespace Merrowgate::Gui::Testing
